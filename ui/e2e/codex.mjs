// The image-generation account in the browser: Velumi, aimed through its
// VELUMI_CODEX_* settings at a loopback fake of the service, signs in with a
// device code from Settings › AI, generates one page image from the AI tab
// and signs out. Velumi keeps the tokens in a private keyring of its own.
// Prints "ui-browser-codex: N passed, N failed"; exits 77 (skipped) when no
// keyring can be started here, 1 when that is a failure (see harness.mjs).
//
//   node e2e/codex.mjs --velumi <binary> --chromium /usr/bin/chromium --out <folder>
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { startCodexFake } from "./codex-fake.mjs";
import { exitForMissingEnvironment, parseArgs, startChromium, startVelumi, stepRunner } from "./harness.mjs";
import { solidPng } from "./png.mjs";

const args = parseArgs(process.argv.slice(2));
const out = resolve(args.out);
rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });
const files = mkdtempSync(join(tmpdir(), "velumi-ui-codex-"));
const sourcePage = join(files, "page-01.png");
writeFileSync(sourcePage, solidPng(600, 900, [240, 170, 90]));

// The service's picture: another size than the page, in another colour.
const generated = solidPng(400, 600, [40, 190, 90]);
const fake = await startCodexFake(generated);

let velumi;
try {
  velumi = await startVelumi(args.velumi, fake.settings, { privateKeyring: true });
} catch (error) {
  await fake.stop();
  rmSync(files, { recursive: true, force: true });
  if (error.keyringUnavailable) {
    exitForMissingEnvironment("ui-browser-codex", "no GNOME Keyring in a private D-Bus session here");
  }
  throw error;
}
const browser = await startChromium(args.chromium);
const page = await browser.context.newPage();
page.setDefaultTimeout(60_000);
const consoleMessages = [];
const { step, counts } = stepRunner({ page: () => page, out, consoleMessages });
page.on("console", (message) => consoleMessages.push(`${message.type()}: ${message.text()}`));
page.on("response", (response) => {
  if (response.status() >= 400) consoleMessages.push(`http ${response.status()}: ${response.request().method()} ${response.url()}`);
});
page.on("pageerror", (error) => consoleMessages.push(`pageerror: ${error.message}`));
const shot = (name) => page.screenshot({ path: join(out, `${name}.png`), animations: "disabled" });


const menu = async (menuName, item) => {
  await page.getByRole("menuitem", { name: menuName, exact: true }).click();
  await page.getByRole("menuitem", { name: new RegExp(`^${item}`) }).first().click();
};
const sceneOf = () => page.evaluate(async () => (await (await fetch("/api/v1/scene.json")).json()).scene);
const statusOf = () => page.evaluate(async () => (await fetch("/api/v1/ai/codex/auth/status")).json());
const sidePanelAiTab = () => page.locator(".side-panels").getByRole("tab", { name: "AI", exact: true });

try {
  await step("a project with one page, and no AI tab while signed out", async () => {
    await page.goto(velumi.url);
    await page.getByRole("button", { name: /New project/ }).click();
    await page.getByPlaceholder("Project name").fill("Codex pages");
    await page.getByRole("button", { name: "Create" }).click();
    const chooser = page.waitForEvent("filechooser");
    await menu("File", "Files...");
    await (await chooser).setFiles([sourcePage]);
    await page.locator(".thumb").first().click();
    await page.locator(".canvas-page img").waitFor();
    if (await sidePanelAiTab().count()) throw new Error("the AI tab shows before signing in");
    const status = await statusOf();
    if (JSON.stringify(status) !== '{"signedIn":false}') throw new Error(`status before signing in: ${JSON.stringify(status)}`);
  });

  await step("Sign in shows the code, opens the verification page and waits", async () => {
    await menu("File", "Settings");
    const dialog = page.getByRole("dialog").first();
    await dialog.getByRole("tab", { name: "AI" }).click();
    await dialog.getByText("Signed out").waitFor();
    const verification = page.context().waitForEvent("page");
    await dialog.getByRole("button", { name: "Sign in", exact: true }).click();
    const opened = await verification;
    await opened.waitForLoadState();
    if (opened.url() !== `${fake.url}/codex/device`) throw new Error(`verification page ${opened.url()}`);
    await opened.close();
    const window = page.getByRole("dialog", { name: "Sign in to Codex" });
    await window.getByText(fake.userCode).waitFor();
    await window.getByText("Waiting for authorization").waitFor();
    // The server polls the service until the code is approved.
    await fake.waitFor(() => fake.count("/api/accounts/deviceauth/token") >= 1, "a device-token poll");
    await shot("codex-01-sign-in-window");
  });

  await step("approved, the window closes and the card names the account", async () => {
    fake.approve();
    const window = page.getByRole("dialog", { name: "Sign in to Codex" });
    await window.waitFor({ state: "detached" });
    const dialog = page.getByRole("dialog").first();
    await dialog.getByText(fake.accountId).waitFor();
    await dialog.getByRole("button", { name: "Sign out" }).waitFor();
    const exchange = fake.requests("/oauth/token");
    if (exchange.length !== 1 || !exchange[0].body.startsWith("grant_type=authorization_code&"))
      throw new Error(`code exchange: ${JSON.stringify(exchange)}`);
    await shot("codex-02-signed-in");
    await page.keyboard.press("Escape");
  });

  await step("the AI tab generates the page's image through the service", async () => {
    await sidePanelAiTab().click();
    const prompt = page.getByLabel("Prompt");
    await prompt.fill("  Paint the page green  ");
    await page.getByLabel("Model").fill("");
    await page.getByRole("button", { name: "Generate image" }).click();
    await fake.waitFor(() => fake.count("/backend-api/codex/responses") === 1, "the image request");
    const request = fake.requests("/backend-api/codex/responses")[0];
    const body = JSON.parse(request.body);
    if (request.headers.authorization !== `Bearer ${fake.accessToken}`) throw new Error("the image request is not signed");
    if (request.headers["chatgpt-account-id"] !== fake.accountId) throw new Error("the image request names no account");
    if (body.model !== "gpt-5.5") throw new Error(`model ${body.model}`);
    const content = body.input[0].content;
    if (!content.some((part) => part.type === "input_text" && part.text === "Paint the page green"))
      throw new Error(`prompt not sent: ${JSON.stringify(content)}`);
    if (!content.some((part) => part.type === "input_image" && part.image_url.startsWith("data:image/png;base64,")))
      throw new Error("the page's image was not sent");
    // The job ends and the page has its rendered image, shown on the canvas.
    const scene = await (async () => {
      const started = Date.now();
      for (;;) {
        const current = await sceneOf();
        const nodes = Object.values(Object.values(current.pages)[0].nodes);
        if (nodes.some((node) => node.kind.image?.role === "rendered")) return current;
        if (Date.now() - started > 60_000) throw new Error("the page never got its rendered image");
        await page.waitForTimeout(100);
      }
    })();
    const rendered = Object.values(Object.values(scene.pages)[0].nodes).find((node) => node.kind.image?.role === "rendered");
    if (rendered.kind.image.naturalWidth !== 400 || rendered.kind.image.naturalHeight !== 600)
      throw new Error(`rendered image ${rendered.kind.image.naturalWidth}x${rendered.kind.image.naturalHeight}`);
    await page.waitForFunction(() =>
      [...document.querySelectorAll(".canvas-page img")].some((img) => img.complete && img.naturalWidth === 400),
    );
    await page.getByRole("button", { name: "Generate image" }).and(page.locator(":enabled")).waitFor();
    await shot("codex-03-generated");
  });

  await step("Sign out forgets the account and hides the AI tab", async () => {
    await menu("File", "Settings");
    const dialog = page.getByRole("dialog").first();
    await dialog.getByRole("tab", { name: "AI" }).click();
    await dialog.getByRole("button", { name: "Sign out" }).click();
    await dialog.getByText("Signed out").waitFor();
    await page.keyboard.press("Escape");
    await sidePanelAiTab().waitFor({ state: "detached" });
    if ((await statusOf()).signedIn) throw new Error("still signed in");
  });
} catch {
  // reported by its step
} finally {
  await browser.stop();
  await velumi.stop();
  await fake.stop();
  rmSync(files, { recursive: true, force: true });
}
console.log(`screenshots: ${out}`);
console.log(`ui-browser-codex: ${counts.passed} passed, ${counts.failed} failed`);
process.exit(counts.failed === 0 && counts.passed > 0 ? 0 : 1);
