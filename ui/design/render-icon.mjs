// Renders design/icon.svg to the two PNG icons of public/ with Chromium.
// Run by hand after changing the icon: node design/render-icon.mjs
import { chromium } from "playwright-core";
import { readFileSync } from "node:fs";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const svg = readFileSync(new URL("./icon.svg", import.meta.url), "utf8");
const context = await chromium.launchPersistentContext(mkdtempSync(join(tmpdir(), "velumi-icon-")), {
  executablePath: "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run"],
});
const page = await context.newPage();
for (const [name, size] of [["icon.png", 128], ["icon-large.png", 512]]) {
  await page.setViewportSize({ width: size, height: size });
  await page.setContent(`<body style="margin:0;background:transparent">${svg.replace('width="512" height="512"', `width="${size}" height="${size}"`)}</body>`);
  await page.screenshot({ path: new URL(`../public/${name}`, import.meta.url).pathname, omitBackground: true });
}
await context.close();
