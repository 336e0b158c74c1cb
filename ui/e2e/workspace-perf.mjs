// Workspace performance probe (not a test; run by hand):
//   node e2e/workspace-perf.mjs --velumi ../build/shell/velumi
// On 1600×2400 pages it prints the input latency of a box drag and of a
// brush stroke (pointer event to the next frame, and the Event Timing
// entries Chromium records for events slower than 16 ms), the time from an
// edit to the re-read scene shown, and the tab's memory after paging
// through 100 pages.
import { parseArgs, startChromium, startVelumi } from "./harness.mjs";
import { solidPng } from "./png.mjs";

const args = parseArgs(process.argv.slice(2));
const PAGES = Number(args.pages ?? 100);
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)] ?? NaN;
const pct = (values, p) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(values.length * p))] ?? NaN;

const velumi = await startVelumi(args.velumi);
const api = `${velumi.url}api/v1`;
await fetch(`${api}/projects`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ name: "Perf" }) });
for (let start = 0; start < PAGES; start += 10) {
  const form = new FormData();
  for (let i = start; i < Math.min(PAGES, start + 10); i++)
    form.append("file", new Blob([solidPng(1600, 2400, [40 + (i % 50) * 4, 120, 200 - (i % 50) * 3])], { type: "image/png" }), `p${i}.png`);
  await fetch(`${api}/pages`, { method: "POST", body: form });
}

const browser = await startChromium(args.chromium);
const page = await browser.context.newPage();
const cdp = await page.context().newCDPSession(page);
await cdp.send("Performance.enable");
try {
  await page.goto(velumi.url);
  await page.locator(".thumb").first().click();
  await page.locator(".canvas-page img").first().waitFor();
  // Thumbnails of a fresh project keep the server busy for a while.
  await page.waitForFunction(() => [...document.querySelectorAll(".thumb img")].every((img) => img.complete && img.naturalWidth > 0));
  await page.waitForTimeout(1000);

  // Each pointermove: the time from the event to the frame after it.
  await page.evaluate(() => {
    window.__latency = [];
    window.__slow = [];
    addEventListener("pointerup", (event) => (window.__up = event.timeStamp), true);
    addEventListener(
      "pointermove",
      (event) => {
        const at = event.timeStamp;
        requestAnimationFrame(() => setTimeout(() => window.__latency.push(performance.now() - at)));
      },
      true,
    );
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) if (entry.name.startsWith("pointer")) window.__slow.push([entry.name, entry.duration]);
    }).observe({ type: "event", durationThreshold: 16, buffered: false });
  });
  const box = await page.locator(".canvas-page").boundingBox();
  const drag = async (from, to, steps) => {
    await page.mouse.move(box.x + from[0], box.y + from[1]);
    await page.mouse.down();
    for (let i = 1; i <= steps; i++) {
      await page.mouse.move(box.x + from[0] + ((to[0] - from[0]) * i) / steps, box.y + from[1] + ((to[1] - from[1]) * i) / steps);
      await page.waitForTimeout(16);
    }
    await page.mouse.up();
  };
  const take = () => page.evaluate(() => {
    const out = { latency: window.__latency, slow: window.__slow };
    window.__latency = [];
    window.__slow = [];
    return out;
  });
  const report = (name, { latency, slow }) =>
    console.log(
      `${name}: ${latency.length} pointer moves, to next frame median ${median(latency).toFixed(1)} ms, p95 ${pct(latency, 0.95).toFixed(1)} ms; ` +
        `${slow.length} Event Timing entries over 16 ms${slow.length ? ` (slowest: ${[...slow].sort((a, b) => b[1] - a[1]).slice(0, 3).map(([n, d]) => `${n} ${d.toFixed(0)} ms`).join(", ")})` : ""}`,
    );

  // Box drag: draw a box, then move it.
  await page.keyboard.press("m");
  const edits = [];
  const parts = [];
  for (let i = 0; i < 5; i++) {
    const count = await page.locator(".text-box").count().catch(() => 0);
    await drag([40 + i * 60, 40 + i * 80], [90 + i * 60, 110 + i * 80], 4);
    // The edit, applied and re-read, shows as the card in the Text Blocks list.
    edits.push(
      (await page.evaluate(
        ([n]) =>
          new Promise((resolve) => {
            const check = () => {
              if (document.querySelectorAll(".block-card").length > n) resolve(performance.now() - window.__up);
              else requestAnimationFrame(check);
            };
            check();
          }),
        [count],
      )),
    );
    const started = await page.evaluate(() => window.__up);
    parts.push(
      await page.evaluate((from) => {
        const entries = performance.getEntriesByType("resource").filter((e) => e.startTime >= from);
        const of = (suffix) => entries.filter((e) => e.name.endsWith(suffix)).map((e) => `${e.duration.toFixed(0)}`);
        return `apply ${of("/history/apply").join("+")} ms, scene read ${of("/scene.json").join("+")} ms`;
      }, started),
    );
  }
  await take();
  await page.keyboard.press("v");
  const first = page.locator(".text-box").first();
  const b = await first.boundingBox();
  await drag([b.x - box.x + b.width / 2, b.y - box.y + b.height / 2], [b.x - box.x + 200, b.y - box.y + 250], 40);
  report("box drag (1600×2400 page)", await take());

  await page.keyboard.press("b");
  await drag([100, 300], [400, 500], 60);
  report("brush stroke (1600×2400 page)", await take());
  console.log(`edit to the re-read scene shown (pointer released → the new box's card listed): median ${median(edits).toFixed(0)} ms (runs: ${edits.map((v) => v.toFixed(0)).join(", ")})`);
  console.log(`  of which, per run: ${parts.join("; ")}`);

  // Paging: each page made current in turn, its image loaded.
  const metrics = async () => {
    await cdp.send("HeapProfiler.collectGarbage");
    const { metrics } = await cdp.send("Performance.getMetrics");
    const get = (name) => metrics.find((m) => m.name === name)?.value ?? NaN;
    return { heap: get("JSHeapUsedSize") / 1048576, nodes: get("Nodes") };
  };
  const before = await metrics();
  await page.keyboard.press("v");
  for (let i = 0; i < PAGES; i++) {
    const thumb = page.locator(".thumb-row").filter({ has: page.locator(".thumb-number", { hasText: new RegExp(`^${i + 1}$`) }) });
    await page.locator(".navigator-list").evaluate((list, index) => (list.scrollTop = index * 230), i);
    await thumb.locator(".thumb").click();
    await page.waitForFunction((n) => document.querySelector(".navigator-sub")?.textContent?.startsWith(`#${n}`), i + 1);
    await page.waitForFunction(() => [...document.querySelectorAll(".canvas-page img")].every((img) => img.complete));
  }
  const after = await metrics();
  console.log(
    `memory after paging through ${PAGES} pages: JS heap ${after.heap.toFixed(1)} MB (before ${before.heap.toFixed(1)} MB), DOM nodes ${after.nodes} (before ${before.nodes})`,
  );
} finally {
  await browser.stop();
  await velumi.stop();
}
