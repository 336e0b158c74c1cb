// The browser test: Chromium drives the interface that `velumi --headless`
// serves from its embedded assets, as a user would, and saves a screenshot
// of each screen. Prints "ui-browser: N passed, N failed".
//
//   node e2e/run.mjs --velumi <binary> --chromium /usr/bin/chromium --out <folder>
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { NO_SESSION_BUS, parseArgs, startChromium, startVelumi, stepRunner } from "./harness.mjs";
import { startModelHub } from "./hub.mjs";
import { maskPng, solidPng } from "./png.mjs";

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

// The model hub on loopback (e2e/hub.mjs): `hub` arms, holds, releases and refuses.
const { hub, url: hubUrl, stop: stopHub } = await startModelHub();


// An OpenAI-compatible provider on loopback that lists its one model only to
// a caller that brings the key; it records the keys it was sent. It answers
// a chat completion once `provider.hold` (when the test sets one) resolves,
// each numbered block "[n]…" of the request as "[n]Line n from the provider";
// `provider.completions` counts the completions asked for.
const PROVIDER_KEY = "sk-e2e-7c41d9";
const provider = { keys: [], hold: null, completions: 0 };
function answerCompletion(req, res) {
  let body = "";
  req.on("data", (chunk) => (body += chunk));
  req.on("end", async () => {
    provider.completions++;
    await provider.hold;
    const asked = JSON.parse(body).messages.at(-1).content;
    const lines = [...asked.matchAll(/^\[(\d+)\]/gm)].map(([, n]) => `[${n}]Line ${n} from the provider`);
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(JSON.stringify({ choices: [{ index: 0, message: { role: "assistant", content: lines.join("\n") } }] }));
  });
}
const providerServer = createServer((req, res) => {
  provider.keys.push(req.headers.authorization ?? "");
  if (req.method === "POST" && req.url === "/v1/chat/completions") return answerCompletion(req, res);
  if (req.url !== "/v1/models" || req.headers.authorization !== `Bearer ${PROVIDER_KEY}`) {
    res.writeHead(401, { "Content-Type": "application/json" });
    return res.end(JSON.stringify({ error: { message: "invalid api key" } }));
  }
  res.writeHead(200, { "Content-Type": "application/json" });
  res.end(JSON.stringify({ object: "list", data: [{ id: "e2e-model", object: "model" }] }));
});
await new Promise((resolve) => providerServer.listen(0, "127.0.0.1", resolve));
const providerUrl = `http://127.0.0.1:${providerServer.address().port}/v1`;

// The image-generation service is left without its settings (e2e/codex.mjs
// signs in against a fake of it), and there is no session bus: no keyring
// answers, as on a machine without a desktop session.
const velumiEnv = {
  ...NO_SESSION_BUS,
  HF_ENDPOINT: hubUrl,
  VELUMI_FONT_FILES_ENDPOINT: hubUrl,
  VELUMI_CODEX_AUTH_ENDPOINT: "",
  VELUMI_CODEX_RESPONSES_ENDPOINT: "",
  VELUMI_CODEX_CLIENT_ID: "",
  VELUMI_CODEX_NAMESPACE_CLAIM: "",
};
const velumi = await startVelumi(args.velumi, velumiEnv);
const browser = await startChromium(args.chromium);
const page = await browser.context.newPage();
// Generous: CI runs this beside the other test executables. A wait that
// fails ends the run, so the deadline only bounds a broken run.
page.setDefaultTimeout(60_000);
const consoleErrors = [];
const consoleMessages = [];
const { step, counts } = stepRunner({ page: () => page, out, consoleMessages });
page.on("console", (message) => {
  consoleMessages.push(`${message.type()}: ${message.text()}`);
  if (message.type() === "error") consoleErrors.push(message.text());
});
// The account routes answer every call the interface makes of them (they
// were once missing: a 404 on every workspace open, 405 on Sign in).
// Without the service's settings, the status and sign-out answer plainly
// (only signing in and generating fail).
const codexRouteMisses = [];
page.on("response", (response) => {
  if (response.status() >= 400) consoleMessages.push(`http ${response.status()}: ${response.request().method()} ${response.url()}`);
  const url = response.url();
  const plain = /\/ai\/codex\/auth\/(status|session)$/.test(url) && response.status() >= 400;
  if ((url.includes("/api/v1/ai/codex/") && [404, 405].includes(response.status())) || plain)
    codexRouteMisses.push(`${response.status()}: ${response.request().method()} ${url}`);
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


// The server's scene, read in the page.
const sceneOf = () => page.evaluate(async () => (await (await fetch("/api/v1/scene.json")).json()).scene);
const textNodesOf = (scenePage) => Object.values(scenePage.nodes).filter((node) => node.kind.text);
async function waitScene(test, what) {
  const started = Date.now();
  for (;;) {
    const scene = await sceneOf();
    if (test(scene)) return scene;
    if (Date.now() - started > 60_000) throw new Error(`the scene never had ${what}`);
    await page.waitForTimeout(100);
  }
}
const firstPage = (scene) => Object.values(scene.pages)[0];
// Bodies of the edits sent to the server, in order.
const applied = [];
page.on("request", (request) => {
  if (request.url().endsWith("/api/v1/history/apply") && request.method() === "POST") applied.push(request.postData() ?? "");
});
async function dragOnCanvas(from, to, steps = 6) {
  const box = await page.locator(".canvas-page").boundingBox();
  await page.mouse.move(box.x + from[0], box.y + from[1]);
  await page.mouse.down();
  await page.mouse.move(box.x + to[0], box.y + to[1], { steps });
  await page.mouse.up();
}
// Until no automatic render is queued or running, nor any other job.
async function waitEditRendered() {
  await page.locator('.workspace-root[data-auto-render="idle"]').waitFor();
  await waitJobsIdle();
}
// Until no job of the server is running (the automatic renders included).
async function waitJobsIdle() {
  await untilInPage(
    async () => (await (await fetch("/api/v1/operations")).json()).operations.every((o) => o.status !== "running"),
    undefined,
    "every job ended",
  );
}
// Until the async `test(arg)`, run in the page, answers truthy. Polled from
// here: Playwright's waitForFunction takes the promise an async predicate
// returns for a truthy answer and returns at once.
async function untilInPage(test, arg, what) {
  const started = Date.now();
  while (!(await page.evaluate(test, arg))) {
    if (Date.now() - started > 60_000) throw new Error(`never: ${what}`);
    await page.waitForTimeout(100);
  }
}
// The status of job `id` once it has ended (polled, as untilInPage is).
async function endedStatus(id) {
  const started = Date.now();
  for (;;) {
    const job = await page.evaluate(
      async (job) => (await (await fetch("/api/v1/operations")).json()).operations.find((o) => o.id === job),
      id,
    );
    if (job && job.status !== "running" && job.status !== "queued") return job.status;
    if (Date.now() - started > 60_000) throw new Error(`job ${id} never ended: ${JSON.stringify(job)}`);
    await page.waitForTimeout(100);
  }
}
// Until `test()` holds of the test's own state (what its loopback servers
// were sent); `what()` says what was there when it never did.
async function until(test, what, deadline = 60_000) {
  const started = Date.now();
  while (!test()) {
    if (Date.now() - started > deadline) throw new Error(`still ${what()} after ${deadline / 1000} s`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}
// The text the error card shows, once one shows.
async function shownError() {
  const card = page.getByRole("alert").filter({ hasText: "Error" });
  await card.waitFor();
  return card.locator(".op-message, .toast-message").innerText();
}
async function dismissErrors() {
  for (const button of await page.getByRole("alert").getByRole("button", { name: "Dismiss" }).all())
    await button.click().catch(() => undefined);
}
// A 600 × 900 mask of `role`, white inside `box`, uploaded without an engine run.
async function putMask(pageId, role, box) {
  const status = await page.evaluate(
    async ([id, kind, png]) => {
      const bytes = Uint8Array.from(atob(png), (c) => c.charCodeAt(0));
      const reply = await fetch(`/api/v1/pages/${id}/masks/${kind}`, { method: "PUT", body: bytes });
      return reply.status;
    },
    [pageId, role, maskPng(600, 900, box).toString("base64")],
  );
  if (status !== 200) throw new Error(`the ${role} mask upload answered ${status}`);
}
// The first page's nodes as the server holds them, as text.
const firstPageNodes = async () => JSON.stringify(firstPage(await sceneOf()).nodes);
// The translation of the first text block of the first page.
const firstTranslation = (scene) => textNodesOf(firstPage(scene))[0].kind.text.translation;
// Drags by `dx`, `dy` from the middle of `locator`.
async function dragBy(locator, dx, dy) {
  const box = await locator.boundingBox();
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + dx, y + dy, { steps: 6 });
  await page.mouse.up();
}
// The element with the focus, as "tag.class[aria-label]".
const focused = () =>
  page.evaluate(() => {
    const e = document.activeElement;
    return e ? `${e.tagName.toLowerCase()}.${e.className}[${e.getAttribute("aria-label") ?? e.textContent?.trim()}]` : "none";
  });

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


  await step("the block tool draws text boxes; a 3 px box is dropped", async () => {
    await page.locator(".thumb").first().click();
    await page.locator(".canvas-page img").first().waitFor();
    await page.keyboard.press("m");
    await dragOnCanvas([60, 60], [200, 160]);
    await page.getByText("Text Blocks (1)").waitFor();
    await dragOnCanvas([300, 300], [302, 380]);
    await dragOnCanvas([220, 320], [380, 420]);
    await page.getByText("Text Blocks (2)").waitFor();
    const scene = await waitScene((s) => textNodesOf(firstPage(s)).length === 2, "two text nodes");
    for (const node of textNodesOf(firstPage(scene))) {
      const { x, y, width, height } = node.transform;
      if (![x, y, width, height].every(Number.isInteger) || width < 4 || height < 4)
        throw new Error(`box not rounded: ${JSON.stringify(node.transform)}`);
    }
    await shot("13-workspace-boxes");
  });

  await step("source text and translation typed in a card reach the server", async () => {
    await page.locator(".block-card").first().locator(".block-trigger").click();
    await page.getByLabel("OCR text").fill("こんにちは");
    await page.getByLabel("Translation").fill("Hello there");
    await waitScene((s) => {
      const data = textNodesOf(firstPage(s))[0].kind.text;
      return data.text === "こんにちは" && data.translation === "Hello there";
    }, "the typed texts");
    await page.locator(".block-card .block-summary", { hasText: "Hello there" }).waitFor();
    await shot("14-text-card");
  });

  await step("text composed by an input method is sent only once committed", async () => {
    const cdp = await page.context().newCDPSession(page);
    const field = page.getByLabel("Translation");
    await field.click();
    await field.press("End");
    const before = applied.length;
    await cdp.send("Input.imeSetComposition", { text: "にほ", selectionStart: 2, selectionEnd: 2 });
    await cdp.send("Input.imeSetComposition", { text: "にほん", selectionStart: 3, selectionEnd: 3 });
    await page.waitForFunction(() => document.activeElement?.value === "Hello thereにほん");
    await cdp.send("Input.insertText", { text: "日本" });
    await waitScene((s) => textNodesOf(firstPage(s))[0].kind.text.translation === "Hello there日本", "the committed text");
    // Edits go out in order: one sent while composing came before the committed one.
    const early = applied.slice(before).filter((body) => body.includes("にほ"));
    if (early.length) throw new Error(`sent while composing: ${early.join(" | ")}`);
    await cdp.detach();
  });

  await step("Ctrl+Z in a text field: the field shows the stored text at once, typing goes on from it", async () => {
    const field = page.getByLabel("Translation");
    await field.click();
    await field.press("Control+a");
    await field.pressSequentially("Hello worl");
    await waitScene((s) => firstTranslation(s) === "Hello worl", "Hello worl");
    await field.press("d");
    await waitScene((s) => firstTranslation(s) === "Hello world", "Hello world");
    await page.keyboard.press("Control+z");
    await waitScene((s) => firstTranslation(s) === "Hello worl", "the last keystroke undone");
    // Still in the field, which shows what is stored, the caret at its end.
    await page.waitForFunction(() => {
      const e = document.activeElement;
      return e?.getAttribute("aria-label") === "Translation" && e.value === "Hello worl" && e.selectionStart === 10;
    });
    await shot("36-undo-in-text-field");
    await page.keyboard.type("!");
    await waitScene((s) => firstTranslation(s) === "Hello worl!", "Hello worl!");
    if ((await field.inputValue()) !== "Hello worl!") throw new Error(`the field shows ${await field.inputValue()}`);
  });

  await step("Align right with nothing selected is one batch, and one undo", async () => {
    // Closing the open card clears the selection.
    await page.locator(".block-card").first().locator(".block-trigger").click();
    await dismissErrors();
    await page.getByRole("tab", { name: "Render" }).click();
    await page.getByText("Global", { exact: true }).waitFor();
    await waitEditRendered();
    const beforeNodes = JSON.stringify(firstPage(await sceneOf()).nodes);
    const before = applied.length;
    await page.getByRole("button", { name: "Align right" }).click();
    const scene = await waitScene(
      (s) => textNodesOf(firstPage(s)).every((node) => node.kind.text.style?.textAlign === "right"),
      "every block aligned right",
    );
    const sent = applied.slice(before).map((body) => JSON.parse(body));
    if (sent.length !== 1 || sent[0].batch?.label !== "Bulk style update" || sent[0].batch.ops.length !== 2)
      throw new Error(`sent ${JSON.stringify(sent).slice(0, 400)}`);
    if (firstTranslation(scene) !== "Hello worl!") throw new Error("style edit lost the text");
    await shot("15-render-panel");
    // The automatic render has landed (or failed) before the undo: one
    // Ctrl+Z takes back the edit and its render together.
    await waitEditRendered();
    const epochAfterRender = (await page.evaluate(async () => (await (await fetch("/api/v1/scene.json")).json()).epoch));
    await page.keyboard.press("Control+z");
    await waitScene(
      (s) => textNodesOf(firstPage(s)).every((node) => node.kind.text.style?.textAlign !== "right"),
      "the alignment undone",
    );
    const undone = await page.evaluate(async () => (await (await fetch("/api/v1/scene.json")).json()).scene);
    const was = JSON.parse(beforeNodes);
    const changed = Object.entries(firstPage(undone).nodes)
      .filter(([id, node]) => JSON.stringify(node) !== JSON.stringify(was[id]))
      .map(([id, node]) => `${JSON.stringify(was[id])} -> ${JSON.stringify(node)}`);
    if (changed.length || Object.keys(was).length !== Object.keys(firstPage(undone).nodes).length)
      throw new Error(`one undo after epoch ${epochAfterRender} left the page changed: ${changed.join("\n").slice(0, 1500)}`);
  });

  await step("Size +: quick clicks add up from the block's size", async () => {
    await page.locator(".block-card").first().locator(".block-trigger").click();
    await page.getByText("Block 1", { exact: true }).waitFor();
    const size = page.getByRole("textbox", { name: "Size" }).or(page.getByRole("spinbutton", { name: "Size" }));
    if ((await size.getAttribute("placeholder")) !== "auto" || (await size.inputValue()) !== "")
      throw new Error(`size shows ${await size.inputValue()}`);
    const plus = page.getByRole("button", { name: "Size +" });
    for (let i = 0; i < 4; i++) await plus.click();
    const scene = await waitScene((s) => textNodesOf(firstPage(s))[0].kind.text.style?.fontSize === 20, "size 20 after four clicks");
    if (textNodesOf(firstPage(scene))[0].kind.text.style.textAlign === "right") throw new Error("the undone alignment came back");
    await page.waitForFunction(() => document.querySelector('.stepper input[aria-label="Size"]')?.value === "20");
    await shot("28-size-plus");
    await waitJobsIdle();
  });

  await step("a font that cannot be fetched: list before typing, busy pick, reason shown, font kept", async () => {
    const fetches = [];
    const onRequest = (request) => {
      if (/\/google-fonts\/.+\/fetch$/.test(request.url())) fetches.push(request.url());
    };
    page.on("request", onRequest);
    const before = textNodesOf(firstPage(await sceneOf()))[0].kind.text.style?.fontFamilies ?? [];
    await page.getByRole("button", { name: "Font", exact: true }).click();
    const rows = page.locator(".font-popover .font-row");
    await rows.first().waitFor();
    if ((await rows.count()) < 5) throw new Error(`${await rows.count()} fonts listed before typing`);
    await shot("29-font-list");
    await page.getByPlaceholder("Select font").fill("Bangers");
    await page.locator(".font-popover .font-row", { hasText: "Bangers" }).first().waitFor();
    if (fetches.length) throw new Error(`browsing fetched ${fetches.join(", ")}`);
    const fetched = page.waitForResponse((r) => /\/google-fonts\/.+\/fetch$/.test(r.url()));
    let refuse;
    hub.holdFonts = new Promise((resolve) => (refuse = resolve));
    await page.locator(".font-popover .font-row", { hasText: "Bangers" }).first().click();
    await page.locator(".font-trigger[aria-busy='true']").getByText("Fetching Bangers…").waitFor();
    await shot("30-font-fetching");
    refuse();
    hub.holdFonts = null;
    if ((await fetched).status() < 400) throw new Error("the offline fetch succeeded");
    const text = await shownError();
    if (!text.startsWith("Bangers could not be fetched: ") || text.length <= "Bangers could not be fetched: ".length)
      throw new Error(`error shows ${text}`);
    await page.locator(".font-trigger[aria-busy='false']").waitFor();
    await shot("31-font-fetch-failed");
    const after = textNodesOf(firstPage(await sceneOf()))[0].kind.text.style?.fontFamilies ?? [];
    if (JSON.stringify(after) !== JSON.stringify(before)) throw new Error(`font changed to ${after}`);
    page.off("request", onRequest);
    await dismissErrors();
    await page.locator(".block-card").first().locator(".block-trigger").click();
  });

  await step("size +, colour, move and resize: each Ctrl+Z takes back one edit and its render, each Ctrl+Shift+Z one", async () => {
    await page.keyboard.press("v");
    await page.getByRole("tab", { name: "Render" }).click();
    // By its id: a selected box is drawn above the others, so places move.
    const id = await page.locator(".text-box").first().getAttribute("data-node");
    const box = page.locator(`.text-box[data-node="${id}"]`);
    await box.click();
    await page.getByText("Block 1", { exact: true }).waitFor();
    await waitEditRendered();
    const nodeOf = (scene) => firstPage(scene).nodes[id];
    const before = nodeOf(await sceneOf());
    const states = [await firstPageNodes()];
    const edits = [
      [() => page.getByRole("button", { name: "Size +" }).click(), (n) => n.kind.text.style.fontSize === 21],
      [
        async () => {
          await page.getByRole("button", { name: "Font color", exact: true }).click();
          await page.getByLabel("Font color hex").fill("#c02030");
          await page.keyboard.press("Escape");
        },
        (n) => n.kind.text.style.color.join() === "192,32,48,255",
      ],
      [() => dragBy(box, 30, 20), (n) => n.transform.x > before.transform.x && n.transform.y > before.transform.y],
      [
        () => dragBy(page.locator(`.text-box[data-node="${id}"] .box-handle.se`), 24, 16),
        (n) => n.transform.width > before.transform.width && n.transform.height > before.transform.height,
      ],
    ];
    const jobIds = () =>
      page.evaluate(async () => (await (await fetch("/api/v1/operations")).json()).operations.map((o) => o.id));
    for (const [edit, done] of edits) {
      const jobsBefore = await jobIds();
      await edit();
      await waitScene((s) => done(nodeOf(s)), "the edit");
      // The interface queues the edit's render once the server has answered
      // the edit, a moment after the scene shows it: wait for that render to
      // have run, or the state recorded would be the one before it.
      await untilInPage(
        async (before) =>
          (await (await fetch("/api/v1/operations")).json()).operations.some(
            (o) => !before.includes(o.id) && o.status !== "running",
          ),
        jobsBefore,
        "the edit's render ended",
      );
      await waitEditRendered();
      states.push(await firstPageNodes());
    }
    await shot("37-four-edits");
    // The keys act on the page, not on a field.
    await page.locator(".status-bar").click();
    for (let k = 3; k >= 0; k--) {
      await page.keyboard.press("Control+z");
      await waitScene((s) => JSON.stringify(firstPage(s).nodes) === states[k], `the state before edit ${k + 1}`);
    }
    for (let k = 1; k <= 4; k++) {
      await page.keyboard.press("Control+Shift+z");
      await waitScene((s) => JSON.stringify(firstPage(s).nodes) === states[k], `the state after edit ${k}`);
    }
    await waitJobsIdle();
  });

  await step("a block with no font shows the family the renderer sets it in", async () => {
    const second = textNodesOf(firstPage(await sceneOf()))[1].id;
    await page.locator(`.text-box[data-node="${second}"]`).click();
    await page.getByText("Block 2", { exact: true }).waitFor();
    const face = await page.evaluate(async () => {
      const reply = await fetch("/api/v1/fonts/default-face?text=");
      return reply.ok ? (await reply.json()).familyName : null;
    });
    const shown = page.locator(".font-trigger");
    await shown.getByText(face ?? "Select font", { exact: true }).waitFor();
    if (/ABeeZee/.test(await shown.innerText())) throw new Error("the box shows the list's first entry");
    await shot("38-font-box-renderer-default");
  });

  await step("Export All Rendered names the page it left out", async () => {
    await dismissErrors();
    const rendered = (scene) =>
      Object.values(scene.pages).map((p) => Object.values(p.nodes).some((n) => n.kind.image?.role === "rendered"));
    if ((await rendered(await sceneOf())).join() !== "true,false") throw new Error("expected only page 1 rendered");
    const download = page.waitForEvent("download");
    await menu("File", "Export All Rendered...");
    await download;
    // Information, drawn as such: a status with the accent edge, no alert and no error colour.
    const notice = page.getByRole("status").filter({ hasText: "Export" });
    await notice.getByText("Exported 1 of 2 pages. Left out: page 2, not rendered yet.").waitFor();
    const look = await notice.evaluate((card) => {
      const probe = document.createElement("span");
      probe.style.color = "var(--danger)";
      document.body.append(probe);
      const danger = getComputedStyle(probe).color;
      probe.remove();
      const title = card.querySelector(".op-title");
      return { notice: card.classList.contains("notice"), edge: getComputedStyle(card).borderLeftColor, title: getComputedStyle(title).color, danger };
    });
    if (!look.notice || look.edge === look.danger || look.title === look.danger)
      throw new Error(`the notice is drawn as an error: ${JSON.stringify(look)}`);
    if ((await page.getByRole("alert").count()) !== 0) throw new Error("the notice is announced as an alert");
    await shot("39-export-left-out");
    await notice.getByRole("button", { name: "Dismiss" }).click();
  });

  await step("a brush stroke lands in the brush layer on the server", async () => {
    await page.getByRole("tab", { name: "Layers" }).click();
    await page.locator(".canvas-page").click({ position: { x: 20, y: 600 } });
    await page.keyboard.press("b");
    const upload = page.waitForResponse((r) => r.url().includes("/masks/brushInpaint") && r.request().method() === "PUT");
    const box = await page.locator(".canvas-page").boundingBox();
    await page.mouse.move(box.x + 100, box.y + 500);
    await page.mouse.down();
    await page.mouse.move(box.x + 300, box.y + 560, { steps: 10 });
    // While it is drawn, the stroke shows although the brush layer is still hidden.
    const drawn = await page.evaluate(() => {
      const visible = [...document.querySelectorAll(".canvas-page canvas")].filter((c) => !c.hidden);
      return visible.some((canvas) => {
        const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
        for (let i = 3; i < data.length; i += 4) if (data[i] > 0) return true;
        return false;
      });
    });
    await page.mouse.up();
    if (!drawn) throw new Error("the stroke did not show while it was drawn");
    if ((await upload).status() >= 300) throw new Error(`brush upload answered ${(await upload).status()}`);
    await page.locator('[data-layer-row="brush"] .layer-dot.lit').waitFor();
    // The canvas shows the page at some scale: the stroke's middle in page pixels.
    const scale = await page.evaluate(() => {
      const canvas = document.querySelector(".canvas-page");
      return canvas.getBoundingClientRect().width / 600;
    });
    const counts = await page.evaluate(async ([cx, cy]) => {
      const scene = (await (await fetch("/api/v1/scene.json")).json()).scene;
      const first = Object.values(scene.pages)[0];
      const mask = Object.values(first.nodes).find((node) => node.kind.mask?.role === "brushInpaint");
      const bitmap = await createImageBitmap(await (await fetch(`/api/v1/blobs/${mask.kind.mask.blob}`)).blob());
      const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
      const context = canvas.getContext("2d");
      context.drawImage(bitmap, 0, 0);
      const alpha = (x, y) => context.getImageData(x, y, 1, 1).data[3];
      return { size: [bitmap.width, bitmap.height], middle: alpha(cx, cy), corner: alpha(590, 890) };
    }, [Math.round(200 / scale), Math.round(530 / scale)]);
    if (counts.size.join("x") !== "600x900" || counts.middle === 0 || counts.corner !== 0)
      throw new Error(`mask on the server: ${JSON.stringify(counts)}`);
    await page.keyboard.press("v");
    await shot("16-brush-layer");
  });

  await step("a repair stroke on a page without a balloon mask says what is missing and how to get it, and stays", async () => {
    await page.keyboard.press("r");
    const upload = page.waitForResponse((r) => r.url().includes("/masks/segment") && r.request().method() === "PUT");
    await dragOnCanvas([120, 200], [220, 240], 8);
    const reply = await upload;
    const said = (await reply.json()).message;
    // The client's case, refused before any engine runs.
    if (reply.status() !== 409 || !said.startsWith("no Bubble mask on page"))
      throw new Error(`the repair upload answered ${reply.status()}: ${said}`);
    const sentence = "This page has no bubble mask yet: run Detect on it first, then paint the repair again.";
    const text = await shownError();
    if (text !== sentence) throw new Error(`error shows ${text}, the server said ${said}`);
    await shot("32-mask-upload-failed");
    await page.keyboard.press("v");
    // It stays until dismissed: still there after the scene was read again.
    await sceneOf();
    await page.getByRole("alert").filter({ hasText: sentence }).waitFor();
    await dismissErrors();
    await page.getByRole("alert").waitFor({ state: "detached" });
  });

  await step("Page Manager: dragging page 2 first saves the new order", async () => {
    const order = Object.keys((await sceneOf()).pages);
    await page.getByRole("button", { name: "Page Manager" }).click();
    const cards = page.locator(".manager-card");
    await cards.nth(1).locator("img").waitFor();
    const from = await cards.nth(1).boundingBox();
    const to = await cards.nth(0).boundingBox();
    await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
    await page.mouse.down();
    await page.mouse.move(from.x + from.width / 2 - 10, from.y + from.height / 2, { steps: 3 });
    await page.mouse.move(to.x + to.width / 2, to.y + to.height / 2, { steps: 10 });
    await page.mouse.up();
    await shot("17-page-manager");
    await page.getByRole("button", { name: "Save" }).click();
    await waitScene((s) => Object.keys(s.pages).join() === [order[1], order[0]].join(), "page 2 first");
    // The navigator shows the new order without a reload.
    await page.waitForFunction(
      (want) => [...document.querySelectorAll(".thumb[data-page]")].map((e) => e.dataset.page).join() === want,
      [order[1], order[0]].join(),
    );
    await shot("33-navigator-reordered");
  });

  await step("a running job shows in the overlay and Stop cancels it", async () => {
    hub.armed = true;
    const pages = Object.keys((await sceneOf()).pages);
    const id = await page.evaluate(async (ids) => {
      const reply = await fetch("/api/v1/pipelines", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ steps: ["comic-text-detector"], pages: ids }),
      });
      return (await reply.json()).operationId;
    }, pages);
    const card = page.locator(`.op-card[data-job="${id}"]`);
    await card.getByText("Processing current image").waitFor();
    await page.locator(".op-card").filter({ hasText: "Downloading" }).waitFor();
    // Started elsewhere: the page knows the step and the page, not the engine.
    await card.getByText("Image 1 / 2 · Detect", { exact: true }).waitFor();
    await shot("18-operations-overlay");
    const stop = page.waitForResponse((r) => r.url().endsWith(`/operations/${id}`) && r.request().method() === "DELETE");
    await card.getByRole("button", { name: "Stop" }).click();
    if ((await stop).status() >= 300) throw new Error(`Stop answered ${(await stop).status()}`);
    // The job stops at its next step: let the held download finish.
    if (hub.release && hub.release !== "done") hub.release();
    hub.release = "done";
    // It says so until dismissed.
    await page.locator(`.op-card[data-job="${id}"][data-status="cancelled"]`).getByText("Stopped", { exact: true }).waitFor();
    await card.getByRole("button", { name: "Dismiss" }).click();
    await card.waitFor({ state: "detached" });
    const status = await page.evaluate(
      async (job) => (await (await fetch("/api/v1/operations")).json()).operations.find((o) => o.id === job)?.status,
      id,
    );
    if (status !== "cancelled") throw new Error(`job ended ${status}`);
    hub.armed = false;
    await dismissErrors();
  });

  await step("a long step names its engine and its time, covers no control, and Stop ends it cancelled", async () => {
    hub.armed = true;
    hub.release = null;
    const started = page.waitForResponse((r) => r.url().endsWith("/api/v1/pipelines") && r.request().method() === "POST");
    await page.locator(".proc-toolbar").getByRole("button", { name: "Inpaint" }).click();
    const id = (await (await started).json()).operationId;
    const card = page.locator(`.op-card[data-job="${id}"]`);
    const config = await page.evaluate(async () => (await fetch("/api/v1/config")).json());
    const engines = await page.evaluate(async () => (await fetch("/api/v1/engines")).json());
    const name = engines.inpainters.find((e) => e.id === config.pipeline.inpainter).name;
    await card.getByText(`Inpaint (${name})`, { exact: true }).waitFor();
    await card.getByText(/^(?!0:00 )\d+:\d\d elapsed$/).waitFor();
    // Over the canvas only: not the side panels, the toolbar or the status bar.
    const overlay = await page.locator(".ops-overlay").boundingBox();
    for (const selector of [".side-column", ".proc-toolbar", ".status-bar"]) {
      const other = await page.locator(selector).boundingBox();
      const apart =
        overlay.x + overlay.width <= other.x ||
        other.x + other.width <= overlay.x ||
        overlay.y + overlay.height <= other.y ||
        other.y + other.height <= overlay.y;
      if (!apart) throw new Error(`the overlay ${JSON.stringify(overlay)} covers ${selector} ${JSON.stringify(other)}`);
    }
    await shot("35-long-step-overlay");
    const stop = page.waitForResponse((r) => r.url().endsWith(`/operations/${id}`) && r.request().method() === "DELETE");
    await card.getByRole("button", { name: "Stop" }).click();
    // A job waiting on a download leaves the wait at once on Stop, so
    // "Stopping..." may show only for a moment: the card's end is awaited.
    if ((await stop).status() >= 300) throw new Error(`Stop answered ${(await stop).status()}`);
    // The held download is let go only once the server has the Stop: the
    // load it ends (cancelled, since nobody waits for it) is no warning.
    if (hub.release && hub.release !== "done") hub.release();
    hub.release = "done";
    await page.locator(`.op-card[data-job="${id}"][data-status="cancelled"]`).waitFor();
    await card.getByRole("button", { name: "Dismiss" }).click();
    await card.waitFor({ state: "detached" });
    const job = await page.evaluate(
      async (job) => (await (await fetch("/api/v1/operations")).json()).operations.find((o) => o.id === job),
      id,
    );
    if (job?.status !== "cancelled") throw new Error(`job ended ${JSON.stringify(job)}`);
    hub.armed = false;
    await dismissErrors();
  });


  let currentBeforeRepair = null;
  await step("a repair stroke is a job with its card; one made meanwhile waits as queued, and Stop drops it", async () => {
    // LaMa's weights, synthetic at the published widths, as a download leaves them.
    execFileSync(args["synthetic-lama"], [join(velumi.dataRoot, "models", "huggingface")]);
    // LaMa also reads the page's balloons: an empty balloon mask.
    await putMask(Object.keys((await sceneOf()).pages)[0], "bubble", [0, 0, 0, 0]);
    currentBeforeRepair = await page.locator(".thumb.current").getAttribute("data-page");
    await page.locator(".thumb").first().click();
    await page.keyboard.press("r");
    // The first stroke is held on its way until the second is queued.
    let letFirstGo;
    const firstHeld = new Promise((resolve) => (letFirstGo = resolve));
    let strokes = 0;
    await page.route("**/masks/segment?*", async (route) => {
      if (strokes++ === 0) await firstHeld;
      await route.continue();
    });
    const repairCards = page.locator(".op-card").filter({ hasText: "Repair brush" });
    await dragOnCanvas([150, 150], [190, 180], 4);
    await repairCards.filter({ hasText: "Inpaint (Lama Manga)" }).waitFor();
    await dragOnCanvas([300, 420], [340, 450], 4);
    const queued = repairCards.filter({ hasText: "Queued" });
    await queued.waitFor();
    await shot("40-repair-stroke-jobs");
    // Stopped while queued: it says so at once and never goes out.
    await queued.getByRole("button", { name: "Stop" }).click();
    const stopped = page.locator('.op-card[data-status="cancelled"]').filter({ hasText: "Repair brush" });
    await stopped.getByText("Stopped", { exact: true }).waitFor();
    letFirstGo();
    // The first runs LaMa at its published widths: on a loaded machine that takes a while.
    await page.locator('.op-card[data-status="running"]').filter({ hasText: "Repair brush" }).waitFor({ state: "detached", timeout: 180_000 });
    await page.unroute("**/masks/segment?*");
    if (strokes !== 1) throw new Error(`${strokes} strokes went out`);
    await stopped.getByRole("button", { name: "Dismiss" }).click();
    await stopped.waitFor({ state: "detached" });
    const scene = await sceneOf();
    if (!Object.values(firstPage(scene).nodes).some((n) => n.kind.image?.role === "inpainted"))
      throw new Error("the strokes inpainted nothing");
    await page.keyboard.press("v");
  });

  await step("Stop during a long inpaint says Stopped and ends it cancelled", async () => {
    // A segment mask over nearly the whole page: LaMa's window is the page
    // itself and runs for seconds (a small mask's window can end before its card shows).
    await putMask(Object.keys((await sceneOf()).pages)[0], "segment", [40, 40, 560, 860]);
    const started = page.waitForResponse((r) => r.url().endsWith("/api/v1/pipelines") && r.request().method() === "POST");
    await page.locator(".proc-toolbar").getByRole("button", { name: "Inpaint" }).click();
    const id = (await (await started).json()).operationId;
    const card = page.locator(`.op-card[data-job="${id}"]`);
    await card.getByText("Inpaint (Lama Manga)", { exact: true }).waitFor();
    // How soon it ends, e2e/stop-perf.mjs measures.
    await card.getByRole("button", { name: "Stop" }).click();
    await card.getByText("Stopped", { exact: true }).waitFor();
    const job = await page.evaluate(
      async (job) => (await (await fetch("/api/v1/operations")).json()).operations.find((o) => o.id === job),
      id,
    );
    if (job?.status !== "cancelled") throw new Error(`job ended ${JSON.stringify(job)}`);
    await shot("41-stopped");
    await card.getByRole("button", { name: "Dismiss" }).click();
    await card.waitFor({ state: "detached" });
    await page.locator(`.thumb[data-page="${currentBeforeRepair}"]`).click();
  });

  await step("zoom: Ctrl+wheel by one percent a step, Original Size, Fit Window", async () => {
    const zoom = () => page.locator(".status-bar").getByText(/^\d+%$/).innerText();
    const start = Number((await zoom()).replace("%", ""));
    const box = await page.locator(".canvas-area").boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.keyboard.down("Control");
    for (let i = 0; i < 3; i++) await page.mouse.wheel(0, 100);
    await page.keyboard.up("Control");
    await page.waitForFunction((want) => [...document.querySelectorAll(".status-bar span")].some((e) => e.textContent === want), `${start - 3}%`);
    await menu("View", "Original Size");
    await page.locator(".status-bar").getByText("100%", { exact: true }).waitFor();
    await menu("View", "Fit Window");
    await page.locator(".status-bar").getByText(`${start}%`, { exact: true }).waitFor();
  });


  await step("Delete removes the selected box, the context menu another", async () => {
    await page.keyboard.press("m");
    await dragOnCanvas([40, 600], [140, 670]);
    await page.getByText("Text Blocks (3)").waitFor();
    await page.keyboard.press("Delete");
    await page.getByText("Text Blocks (2)").waitFor();
    await page.locator(".text-box").nth(1).click({ button: "right" });
    await page.getByRole("menuitem", { name: "Delete block" }).or(page.getByRole("button", { name: "Delete block" })).first().click();
    await page.getByText("Text Blocks (1)").waitFor();
    await menu("Edit", "Undo");
    await page.getByText("Text Blocks (2)").waitFor();
    await page.keyboard.press("v");
    await dismissErrors();
  });

  await step("a model the hub refuses: Detect and Inpaint say which and why, in the hub's words", async () => {
    await page.locator(".thumb").first().click();
    hub.refuse = { status: 403, message: "Access to this model is restricted." };
    // An inpainter whose model is not here yet (the synthetic one is).
    const json = (method, body) => ({ method, headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
    const inpainter = (await page.evaluate(async () => (await fetch("/api/v1/config")).json())).pipeline.inpainter;
    const patchInpainter = (id) =>
      page.evaluate(async (init) => (await fetch("/api/v1/config", init)).status, json("PATCH", { pipeline: { inpainter: id } }));
    if ((await patchInpainter("aot-inpainting")) !== 200) throw new Error("the inpainter was not set");
    try {
      // Detect runs several engines: its failed step adds that the page's later steps did not run.
      const refused =
        /^The model hub refused \S+ \([^)]+\): access to this model is not granted \(HTTP 403\)\. The hub says: Access to this model is restricted\.(?: The page's processing stopped there: its later steps did not run\.)?$/;
      for (const button of ["Detect", "Inpaint"]) {
        await page.locator(".proc-toolbar").getByRole("button", { name: button, exact: true }).click();
        const said = await shownError();
        // Each failed step says it once, in the same sentence.
        if (!said.split("\n").every((line) => refused.test(line))) throw new Error(`${button} shows ${said}`);
        if (button === "Detect") await shot("05-model-refused");
        await dismissErrors();
        await waitJobsIdle();
      }
    } finally {
      hub.refuse = null;
      await patchInpainter(inpainter);
    }
    // A model that is not on the hub is told apart from one it refuses.
    await menu("Process", "Process current image");
    const said = await shownError();
    if (!/\(HTTP 404\): it may have been removed or renamed\./.test(said) || /answered|Check the connection/.test(said))
      throw new Error(`a model missing from the hub shows ${said}`);
    await dismissErrors();
  });

  await step("the model popover lists the local models of the catalogue", async () => {
    await page.getByRole("button", { name: "LLM" }).click();
    const popover = page.getByRole("dialog");
    // The first local model is chosen for the user, with its languages.
    const model = popover.getByRole("combobox", { name: "Model" });
    await page.waitForFunction(() => {
      const trigger = document.querySelector('.popover [role="combobox"]');
      return !!trigger && trigger.textContent.trim() !== "" && trigger.textContent.trim() !== "Select model";
    });
    await popover.getByRole("combobox", { name: "Select language" }).waitFor();
    await shot("05b-llm-popover");
    await model.click();
    const options = page.getByRole("option");
    await options.first().waitFor();
    const count = await options.count();
    if (count < 20) throw new Error(`only ${count} models listed`);
    if ((await page.locator(".select-content .provider-badge", { hasText: "local" }).count()) !== count)
      throw new Error("a listed model is not a local one");
    await page.keyboard.press("Escape");
    await page.keyboard.press("Escape");
  });

  await step("a model whose download fails says why next to the model, in a sentence", async () => {
    await page.getByRole("button", { name: "LLM" }).click();
    const popover = page.getByRole("dialog");
    const failure = popover.locator(".field-error");
    // The hub has no such file (it answers 404), then it hangs up.
    const cases = [
      [false, /^The model hub does not have \S+ \([^)]+\) \(HTTP 404\): it may have been removed or renamed\.$/, "34-model-load-failed"],
      [true, /^The model \S+ \([^)]+\) could not be downloaded: the model hub could not be reached\. Check the connection, then try again\.$/, "34b-model-load-unreachable"],
    ];
    try {
      for (const [hangUp, shown, name] of cases) {
        hub.hangUp = hangUp;
        await popover.getByRole("button", { name: "Load" }).click();
        await page.waitForFunction((source) => new RegExp(source).test(document.querySelector(".popover .field-error")?.textContent ?? ""), shown.source);
        const text = await failure.innerText();
        const state = await page.evaluate(async () => (await fetch("/api/v1/llm/current")).json());
        if (state.status !== "failed" || /HF metadata|failed to|Empty reply|Loading failed/.test(text))
          throw new Error(`shows ${text} for ${JSON.stringify(state)}`);
        await page.locator(".llm-dot.failed").waitFor();
        await shot(name);
      }
    } finally {
      hub.hangUp = false;
    }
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
    let pickers = 0;
    const onPicker = () => pickers++;
    page.on("filechooser", onPicker);
    await menu("File", "Files...");
    const dialog = page.getByRole("dialog");
    await dialog.getByText("Importing replaces the 2 pages of this project.", { exact: false }).waitFor();
    await shot("09-replace-pages-confirm");
    // The picker opens only after the answer; cancelling keeps the pages.
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await dialog.waitFor({ state: "detached" });
    await waitThumbnailsLoaded(2);
    // Replacing is one step of the history: one undo brings both pages back.
    await menu("File", "Files...");
    const chooser = page.waitForEvent("filechooser");
    await page.getByRole("dialog").getByRole("button", { name: "Replace" }).click();
    await (await chooser).setFiles([pageB]);
    await waitThumbnailsLoaded(1);
    await page.getByText("1 page", { exact: true }).waitFor();
    // One picker, the Replace's: a Cancel opens none (one it had opened is told before the later one).
    page.off("filechooser", onPicker);
    if (pickers !== 1) throw new Error(`${pickers} pickers opened`);
    await menu("Edit", "Undo");
    await waitThumbnailsLoaded(2);
  });


  await step("settings tabs: engines, API keys, AI, keybinds, about", async () => {
    await menu("File", "Settings");
    const dialog = page.getByRole("dialog");
    await dialog.getByRole("tab", { name: "Engines" }).click();
    await dialog.getByText("Select which ML engine to use for each pipeline stage.").waitFor();
    await dialog.getByRole("combobox", { name: "Inpainter" }).waitFor();
    await shot("19-settings-engines");
    await dialog.getByRole("tab", { name: "API Keys" }).click();
    await dialog.getByText("Configure API keys and endpoints for LLM providers.").waitFor();
    await dialog.getByRole("tab", { name: "AI" }).click();
    await dialog.getByText("Sign in with your ChatGPT Codex account for image generation.").waitFor();
    await dialog.getByText("Signed out").waitFor();
    // Without the service's settings, signing in names the missing one.
    await dialog.getByRole("button", { name: "Sign in", exact: true }).click();
    await dialog.getByText(/VELUMI_CODEX_AUTH_ENDPOINT` is not set/).waitFor();
    if (await page.getByRole("dialog", { name: "Sign in to Codex" }).count()) throw new Error("the sign-in window stayed open");
    await shot("20-settings-ai");
    await dialog.getByRole("tab", { name: "Keybinds" }).click();
    const brush = dialog.locator('[data-shortcut="brush"]');
    await brush.click();
    await dialog.getByText("Press a key...").waitFor();
    await page.keyboard.press("F5");
    await dialog.getByText("This key cannot be used as a shortcut").waitFor();
    await page.keyboard.press("m");
    await page.waitForFunction(() => document.querySelectorAll(".keybind-row.conflict").length === 2);
    const title = await brush.getAttribute("title");
    if (title !== "Key combination already in use: Block") throw new Error(`conflict title ${title}`);
    await shot("21-settings-keybinds");
    await dialog.getByRole("button", { name: "Save" }).click();
    await dialog.getByRole("button", { name: "Saved!" }).waitFor();
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("velumi-config")).state.shortcuts.brush);
    if (stored !== "M") throw new Error(`stored brush key ${stored}`);
    await dialog.getByRole("button", { name: "Reset Keybinds" }).click();
    await page.getByRole("button", { name: "Confirm", exact: true }).click();
    await page.waitForFunction(() => document.querySelectorAll(".keybind-row.conflict").length === 0);
    await dialog.getByRole("tab", { name: "About" }).click();
    await dialog.getByText("Manga translation tool").waitFor();
    await shot("22-settings-about");
    await page.keyboard.press("Escape");
  });

  await step("settings: a runtime change is checked, saved, and holds after a reload", async () => {
    await menu("File", "Settings");
    let dialog = page.getByRole("dialog").first();
    await dialog.getByRole("tab", { name: "Runtime" }).click();
    const connect = dialog.getByLabel("HTTP Connect Timeout (s)");
    if ((await connect.inputValue()) !== "20") throw new Error(`connect timeout shows ${await connect.inputValue()}`);
    const applyAndConfirm = async () => {
      await dialog.getByRole("button", { name: "Apply & Restart" }).click();
      await page.getByText("These settings are loaded at startup.", { exact: false }).waitFor();
      await page.getByRole("button", { name: "Apply & Restart" }).last().click();
    };
    await connect.fill("0");
    await applyAndConfirm();
    await dialog.getByText("Invalid HTTP connect timeout").waitFor();
    await connect.fill("15s");
    await applyAndConfirm();
    await dialog.getByText("Restart manually").waitFor();
    await shot("23-settings-runtime");
    await page.keyboard.press("Escape");
    await page.reload();
    await menu("File", "Settings");
    dialog = page.getByRole("dialog").first();
    await dialog.getByRole("tab", { name: "Runtime" }).click();
    await page.waitForFunction(
      () => document.querySelector('input[aria-label="HTTP Connect Timeout (s)"]')?.value === "15",
    );
    await page.keyboard.press("Escape");
  });

  await step("a provider key without a keyring: kept in memory, said so, used, and errors shown in the dialog", async () => {
    await menu("File", "Settings");
    const dialog = page.getByRole("dialog");
    await dialog.getByRole("tab", { name: "API Keys" }).click();
    const section = dialog.locator('[data-provider="openai-compatible"]');
    await section.getByRole("button", { name: "OpenAI-compatible" }).click();
    await section.getByLabel("Base URL").fill(providerUrl);
    await section.getByLabel("API Key").click();  // leaving the address saves it
    await section.getByLabel("API Key").fill(PROVIDER_KEY);
    await section.getByRole("button", { name: "Save" }).click();
    await section.getByText("No system keyring: this key is kept until Velumi stops").waitFor();
    await page.waitForFunction(
      () => document.querySelector('[data-provider="openai-compatible"] input[type="password"]')?.value === "",
    );
    // The key works: the provider lists its model to it, and the status turns ready.
    await untilInPage(
      async () =>
        (await (await fetch("/api/v1/llm/catalog")).json()).providers.find((p) => p.id === "openai-compatible")
          ?.status === "ready",
      undefined,
      "the provider's status is ready",
    );
    if (!provider.keys.includes(`Bearer ${PROVIDER_KEY}`)) throw new Error(`the provider got ${provider.keys.join(", ")}`);
    await section.locator(".status-dot.green").waitFor();
    await shot("42-key-kept-in-memory");
    // A refused save keeps the typed key, and says why inside the dialog.
    await page.route("**/api/v1/config", (route) =>
      route.request().method() === "PATCH"
        ? route.fulfill({ status: 500, contentType: "application/json", body: '{"status":500,"message":"disk full"}' })
        : route.fallback(),
    );
    await section.getByLabel("API Key").fill("sk-typed-again");
    await section.getByRole("button", { name: "Save" }).click();
    await dialog.getByRole("alert").getByText("disk full").waitFor();
    if ((await section.getByLabel("API Key").inputValue()) !== "sk-typed-again") throw new Error("the typed key was lost");
    await shot("43-settings-error-in-dialog");
    await page.unroute("**/api/v1/config");
    await dialog.getByRole("alert").getByRole("button", { name: "Dismiss" }).click();
    await page.keyboard.press("Escape");
    // Nothing of the key was written to disk.
    const files = (dir) =>
      readdirSync(dir).flatMap((name) => (statSync(join(dir, name)).isDirectory() ? files(join(dir, name)) : [join(dir, name)]));
    for (const file of files(velumi.dataRoot))
      if (readFileSync(file).includes(PROVIDER_KEY)) throw new Error(`the key is in ${file}`);
  });

  await step("Clear removes the stored key: the dialog, the configuration and the provider's next call have none", async () => {
    await menu("File", "Settings");
    const dialog = page.getByRole("dialog");
    await dialog.getByRole("tab", { name: "API Keys" }).click();
    const section = dialog.locator('[data-provider="openai-compatible"]');
    await section.getByRole("button", { name: "OpenAI-compatible" }).click();
    await section.getByLabel("API Key").fill("");
    const cleared = page.waitForResponse((r) => r.url().endsWith("/api/v1/config") && r.request().method() === "PATCH");
    await section.getByRole("button", { name: "Clear" }).click();
    if ((await cleared).status() !== 200) throw new Error(`Clear answered ${(await cleared).status()}`);
    await page.waitForFunction(
      () => document.querySelector('[data-provider="openai-compatible"] input[type="password"]')?.placeholder === "Enter API key",
    );
    const stored = await page.evaluate(async () =>
      (await (await fetch("/api/v1/config")).json()).providers?.find((p) => p.id === "openai-compatible")?.api_key ?? null,
    );
    if (stored !== null) throw new Error(`the configuration still holds a key: ${stored}`);
    // The provider's next call (the catalogue asks it for its models) brings no key.
    const before = provider.keys.length;
    await untilInPage(
      async () =>
        (await (await fetch("/api/v1/llm/catalog")).json()).providers.find((p) => p.id === "openai-compatible")
          ?.status !== "ready",
      undefined,
      "the provider's status is no longer ready",
    );
    const sent = provider.keys.slice(before);
    if (sent.some((key) => key.includes(PROVIDER_KEY))) throw new Error(`the cleared key was sent: ${sent.join(", ")}`);
    await shot("43b-key-cleared");
    await page.keyboard.press("Escape");
  });

  await step("the key lasts until Velumi stops", async () => {
    // A server of its own on a data root of its own, started twice.
    const root = mkdtempSync(join(tmpdir(), "velumi-ui-keys-"));
    const call = async (server, path, init) => {
      const reply = await fetch(`${server.url}api/v1${path}`, init);
      return reply.headers.get("content-type")?.includes("json") ? reply.json() : reply.status;
    };
    const status = async (server) =>
      (await call(server, "/llm/catalog")).providers.find((p) => p.id === "openai-compatible").status;
    // Until the application is ready the routes answer 503.
    const ready = async (server) => {
      const started = Date.now();
      while ((await fetch(`${server.url}api/v1/meta`)).status !== 200) {
        if (Date.now() - started > 60_000) throw new Error("the server never got ready");
        await new Promise((r) => setTimeout(r, 100));
      }
    };
    try {
      const first = await startVelumi(args.velumi, velumiEnv, { dataRoot: root });
      try {
        await ready(first);
        const json = (method, body) => ({ method, headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
        await call(first, "/config", json("PATCH", { providers: [{ id: "openai-compatible", baseUrl: providerUrl }] }));
        await call(first, "/config/providers/openai-compatible/secret", json("PUT", { secret: PROVIDER_KEY }));
        if ((await call(first, "/config/key-store")).kind !== "memory") throw new Error("keys not kept in memory");
        if ((await status(first)) !== "ready") throw new Error("the key did not reach the provider");
      } finally {
        await first.stop();
      }
      const second = await startVelumi(args.velumi, velumiEnv, { dataRoot: root });
      try {
        await ready(second);
        if ((await status(second)) === "ready") throw new Error("the key outlived the process");
      } finally {
        await second.stop();
      }
    } finally {
      rmSync(root, { recursive: true, force: true });
    }
  });

  await step("Escape gives the focus back to what opened the dialog", async () => {
    // The focus arrives once the dialog has gone; the page body never keeps it.
    const focusReturnsTo = async (opener) => {
      await page.getByRole("dialog").waitFor({ state: "detached" });
      await page
        .waitForFunction((name) => document.activeElement?.matches(`[aria-label="${name}"], [role="menuitem"]`) &&
          (document.activeElement.getAttribute("aria-label") ?? document.activeElement.textContent.trim()) === name, opener)
        .catch(async () => {
          throw new Error(`after closing the focus is on ${await focused()}, not ${opener}`);
        });
    };
    await page.getByRole("menuitem", { name: "File", exact: true }).click();
    await page.getByRole("menuitem", { name: "Settings" }).click();
    await page.getByRole("dialog").waitFor();
    await page.keyboard.press("Escape");
    await focusReturnsTo("File");
    await page.getByRole("button", { name: "Page Manager" }).click();
    await page.getByRole("dialog").waitFor();
    await page.keyboard.press("Escape");
    await focusReturnsTo("Page Manager");
    await shot("44-focus-back-on-opener");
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
    // The image-generation sign-in has no Japanese texts: its tab and the Codex settings read in English.
    const dialog = page.getByRole("dialog");
    await dialog.getByRole("tab", { name: "AI", exact: true }).click();
    await dialog.getByText("Sign in with your ChatGPT Codex account for image generation.").waitFor();
    await dialog.getByRole("tab", { name: "エンジン" }).waitFor();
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


  await step("five repair strokes waiting on a model download: the page still reads, Stop ends one, Close Project stops the rest", async () => {
    const json = (method, body) => ({ method, headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
    await page.evaluate(async ([png, init]) => {
      await fetch("/api/v1/projects", init);
      const bytes = Uint8Array.from(atob(png), (c) => c.charCodeAt(0));
      const form = new FormData();
      for (let i = 0; i < 5; i++) form.append("file", new Blob([bytes], { type: "image/png" }), `s${i}.png`);
      await fetch("/api/v1/pages", { method: "POST", body: form });
    }, [solidPng(600, 900, [200, 200, 200]).toString("base64"), json("POST", { name: "Five strokes" })]);
    const pages = Object.keys((await sceneOf()).pages);
    for (const id of pages) await putMask(id, "bubble", [0, 0, 0, 0]);
    // An inpainter whose model is not here yet, from a hub that holds the download.
    const config = await page.evaluate(async () => (await fetch("/api/v1/config")).json());
    const patchInpainter = (inpainter) =>
      page.evaluate(async (init) => (await fetch("/api/v1/config", init)).status, json("PATCH", { pipeline: { inpainter } }));
    if ((await patchInpainter("aot-inpainting")) !== 200) throw new Error("the inpainter was not set");
    try {
      await page.goto(`${velumi.url}?lng=en-US`);
      await waitThumbnailsLoaded(5);
      // A hub that refuses the model: the stroke says which and why in a sentence, not to check the
      // connection, and the reply is the hub's failure.
      await page.locator(`.thumb[data-page="${pages[0]}"]`).click();
      await page.keyboard.press("r");
      hub.refuse = { status: 403, message: "Access to this model is restricted." };
      const refused = page.waitForResponse((r) => r.url().includes("/masks/segment") && r.request().method() === "PUT");
      await dragOnCanvas([150, 150], [190, 180], 4);
      if ((await refused).status() !== 502) throw new Error(`a model the hub refused answered ${(await refused).status()}`);
      hub.refuse = null;
      const said = await shownError();
      if (!/^The model hub refused \S+ \([^)]+\): access to this model is not granted \(HTTP 403\)\. The hub says: Access to this model is restricted\.$/.test(said))
        throw new Error(`the refused download shows ${said}`);
      await shot("45b-stroke-model-refused");
      await dismissErrors();
      hub.armed = true;
      hub.release = null;
      for (const id of pages) {
        await page.locator(`.thumb[data-page="${id}"]`).click();
        await page.locator(`.thumb.current[data-page="${id}"]`).waitFor();
        await page.keyboard.press("r");
        await dragOnCanvas([150, 150], [190, 180], 4);
      }
      const strokes = page.locator(".op-card").filter({ hasText: "Repair brush" });
      await page.waitForFunction(() => document.querySelectorAll(".op-card").length >= 5);
      const running = page.locator('.op-card[data-status="running"]').filter({ hasText: "Repair brush" });
      await running.first().waitFor();
      if ((await running.count()) !== 1) throw new Error(`${await running.count()} strokes on their way at once`);
      await page.locator(".op-card").filter({ hasText: "Queued" }).nth(3).waitFor();
      await shot("46-strokes-waiting");
      // Each card names its stroke's page, and the pile stays compact over the canvas.
      await page.locator(".op-card").filter({ hasText: "Repair brush · page 5" }).waitFor();
      const overlay = await page.locator(".ops-overlay").boundingBox();
      const canvas = await page.locator(".canvas-area").boundingBox();
      if (overlay.height > canvas.height / 2) throw new Error(`the cards cover ${Math.round(overlay.height)} of ${Math.round(canvas.height)} px`);
      // A read still finds a connection while the stroke waits (one that
      // found none would wait for the download: the step's deadline ends it).
      // How soon it answers, and how soon Stop ends a stroke, e2e/stop-perf.mjs measures.
      const read = await page.evaluate(async () => (await fetch("/api/v1/meta")).status);
      if (read !== 200) throw new Error(`a read of /meta answered ${read}`);
      const id = await running.first().getAttribute("data-job");
      await running.first().getByRole("button", { name: "Stop" }).click();
      await page.locator(`.op-card[data-job="${id}"][data-status="cancelled"]`).getByText("Stopped", { exact: true }).waitFor();
      const stopped = await page.evaluate(
        async (job) => (await (await fetch("/api/v1/operations")).json()).operations.find((o) => o.id === job)?.status,
        id,
      );
      if (stopped !== "cancelled") throw new Error(`the stopped stroke ended ${stopped}`);
      // The next stroke takes the turn and waits on the download; closing stops it and drops the queued ones.
      await running.first().waitFor();
      await menu("File", "Close Project");
      await page.getByRole("heading", { name: "Velumi" }).waitFor();
      const left = await page.evaluate(async () =>
        (await (await fetch("/api/v1/operations")).json()).operations.filter((o) => o.status === "running" || o.status === "queued").length,
      );
      if (left !== 0) throw new Error(`${left} jobs still run after the close`);
      // Reopened, the project shows none of the cards of its last session, the Stopped ones included.
      await page.locator(".project-row").filter({ hasText: "Five strokes" }).click();
      await waitThumbnailsLoaded(5);
      const cards = await page.locator(".op-card").allInnerTexts();
      if (cards.length !== 0)
        throw new Error(`${cards.length} cards of the closed session came back: ${cards.map((text) => JSON.stringify(text)).join(", ")}`);
    } finally {
      hub.refuse = null;
      hub.armed = false;
      if (hub.release && hub.release !== "done") hub.release();
      hub.release = "done";
      await patchInpainter(config.pipeline.inpainter);
    }
    await dismissErrors();
  });

  await step("an edit made while a translation runs is kept, the notice says so, and the other block is translated", async () => {
    const json = (method, body) => ({ method, headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
    // A project of its own, and the provider's model as the translator.
    const statuses = await page.evaluate(async ([png, project, providers, target]) => {
      const form = new FormData();
      form.append("file", new Blob([Uint8Array.from(atob(png), (c) => c.charCodeAt(0))], { type: "image/png" }), "held.png");
      const calls = [["/projects", project], ["/pages", { method: "POST", body: form }], ["/config", providers], ["/llm/current", target]];
      const statuses = [];
      for (const [path, init] of calls) statuses.push((await fetch(`/api/v1${path}`, init)).status);
      return statuses;
    }, [
      solidPng(600, 900, [230, 220, 200]).toString("base64"),
      json("POST", { name: "Held translation" }),
      json("PATCH", { providers: [{ id: "openai-compatible", baseUrl: providerUrl }] }),
      json("PUT", { target: { kind: "provider", providerId: "openai-compatible", modelId: "e2e-model" } }),
    ]);
    if (statuses.some((status) => status >= 300)) throw new Error(`the setup answered ${statuses.join(", ")}`);
    await page.goto(`${velumi.url}?lng=en-US`);
    await waitThumbnailsLoaded(1);
    await page.locator(".thumb").first().click();
    await page.locator(".canvas-page img").first().waitFor();
    await page.keyboard.press("m");
    await dragOnCanvas([60, 60], [200, 160]);
    await page.getByText("Text Blocks (1)").waitFor();
    await dragOnCanvas([220, 320], [380, 420]);
    await page.getByText("Text Blocks (2)").waitFor();
    await page.keyboard.press("v");
    // Both blocks carry source text: the translation asks only for those that do.
    const ids = textNodesOf(firstPage(await waitScene((s) => textNodesOf(firstPage(s)).length === 2, "two text nodes"))).map((n) => n.id);
    const card = (id) => page.locator(`.block-card[data-node="${id}"]`);
    for (const [id, source] of [[ids[0], "一つ目"], [ids[1], "二つ目"]]) {
      await card(id).locator(".block-trigger").click();
      await card(id).getByLabel("OCR text").fill(source);
      await waitScene((s) => firstPage(s).nodes[id].kind.text.text === source, `the source text of ${id}`);
    }
    await waitEditRendered();
    let release;
    provider.hold = new Promise((resolve) => (release = resolve));
    const asked = provider.completions;
    try {
      const started = page.waitForResponse((r) => r.url().endsWith("/api/v1/pipelines") && r.request().method() === "POST");
      await page.locator(".proc-toolbar").getByRole("button", { name: "Generate", exact: true }).click();
      const id = (await (await started).json()).operationId;
      await until(() => provider.completions > asked, () => "no completion asked for");
      // Typed while the provider holds the reply: the job has read the page before it.
      const mine = "My own line for block two";
      const field = card(ids[1]).getByLabel("Translation");
      await field.fill(mine);
      await waitScene((s) => firstPage(s).nodes[ids[1]].kind.text.translation === mine, "the typed line");
      release();
      const status = await endedStatus(id);
      if (status !== "completed") throw new Error(`the translation ended ${status}`);
      const notice = page.getByRole("status").filter({ hasText: "Your edits were kept" });
      await notice.getByText("1 block was edited while the job ran and was left as edited", { exact: true }).waitFor();
      const scene = await waitScene((s) => firstPage(s).nodes[ids[0]].kind.text.translation === "Line 1 from the provider", "block one translated");
      if (firstPage(scene).nodes[ids[1]].kind.text.translation !== mine)
        throw new Error(`block two holds ${firstPage(scene).nodes[ids[1]].kind.text.translation}`);
      if ((await field.inputValue()) !== mine) throw new Error(`the field shows ${await field.inputValue()}`);
      await shot("49-edits-kept");
      await notice.getByRole("button", { name: "Dismiss" }).click();
      await notice.waitFor({ state: "detached" });
    } finally {
      release();
      provider.hold = null;
    }
    await waitEditRendered();
  });

  await step("a hub that cannot be reached: Detect names the model and says to check the connection, not the HTTP library's reason", async () => {
    hub.hangUp = true;
    try {
      await page.locator(".proc-toolbar").getByRole("button", { name: "Detect", exact: true }).click();
      const said = await shownError();
      const unreachable =
        /^The model \S+ \([^)]+\) could not be downloaded: the model hub could not be reached\. Check the connection, then try again\. The page's processing stopped there: its later steps did not run\.$/;
      if (!said.split("\n").every((line) => unreachable.test(line)) || /HF metadata|failed to|curl|Empty reply/i.test(said))
        throw new Error(`Detect shows ${said}`);
      await shot("50-hub-unreachable");
      await dismissErrors();
      await waitJobsIdle();
    } finally {
      hub.hangUp = false;
      await page.evaluate(() => fetch("/api/v1/llm/current", { method: "DELETE" }));
    }
  });

  await step("the navigator of 100 pages renders only the rows in view", async () => {
    await page.evaluate(async (png) => {
      await fetch("/api/v1/projects", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ name: "Hundred" }),
      });
      const bytes = Uint8Array.from(atob(png), (c) => c.charCodeAt(0));
      const form = new FormData();
      for (let i = 0; i < 100; i++) form.append("file", new Blob([bytes], { type: "image/png" }), `p${i}.png`);
      await fetch("/api/v1/pages", { method: "POST", body: form });
    }, solidPng(60, 90, [120, 160, 200]).toString("base64"));
    await page.goto(`${velumi.url}?lng=en-US`);
    await page.getByText("100 pages").waitFor();
    const rows = await page.locator(".thumb").count();
    if (rows === 0 || rows > 12) throw new Error(`${rows} thumbnails in the page`);
    await page.locator(".navigator-list").evaluate((list) => (list.scrollTop = list.scrollHeight));
    await page.locator(".thumb-number", { hasText: /^100$/ }).waitFor();
    const after = await page.locator(".thumb").count();
    if (after > 12) throw new Error(`${after} thumbnails after scrolling`);
    await page.locator(".thumb").last().click();
    await page.getByText("#100").waitFor();
    await shot("24-navigator-hundred");
    // Tab goes from thumbnail to thumbnail, drawing the rows it reaches.
    // The list redraws on its scroll event: wait for the first row before focusing it.
    await page.locator(".navigator-list").evaluate((list) => (list.scrollTop = 0));
    await page.locator('.thumb[aria-label="1"]').waitFor();
    await page.locator('.thumb[aria-label="1"]').focus();
    for (let n = 2; n <= 8; n++) {
      await page.keyboard.press("Tab");
      const on = await page.evaluate(() => document.activeElement?.closest(".thumb")?.getAttribute("aria-label") ?? "none");
      if (on !== String(n) || !(await page.evaluate(() => document.activeElement?.classList.contains("thumb"))))
        throw new Error(`Tab ${n - 1} went to ${await focused()}`);
    }
    await shot("45-navigator-tab");
  });


  await step("update prompt in a desktop shell: notes, download progress, failure and Retry", async () => {
    // A page of its own, in a desktop shell whose updater offers 0.2.0.
    const shellPage = await browser.context.newPage();
    await shellPage.addInitScript(() => {
      const attempts = { count: 0 };
      window.__update = { opened: [], relaunched: 0, attempts, finish: null };
      window.velumiShell = {
        platform: "linux",
        openDialog: async () => null,
        saveDialog: async () => null,
        readDir: async () => [],
        readFile: async () => new Uint8Array(),
        writeFile: async () => undefined,
        mkdir: async () => undefined,
        openUrl: async (url) => void window.__update.opened.push(url),
        relaunch: async () => void window.__update.relaunched++,
        window: { close: async () => undefined, minimize: async () => undefined, toggleMaximize: async () => undefined, isMaximized: async () => false },
        updater: {
          check: async () => ({
            version: "0.2.0",
            body: "## What's new\n\n- [x] Faster pages\n- ~~Old export~~\n\n| Area | Change |\n|---|---|\n| OCR | 2x |\n\nSee [the notes](https://example.org/notes).",
          }),
          downloadAndInstall: async (_update, onEvent) => {
            attempts.count++;
            onEvent({ event: "Started", contentLength: 3 * 1048576 });
            onEvent({ event: "Progress", chunkLength: 1536 * 1024 });
            await new Promise((resolve) => (window.__update.finish = resolve));
            if (attempts.count === 1) throw new Error("the package signature does not match");
          },
        },
      };
    });
    await shellPage.goto(velumi.url);
    const prompt = shellPage.getByRole("dialog");
    await prompt.getByText("Update available").waitFor();
    await prompt.getByText("is ready to install").waitFor();
    await prompt.locator("strong", { hasText: "0.2.0" }).waitFor();
    await prompt.locator("table td", { hasText: "OCR" }).waitFor();
    await prompt.locator('input[type="checkbox"]').waitFor();
    await prompt.locator("del", { hasText: "Old export" }).waitFor();
    await prompt.getByRole("link", { name: "the notes" }).click();
    if ((await shellPage.evaluate(() => window.__update.opened)).join() !== "https://example.org/notes")
      throw new Error("the release-notes link did not go through the opener");
    await shellPage.screenshot({ path: join(out, "25-update-prompt.png"), animations: "disabled" });
    await prompt.getByRole("button", { name: "Update" }).click();
    await shellPage.getByText("Downloading update…").waitFor();
    await shellPage.getByText("1.5 MB / 3.0 MB · 50%").waitFor();
    await shellPage.screenshot({ path: join(out, "26-update-downloading.png"), animations: "disabled" });
    await shellPage.evaluate(() => window.__update.finish());
    await shellPage.getByText("Update failed").waitFor();
    await shellPage.getByText("the package signature does not match").waitFor();
    await shellPage.screenshot({ path: join(out, "27-update-failed.png"), animations: "disabled" });
    await shellPage.getByRole("button", { name: "Retry" }).click();
    await shellPage.getByText("Downloading update…").waitFor();
    await shellPage.evaluate(() => window.__update.finish());
    await shellPage.getByText("Downloading update…").waitFor({ state: "detached" });
    const done = await shellPage.evaluate(() => ({ relaunched: window.__update.relaunched, attempts: window.__update.attempts.count }));
    if (done.relaunched !== 1 || done.attempts !== 2) throw new Error(`after Retry: ${JSON.stringify(done)}`);
    await shellPage.close();
  });

  await step("Chinese interface text renders with the embedded faces where the system has no CJK font", async () => {
    // A fontconfig that hides every font covering Chinese or Japanese.
    const fontconfig = mkdtempSync(join(tmpdir(), "velumi-ui-fontconfig-"));
    writeFileSync(
      join(fontconfig, "fonts.conf"),
      `<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <include ignore_missing="yes">/etc/fonts/fonts.conf</include>
  <selectfont><rejectfont>
    <pattern><patelt name="lang"><string>zh</string></patelt></pattern>
    <pattern><patelt name="lang"><string>ja</string></patelt></pattern>
  </rejectfont></selectfont>
  <cachedir>${join(fontconfig, "cache")}</cachedir>
</fontconfig>
`,
    );
    const bare = await startChromium(args.chromium, { env: { ...process.env, FONTCONFIG_FILE: join(fontconfig, "fonts.conf") } });
    try {
      const zhPage = await bare.context.newPage();
      await zhPage.goto(`${velumi.url}?lng=zh-CN`);
      // An element whose own text is Chinese, once the interface has drawn it.
      await zhPage.waitForFunction(() => {
        const own = (element) =>
          [...element.childNodes].some((node) => node.nodeType === 3 && /[\u4e00-\u9fff]/.test(node.textContent));
        const found = [...document.querySelectorAll("body *")].find(own);
        if (found) found.setAttribute("data-cjk-probe", "");
        return Boolean(found);
      });
      await zhPage.evaluate(() => document.fonts.ready);
      const probeText = await zhPage.locator("[data-cjk-probe]").first().evaluate((element) => element.textContent);
      const cdp = await bare.context.newCDPSession(zhPage);
      await cdp.send("DOM.enable");
      await cdp.send("CSS.enable");
      const { root } = await cdp.send("DOM.getDocument", { depth: -1 });
      const { nodeId } = await cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector: "[data-cjk-probe]" });
      const { fonts } = await cdp.send("CSS.getPlatformFontsForNode", { nodeId });
      const used = fonts.filter((font) => font.glyphCount > 0);
      const describe = JSON.stringify(used);
      // The face "Noto Sans SC" is cut from Noto Sans CJK SC, whose own name the browser reports.
      if (!used.some((font) => font.isCustomFont && font.postScriptName === "NotoSansCJKsc-Regular"))
        throw new Error(`"${probeText}" is not drawn with the embedded Noto Sans SC: ${describe}`);
      if (used.some((font) => !font.isCustomFont))
        throw new Error(`"${probeText}" falls back to a system font: ${describe}`);
      await zhPage.screenshot({ path: join(out, "28-chinese-embedded-fonts.png"), animations: "disabled" });
      await zhPage.close();
    } finally {
      await bare.stop();
      rmSync(fontconfig, { recursive: true, force: true });
    }
  });

  // A page's own record of the errors it let go uncaught: its listeners run
  // after the interface's, so once one is recorded the interface has seen it.
  const recordUncaught = () => {
    window.__uncaught = [];
    addEventListener("error", (event) => window.__uncaught.push(event.error?.message ?? event.message));
    addEventListener("unhandledrejection", (event) => window.__uncaught.push(event.reason?.message ?? String(event.reason)));
  };
  const letGo = (target, kind, message) =>
    target.evaluate(
      ([kind, message]) => {
        if (kind === "rejection") void Promise.reject(new Error(message));
        else setTimeout(() => { throw new Error(message); });
      },
      [kind, message],
    );
  const uncaughtSoFar = (target, count) => target.waitForFunction((n) => window.__uncaught.length >= n, count);

  await step("a build without a crash-report endpoint sends the page's errors nowhere, and tries nothing", async () => {
    const quiet = await browser.context.newPage();
    const outside = [];
    quiet.on("request", (request) => {
      if (!request.url().startsWith(velumi.url)) outside.push(`${request.method()} ${request.url()}`);
    });
    await quiet.addInitScript(recordUncaught);
    await quiet.goto(velumi.url);
    await quiet.getByText("100 pages").waitFor();
    const endpoint = await quiet.evaluate(() => document.querySelector('meta[name="velumi-crash-endpoint"]')?.getAttribute("content"));
    if (endpoint !== "") throw new Error(`the build names a crash-report endpoint: ${endpoint}`);
    await letGo(quiet, "error", "e2e uncaught error");
    await letGo(quiet, "rejection", "e2e unhandled rejection");
    await uncaughtSoFar(quiet, 2);
    // Asked for after both: a report would have been asked for before it.
    await quiet.evaluate(() => fetch("/api/v1/meta").then((r) => r.text()));
    if (outside.length) throw new Error(`requests left the page:\n${outside.join("\n")}`);
    await quiet.close();
  });

  await step("with an endpoint, a column's uncaught error and the page's stray errors reach it, masked and sampled", async () => {
    // A stand-in collector on loopback; the page posts to it from another
    // origin, so it answers the preflight as a collector must.
    const reports = [];
    const cors = {
      "Access-Control-Allow-Origin": "*",
      "Access-Control-Allow-Methods": "POST",
      "Access-Control-Allow-Headers": "content-type, x-velumi-key",
    };
    const collector = createServer((req, res) => {
      if (req.method === "OPTIONS") {
        res.writeHead(204, cors);
        return res.end();
      }
      let body = "";
      req.on("data", (chunk) => (body += chunk));
      req.on("end", () => {
        reports.push({ method: req.method, path: req.url, key: req.headers["x-velumi-key"], body: JSON.parse(body) });
        res.writeHead(200, { ...cors, "Content-Type": "application/json" });
        res.end("{}");
      });
    });
    await new Promise((resolve) => collector.listen(0, "127.0.0.1", resolve));
    const collectorOrigin = `http://127.0.0.1:${collector.address().port}`;
    const key = "0123456789abcdef0123456789abcdef";
    const endpoint = `http://${key}@127.0.0.1:${collector.address().port}/42`;
    const reporting = await browser.context.newPage();
    try {
      const asked = [];
      reporting.on("request", (request) => {
        if (request.url().startsWith(collectorOrigin)) asked.push(request.method());
      });
      // The page as a build naming this collector would serve it: its
      // endpoint tag rewritten as it is parsed, before the scripts run. (A
      // document fulfilled by the test would lose its loopback address, and
      // with it the right to reach the collector.)
      await reporting.addInitScript((named) => {
        new MutationObserver((_changes, observer) => {
          const tag = document.querySelector('meta[name="velumi-crash-endpoint"]');
          if (!tag) return;
          tag.setAttribute("content", named);
          observer.disconnect();
        }).observe(document, { childList: true, subtree: true });
      }, endpoint);
      // A scene with a page that is none: the navigator column cannot draw it.
      await reporting.route("**/api/v1/scene.json", async (route) => {
        const response = await route.fetch();
        const state = await response.json();
        if (state.scene) state.scene.pages["e2e-broken-page"] = null;
        await route.fulfill({ response, json: state });
      });
      // The sample draw, set by the test: below 0.1 an event is sent.
      await reporting.addInitScript(() => {
        window.__draw = 0.05;
        Math.random = () => window.__draw;
      });
      await reporting.addInitScript(recordUncaught);
      await reporting.goto(velumi.url);
      await reporting.getByText("Something went wrong.").first().waitFor();
      await reporting.screenshot({ path: join(out, "47-column-error.png"), animations: "disabled" });
      await reporting.evaluate(() => (window.__draw = 0.5));
      await letGo(reporting, "rejection", "e2e not sampled");
      await uncaughtSoFar(reporting, 1);
      await reporting.evaluate(() => (window.__draw = 0.05));
      await letGo(reporting, "rejection", "e2e rejection reading /home/ana/secret.vlm with sk-e2e-0123456789abcdef");
      await letGo(reporting, "error", "e2e window error from 10.1.2.3");
      await uncaughtSoFar(reporting, 3);
      // Every report the page makes is asked for by now (a capture posts at
      // once). The collector's socket and the browser's account of the
      // request travel apart: both are awaited. A request the page asks
      // for next is told after the posts, so a fourth would be counted.
      const posts = () => asked.filter((method) => method === "POST").length;
      await until(() => reports.length >= 3 && posts() >= 3, () => `reports: ${reports.length}, posts asked: ${posts()}`);
      const after = reporting.waitForRequest((request) => request.url().endsWith("/api/v1/meta"));
      await reporting.evaluate(() => fetch("/api/v1/meta").then((r) => r.text()));
      await after;
      if (reports.length !== 3 || posts() !== 3)
        throw new Error(`reports: ${JSON.stringify(reports.map((r) => r.body.target + " " + r.body.message))}, posts asked: ${posts()}`);
      const byTarget = Object.fromEntries(reports.map((report) => [report.body.target, report]));
      for (const report of reports) {
        if (report.path !== "/api/42/events" || report.key !== key) throw new Error(`posted to ${report.path} with ${report.key}`);
        if (report.body.release !== "velumi@0.61.2" || report.body.level !== "error" || !Array.isArray(report.body.breadcrumbs))
          throw new Error(`report: ${JSON.stringify(report.body)}`);
      }
      const column = byTarget["velumi_ui::column"]?.body;
      if (!column || column.fields.column !== "navigator" || !column.fields.stack) throw new Error(`column report: ${JSON.stringify(column)}`);
      const rejection = byTarget["velumi_ui::promise"]?.body;
      if (rejection?.message !== "e2e rejection reading <path> with [REDACTED]") throw new Error(`rejection report: ${JSON.stringify(rejection)}`);
      const uncaught = byTarget["velumi_ui::window"]?.body;
      if (uncaught?.message !== "e2e window error from <address>") throw new Error(`window report: ${JSON.stringify(uncaught)}`);
      const everything = JSON.stringify(reports);
      for (const leak of ["/home/ana", "sk-e2e", "10.1.2.3", "127.0.0.1"])
        if (everything.includes(leak)) throw new Error(`a report carries ${leak}`);
    } finally {
      await reporting.close();
      collector.closeAllConnections();
      collector.close();
    }
  });

  await step("a drop past the shell's limit imports what it took and says how many it left out", async () => {
    // A page in a desktop shell whose drop of 4,096 files and more the test makes.
    const dropPage = await browser.context.newPage();
    await dropPage.addInitScript(() => {
      window.__drop = null;
      const nothing = async () => undefined;
      window.velumiShell = {
        platform: "linux",
        onDragDrop: (listener) => {
          window.__drop = listener;
          return () => (window.__drop = null);
        },
        openDialog: async () => null,
        saveDialog: async () => null,
        readDir: async () => [],
        readFile: async () => new Uint8Array(),
        writeFile: nothing,
        mkdir: nothing,
        openUrl: nothing,
        relaunch: nothing,
        window: { close: nothing, minimize: nothing, toggleMaximize: nothing, isMaximized: async () => false },
      };
    });
    await dropPage.goto(velumi.url);
    await dropPage.getByText("100 pages").waitFor();
    await dropPage.waitForFunction(() => window.__drop !== null);
    await dropPage.evaluate(
      (paths) => window.__drop({ type: "drop", paths, leftOut: 4903, position: { x: 300, y: 200 } }),
      [pageA, pageB],
    );
    await dropPage.getByRole("dialog").getByRole("button", { name: "Replace" }).click();
    await dropPage.getByText("2 pages").waitFor();
    await dropPage.getByText("Some dropped files were left out").waitFor();
    await dropPage.getByText("One drop takes at most 4096 files: 4903 more files were left out.", { exact: false }).waitFor();
    await dropPage.screenshot({ path: join(out, "48-drop-left-out.png"), animations: "disabled" });
    await dropPage.close();
  });

  await step("no script errors in the console", async () => {
    // The refused font fetch is logged on purpose ("Failed to fetch font:").
    const unexpected = consoleErrors.filter((text) => !/Failed to load resource|404|503|^Failed to fetch font:/.test(text));
    if (unexpected.length) throw new Error(unexpected.join("\n"));
    if (codexRouteMisses.length) throw new Error(`account routes not found:\n${codexRouteMisses.join("\n")}`);
  });
} catch {
  // reported by its step
} finally {
  await browser.stop();
  await velumi.stop();
  stopHub();
  providerServer.closeAllConnections();
  providerServer.close();
  rmSync(files, { recursive: true, force: true });
}
console.log(`screenshots: ${out}`);
console.log(`ui-browser: ${counts.passed} passed, ${counts.failed} failed`);
process.exit(counts.failed === 0 && counts.passed > 0 ? 0 : 1);
