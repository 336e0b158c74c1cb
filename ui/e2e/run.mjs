// The browser test: Chromium drives the interface that `velumi --headless`
// serves from its embedded assets, as a user would, and saves a screenshot
// of each screen. Prints "ui-browser: N passed, N failed".
//
//   node e2e/run.mjs --velumi <binary> --chromium /usr/bin/chromium --out <folder>
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { parseArgs, startChromium, startVelumi } from "./harness.mjs";
import { solidPng } from "./png.mjs";

const args = parseArgs(process.argv.slice(2));
const out = resolve(args.out);
// A folder of its own: screenshots of an earlier run would mislead.
rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });
const files = mkdtempSync(join(tmpdir(), "velumi-ui-files-"));
const pageA = join(files, "page-01.png");
const pageB = join(files, "page-02.png");
writeFileSync(pageA, solidPng(600, 900, [240, 170, 90]));
writeFileSync(pageB, solidPng(600, 900, [90, 150, 230]));

let passed = 0;
let failed = 0;
async function step(name, body) {
  const started = Date.now();
  try {
    await body();
    passed++;
    console.log(`ok   ${name} (${Date.now() - started} ms)`);
  } catch (error) {
    failed++;
    console.log(`FAIL ${name}: ${error?.stack ?? error}`);
    await page.screenshot({ path: join(out, "failure.png") }).catch(() => undefined);
    console.log(`console:\n${consoleMessages.slice(-20).join("\n")}`);
    throw error;
  }
}

const velumi = await startVelumi(args.velumi);
const browser = await startChromium(args.chromium);
const page = await browser.context.newPage();
// Generous: CI runs this beside the other test executables.
page.setDefaultTimeout(20_000);
const consoleErrors = [];
const consoleMessages = [];
page.on("console", (message) => {
  consoleMessages.push(`${message.type()}: ${message.text()}`);
  if (message.type() === "error") consoleErrors.push(message.text());
});
page.on("response", (response) => {
  if (response.status() >= 400) consoleMessages.push(`http ${response.status()}: ${response.request().method()} ${response.url()}`);
});
page.on("pageerror", (error) => {
  consoleMessages.push(`pageerror: ${error.message}`);
  consoleErrors.push(error.message);
});
const shot = (name) => page.screenshot({ path: join(out, `${name}.png`), animations: "disabled" });

const menu = async (menuName, item) => {
  await page.getByRole("menuitem", { name: menuName, exact: true }).click();
  // An item's name may be followed by its shortcut ("UndoCtrl+Z").
  const startsWith = new RegExp(`^${item.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}`);
  await page.getByRole("menuitem", { name: startsWith }).first().click();
};
const thumbnails = () => page.locator(".thumb img");
async function waitThumbnailsLoaded(count) {
  await page.waitForFunction(
    (n) => {
      const images = [...document.querySelectorAll(".thumb img")];
      return images.length === n && images.every((img) => img.complete && img.naturalWidth > 0);
    },
    count,
  );
}

try {
  await step("start screen while the server is not ready", async () => {
    let refusals = 2;
    await page.route("**/api/v1/meta", (route) =>
      refusals-- > 0 ? route.fulfill({ status: 503, body: "{}" }) : route.fallback(),
    );
    await page.goto(velumi.url);
    await page.getByText("Initializing...").waitFor();
    await page.getByText("VELUMI", { exact: true }).waitFor();
    await shot("01-start");
  });

  await step("welcome screen once the server answers", async () => {
    await page.getByRole("heading", { name: "Velumi" }).waitFor();
    await page.getByText("Your recent projects will appear here").waitFor();
    await page.unroute("**/api/v1/meta");
    await shot("02-welcome-empty");
  });

  await step("new project", async () => {
    await page.getByRole("button", { name: /New project/ }).click();
    const create = page.getByRole("button", { name: "Create" });
    await page.getByPlaceholder("Project name").fill("   ");
    if (await create.isEnabled()) throw new Error("Create is enabled for a blank name");
    await page.getByPlaceholder("Project name").fill("  Harbor Lights  ");
    await shot("03-new-project-dialog");
    await create.click();
    await page.getByText("Import a page to begin editing.").waitFor();
    await page.getByText("No documents").waitFor();
  });

  await step("import two pages from files", async () => {
    const chooser = page.waitForEvent("filechooser");
    await menu("File", "Files...");
    await (await chooser).setFiles([pageA, pageB]);
    await waitThumbnailsLoaded(2);
    await page.getByText("2 pages").waitFor();
    await page.locator(".thumb").first().click();
    await page.locator(".canvas-page img").waitFor();
    await shot("04-workspace-two-pages");
  });

  await step("undo and redo from the Edit menu", async () => {
    await menu("Edit", "Undo");
    await page.getByText("No documents").waitFor();
    await menu("Edit", "Redo");
    await waitThumbnailsLoaded(2);
  });

  await step("a pipeline whose models are missing shows the error", async () => {
    await page.locator(".thumb").first().click();
    await menu("Process", "Process current image");
    const toast = page.getByRole("alert").filter({ hasText: "Error" });
    await toast.waitFor();
    const text = await toast.innerText();
    if (!/not available|not cached|failed/i.test(text)) throw new Error(`unexpected error text: ${text}`);
    await shot("05-pipeline-error");
    await toast.getByRole("button", { name: "Dismiss" }).click();
  });

  await step("the model popover shows why no model is listed", async () => {
    await page.getByRole("button", { name: "LLM" }).click();
    const popover = page.getByRole("dialog");
    await popover.getByText("Select model").waitFor();
    await popover.getByText(/not found/i).waitFor();
    await shot("05b-llm-popover");
    await page.keyboard.press("Escape");
  });

  await step("custom pipeline flags stay in the open menu and persist", async () => {
    await page.getByRole("menuitem", { name: "Process", exact: true }).click();
    await page.getByRole("menuitem", { name: /^Custom Pipeline/ }).click();
    const ocr = page.getByRole("menuitemcheckbox", { name: "OCR" });
    await ocr.click();
    await page.waitForFunction(() => {
      const item = [...document.querySelectorAll('[role="menuitemcheckbox"]')].find((e) => e.textContent === "OCR");
      return item?.getAttribute("aria-checked") === "false";
    });
    await shot("05c-process-menu");
    await page.keyboard.press("Escape");
    await page.keyboard.press("Escape");
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("velumi-config")));
    if (stored.version !== 7 || stored.state.customPipeline.ocr !== false || stored.state.customPipeline.detect !== true)
      throw new Error(`stored ${JSON.stringify(stored)}`);
  });

  let archive;
  await step("save the project as .vlm", async () => {
    const download = page.waitForEvent("download");
    await menu("File", "Save As...");
    const file = await download;
    // The name the server gives in its Content-Disposition header.
    if (!/^Harbor.*\.vlm$/.test(file.suggestedFilename())) throw new Error(`suggested ${file.suggestedFilename()}`);
    archive = join(files, "saved.vlm");
    await file.saveAs(archive);
  });

  await step("close the project", async () => {
    await menu("File", "Close Project");
    await page.getByRole("heading", { name: "Velumi" }).waitFor();
    await page.getByText("Harbor Lights").waitFor();
    await page.getByText("just now").waitFor();
    await shot("06-welcome-recent");
  });

  await step("delete the project", async () => {
    await page.getByRole("button", { name: "Project options" }).click();
    await page.getByRole("menuitem", { name: "Delete" }).click();
    await page.getByText('permanently delete "Harbor Lights"?').waitFor();
    await shot("07-delete-confirm");
    await page.getByRole("dialog").getByRole("button", { name: "Delete" }).click();
    await page.getByText("Your recent projects will appear here").waitFor();
  });

  await step("import the .vlm archive brings the pages back", async () => {
    const chooser = page.waitForEvent("filechooser");
    await page.getByRole("button", { name: /Import \.vlm archive/ }).click();
    await (await chooser).setFiles(archive);
    await waitThumbnailsLoaded(2);
    await page.getByText("2 pages").waitFor();
  });

  await step("importing over existing pages asks first", async () => {
    await menu("File", "Files...");
    const dialog = page.getByRole("dialog");
    await dialog.getByText("Importing replaces the 2 pages of this project.", { exact: false }).waitFor();
    await shot("09-replace-pages-confirm");
    // The picker opens only after the answer; cancelling keeps the pages.
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await page.waitForTimeout(300);
    await waitThumbnailsLoaded(2);
    // Replacing is one step of the history: one undo brings both pages back.
    await menu("File", "Files...");
    const chooser = page.waitForEvent("filechooser");
    await page.getByRole("dialog").getByRole("button", { name: "Replace" }).click();
    await (await chooser).setFiles([pageB]);
    await waitThumbnailsLoaded(1);
    await page.getByText("1 page", { exact: true }).waitFor();
    await menu("Edit", "Undo");
    await waitThumbnailsLoaded(2);
  });

  await step("dark theme", async () => {
    await menu("File", "Settings");
    await page.getByRole("button", { name: "Dark" }).click();
    if (!(await page.evaluate(() => document.documentElement.classList.contains("dark")))) throw new Error("not dark");
    await shot("08-settings-dark");
    await page.keyboard.press("Escape");
    await page.locator(".thumb").nth(1).click();
    await page.locator(".canvas-page img").waitFor();
    await shot("10-workspace-dark");
  });

  await step("Japanese interface", async () => {
    await menu("File", "Settings");
    await page.getByRole("combobox", { name: "Language" }).click();
    await page.getByRole("option", { name: "日本語" }).click();
    await page.getByRole("heading", { name: "設定" }).waitFor();
    if ((await page.evaluate(() => document.documentElement.lang)) !== "ja-JP") throw new Error("lang not ja-JP");
    await shot("11-settings-japanese");
    await page.keyboard.press("Escape");
    await page.reload();
    await page.getByRole("menuitem", { name: "ファイル", exact: true }).waitFor();
    if (!(await page.evaluate(() => document.documentElement.classList.contains("dark")))) throw new Error("theme lost");
    await page.getByRole("menuitem", { name: "ファイル", exact: true }).click();
    await page.getByRole("menuitem", { name: "名前を付けて保存..." }).waitFor();
    await shot("12-menu-japanese");
    await page.keyboard.press("Escape");
  });

  await step("a bare language tag gets English, a full one its language", async () => {
    await page.goto(`${velumi.url}?lng=ja`);
    await page.getByRole("menuitem", { name: "File", exact: true }).waitFor();
    await page.goto(`${velumi.url}?lng=ja-JP`);
    await page.getByRole("menuitem", { name: "ファイル", exact: true }).waitFor();
  });

  await step("no script errors in the console", async () => {
    const unexpected = consoleErrors.filter((text) => !/Failed to load resource|404|503/.test(text));
    if (unexpected.length) throw new Error(unexpected.join("\n"));
  });
} catch {
  // reported by its step
} finally {
  await browser.stop();
  await velumi.stop();
  rmSync(files, { recursive: true, force: true });
}
console.log(`screenshots: ${out}`);
console.log(`ui-browser: ${passed} passed, ${failed} failed`);
process.exit(failed === 0 && passed > 0 ? 0 : 1);
