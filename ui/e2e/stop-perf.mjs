// Timing probe of Stop (not a test; run by hand, beside whatever load the
// machine should be judged under):
//   node e2e/stop-perf.mjs --velumi ../build/shell/velumi --synthetic-lama ../build/ml/velumi-synthetic-lama
// Prints, each the median of five runs (and the runs): a read of /meta while
// a repair stroke waits on a model download the hub holds; the stroke's
// Stop until its card says Stopped; and the Stop of a long LaMa inpaint
// until its card says Stopped.
import { execFileSync } from "node:child_process";
import { parseArgs, startChromium, startVelumi } from "./harness.mjs";
import { startModelHub } from "./hub.mjs";
import { maskPng, solidPng } from "./png.mjs";

const args = parseArgs(process.argv.slice(2));
const runs = 5;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const ms = (values) => `${median(values).toFixed(0)} ms (runs: ${values.map((v) => v.toFixed(0)).join(", ")})`;

const { hub, url: hubUrl, stop: stopHub } = await startModelHub();
const velumi = await startVelumi(args.velumi, { HF_ENDPOINT: hubUrl, VELUMI_FONT_FILES_ENDPOINT: hubUrl });
const api = `${velumi.url}api/v1`;
// A kept-alive connection the server has closed meanwhile fails before the
// request is read: it is sent again on a new one.
async function send(path, init) {
  try {
    return await fetch(`${api}${path}`, init);
  } catch (error) {
    if (error.cause?.code !== "UND_ERR_SOCKET") throw error;
    return fetch(`${api}${path}`, init);
  }
}
const json = (method, body) => ({ method, headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
const call = async (path, init) => (await send(path, init)).json().catch(() => null);

// A new open project of one 600 × 900 page with `masks` ({role: box}); its page id.
async function project(name, masks) {
  await call("/projects", json("POST", { name }));
  const form = new FormData();
  form.append("file", new Blob([solidPng(600, 900, [200, 200, 200])], { type: "image/png" }), "p.png");
  await send("/pages", { method: "POST", body: form });
  const id = Object.keys((await call("/scene.json")).scene.pages)[0];
  for (const [role, box] of Object.entries(masks))
    await send(`/pages/${id}/masks/${role}`, { method: "PUT", body: maskPng(600, 900, box) });
  return id;
}

// Clicks the card's Stop and gives the time until the card says Stopped, in page time.
async function stopTime(page, card) {
  await page.evaluate(() => {
    window.__stoppedAt = null;
    new MutationObserver((_, observer) => {
      if (document.querySelector('.op-card[data-status="cancelled"]')) {
        window.__stoppedAt = performance.now();
        observer.disconnect();
      }
    }).observe(document.body, { subtree: true, childList: true, attributes: true });
  });
  const pressedAt = await card.getByRole("button", { name: "Stop" }).evaluate((button) => {
    button.click();
    return performance.now();
  });
  await page.locator('.op-card[data-status="cancelled"]').getByText("Stopped", { exact: true }).waitFor();
  return (await page.evaluate(() => window.__stoppedAt)) - pressedAt;
}

const browser = await startChromium(args.chromium);
const reads = [];
const strokeStops = [];
const inpaintStops = [];
try {
  const page = await browser.context.newPage();
  page.setDefaultTimeout(120_000);
  // Strokes whose inpainter's model the hub holds half-sent.
  await call("/config", json("PATCH", { pipeline: { inpainter: "aot-inpainting" } }));
  hub.armed = true;
  for (let run = 0; run < runs; run++) {
    const id = await project(`Stroke ${run}`, { bubble: [0, 0, 0, 0] });
    await page.goto(velumi.url);
    await page.locator(`.thumb[data-page="${id}"]`).click();
    await page.keyboard.press("r");
    const box = await page.locator(".canvas-page").boundingBox();
    await page.mouse.move(box.x + 150, box.y + 150);
    await page.mouse.down();
    await page.mouse.move(box.x + 190, box.y + 180, { steps: 4 });
    await page.mouse.up();
    const card = page.locator('.op-card[data-status="running"]').filter({ hasText: "Repair brush" });
    await card.waitFor();
    // The server has the stroke: it waits on the download.
    const job = await card.getAttribute("data-job");
    // Polled from here: waitForFunction does not wait for an async predicate.
    while (
      !(await page.evaluate(async (id) => {
        const { operations } = await (await fetch("/api/v1/operations")).json();
        return operations.some((o) => o.id === id && o.status === "running");
      }, job))
    )
      await page.waitForTimeout(50);
    reads.push(
      await page.evaluate(async () => {
        const from = performance.now();
        await fetch("/api/v1/meta");
        return performance.now() - from;
      }),
    );
    strokeStops.push(await stopTime(page, card));
    await send("/projects/current", { method: "DELETE" });
  }
  hub.armed = false;
  if (hub.release && hub.release !== "done") hub.release();
  hub.release = "done";

  // A long inpaint: LaMa over nearly the whole page, at its published widths.
  if (args["synthetic-lama"]) {
    execFileSync(args["synthetic-lama"], [`${velumi.dataRoot}/models/huggingface`]);
    await call("/config", json("PATCH", { pipeline: { inpainter: "lama-manga" } }));
    for (let run = 0; run < runs; run++) {
      await project(`Inpaint ${run}`, { bubble: [0, 0, 0, 0], segment: [40, 40, 560, 860] });
      await page.goto(velumi.url);
      await page.locator(".thumb").first().click();
      await page.locator(".proc-toolbar").getByRole("button", { name: "Inpaint" }).click();
      const card = page.locator(".op-card").filter({ hasText: "Inpaint (Lama Manga)" });
      await card.waitFor();
      inpaintStops.push(await stopTime(page, card));
      await send("/projects/current", { method: "DELETE" });
    }
  }
} finally {
  await browser.stop();
  await velumi.stop();
  stopHub();
}
console.log(`a read of /meta while a stroke waits on a model download: ${ms(reads)}`);
console.log(`Stop of a stroke waiting on a model download, until its card says Stopped: ${ms(strokeStops)}`);
if (inpaintStops.length) console.log(`Stop of a long inpaint, until its card says Stopped: ${ms(inpaintStops)}`);
