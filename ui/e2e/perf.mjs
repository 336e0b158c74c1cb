// Performance probe of the interface (not a test; run by hand):
//   node e2e/perf.mjs --velumi ../build/shell/velumi
// Prints the packed size of the embedded set against the UI build, the
// first paint and the welcome screen, the workspace of a 50-page project,
// and the scene re-read after one edit, each the median of five runs.
import { readdirSync, statSync } from "node:fs";
import { join, resolve } from "node:path";
import { parseArgs, startChromium, startVelumi } from "./harness.mjs";
import { solidPng } from "./png.mjs";

const args = parseArgs(process.argv.slice(2));
const build = resolve(args.velumi, "../..");
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

function folderBytes(folder) {
  return readdirSync(folder).reduce((sum, name) => {
    const path = join(folder, name);
    const stat = statSync(path);
    return sum + (stat.isDirectory() ? folderBytes(path) : stat.size);
  }, 0);
}

const packed = statSync(join(build, "ui/ui_assets.bin")).size;
const unpacked = folderBytes(join(build, "ui/dist"));
console.log(`embedded set: ${packed} bytes packed, ${unpacked} unpacked (${((packed / unpacked) * 100).toFixed(1)} %)`);

const velumi = await startVelumi(args.velumi);
const api = `${velumi.url}api/v1`;
const post = (path, body, type = "application/json") =>
  fetch(`${api}${path}`, { method: "POST", headers: { "Content-Type": type }, body });

// A 50-page project, then back to the welcome screen.
await post("/projects", JSON.stringify({ name: "Fifty" }));
const form = new FormData();
for (let i = 0; i < 50; i++) {
  form.append("file", new Blob([solidPng(800, 1200, [40 + i * 4, 120, 200 - i * 3])], { type: "image/png" }), `p${i}.png`);
}
form.append("replace", "true");
await fetch(`${api}/pages`, { method: "POST", body: form });
await fetch(`${api}/projects/current`, { method: "DELETE" });

const browser = await startChromium(args.chromium);
const paint = [];
const welcome = [];
const workspace = [];
const reread = [];
try {
  for (let run = 0; run < 5; run++) {
    const page = await browser.context.newPage();
    await page.goto(velumi.url);
    await page.locator(".project-name").first().waitFor();
    const timing = await page.evaluate(() => ({
      fcp: performance.getEntriesByName("first-contentful-paint")[0]?.startTime ?? NaN,
      now: performance.now(),
    }));
    paint.push(timing.fcp);
    welcome.push(timing.now);

    await page.evaluate(() => performance.mark("open"));
    await page.locator(".project-name").first().click();
    await page.waitForFunction(() => {
      const images = [...document.querySelectorAll(".thumb img")];
      const visible = images.filter((img) => img.getBoundingClientRect().top < window.innerHeight);
      return images.length === 50 && visible.length > 0 && visible.every((img) => img.complete && img.naturalWidth > 0);
    });
    workspace.push(await page.evaluate(() => performance.now() - performance.getEntriesByName("open")[0].startTime));

    // One edit through the history, then the scene read the interface does after it.
    reread.push(
      await page.evaluate(async () => {
        const started = performance.now();
        await fetch("/api/v1/history/apply", {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify({ updateProjectMeta: { patch: { name: `Fifty ${started}` } } }),
        });
        const reply = await fetch("/api/v1/scene.json");
        await reply.json();
        return performance.now() - started;
      }),
    );
    await fetch(`${api}/projects/current`, { method: "DELETE" });
    await page.close();
  }
} finally {
  await browser.stop();
  await velumi.stop();
}
const ms = (values) => `${median(values).toFixed(0)} ms (runs: ${values.map((v) => v.toFixed(0)).join(", ")})`;
console.log(`first contentful paint: ${ms(paint)}`);
console.log(`welcome screen with its project list: ${ms(welcome)}`);
console.log(`workspace of a 50-page project, visible thumbnails loaded: ${ms(workspace)}`);
console.log(`one edit and the scene re-read, 50 pages: ${ms(reread)}`);
