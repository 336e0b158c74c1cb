// Starts `velumi --headless` on a data root of its own and Debian's Chromium
// against it, for the browser tests and the performance probe.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

export function parseArgs(argv) {
  const args = { velumi: "../build/shell/velumi", chromium: "/usr/bin/chromium", out: "../build/ui-screens" };
  for (let i = 0; i < argv.length; i += 2) args[argv[i].replace(/^--/, "")] = argv[i + 1];
  return args;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export async function startVelumi(binary, env = {}) {
  const dataRoot = mkdtempSync(join(tmpdir(), "velumi-ui-test-"));
  const port = await freePort();
  const child = spawn(binary, ["--headless", "--port", String(port)], {
    env: { ...process.env, ...env, VELUMI_DATA_ROOT: dataRoot },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`velumi did not start:\n${output}`)), 20_000);
    const onData = (chunk) => {
      output += chunk;
      const match = /headless: open (http:\/\/127\.0\.0\.1:\d+\/)/.exec(output);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    };
    child.stdout.on("data", onData);
    child.stderr.on("data", onData);
    child.once("exit", (code) => reject(new Error(`velumi exited with ${code}:\n${output}`)));
  });
  const url = await ready;
  return {
    url,
    dataRoot,
    async stop() {
      child.kill("SIGINT");
      await new Promise((resolve) => {
        const timer = setTimeout(() => {
          child.kill("SIGKILL");
          resolve();
        }, 5_000);
        child.once("exit", () => {
          clearTimeout(timer);
          resolve();
        });
      });
      rmSync(dataRoot, { recursive: true, force: true });
    },
  };
}

export async function startChromium(executablePath, options = {}) {
  const profile = mkdtempSync(join(tmpdir(), "velumi-ui-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    viewport: { width: 1280, height: 800 },
    locale: "en-US",
    acceptDownloads: true,
    ...options,
  });
  // The File System Access pickers have no headless answer: the interface's
  // file library then uses <input type=file> and downloads, which the test drives.
  await context.addInitScript(() => {
    delete window.showOpenFilePicker;
    delete window.showSaveFilePicker;
    delete window.showDirectoryPicker;
  });
  return {
    context,
    async stop() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
