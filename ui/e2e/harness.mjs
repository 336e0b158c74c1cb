// Starts `velumi --headless` on a data root of its own and Debian's Chromium
// against it, for the browser tests and the performance probe.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

export function parseArgs(argv) {
  const args = {
    velumi: "../build/shell/velumi",
    chromium: "/usr/bin/chromium",
    out: "../build/ui-screens",
    "synthetic-lama": "../build/ml/velumi-synthetic-lama",
  };
  for (let i = 0; i < argv.length; i += 2) args[argv[i].replace(/^--/, "")] = argv[i + 1];
  return args;
}

// The environment of a machine without a desktop session: no session bus
// can be reached (and none started), so no keyring answers.
export const NO_SESSION_BUS = { DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/velumi-test-bus", DISPLAY: "" };

// The exit status of a run under a private keyring whose daemon did not
// start (CTest's skip code).
export const KEYRING_UNAVAILABLE = 77;

// Ends a browser test that finds this machine without what it needs: a skip
// (CTest's code 77) by hand on a partial machine; a failure with the reason
// under VELUMI_REQUIRE_TEST_ENVIRONMENT=1, which scripts/test.sh sets on a
// machine that scripts/setup.sh has set up, where such a skip would pass a
// test that did not run (the C++ tests do the same, base/tests/missing_environment.h).
export function exitForMissingEnvironment(test, reason) {
  const required = !["", "0"].includes(process.env.VELUMI_REQUIRE_TEST_ENVIRONMENT ?? "");
  if (required) {
    console.log(`${test}: failed, ${reason} (VELUMI_REQUIRE_TEST_ENVIRONMENT is set: scripts/setup.sh installs it)`);
    process.exit(1);
  }
  console.log(`${test}: skipped, ${reason}`);
  process.exit(KEYRING_UNAVAILABLE);
}

// With `privateKeyring`, Velumi runs in a D-Bus session of its own with a
// freshly unlocked GNOME Keyring in a temporary home, so that it can keep
// account tokens without touching the user's keyring.
// With `dataRoot`, Velumi starts on that folder (a restart keeps what the
// last run saved) and `stop` leaves it for the caller to remove.
export async function startVelumi(binary, env = {}, { privateKeyring = false, dataRoot: given = null } = {}) {
  const dataRoot = given ?? mkdtempSync(join(tmpdir(), "velumi-ui-test-"));
  // Port 0: the server binds a port the system picks and prints it, so no
  // other process can take it between a pick and the bind.
  const args = ["--headless", "--port", "0"];
  let command = binary;
  let childEnv = { ...process.env, ...env, VELUMI_DATA_ROOT: dataRoot };
  let home = null;
  if (privateKeyring) {
    home = mkdtempSync(join(tmpdir(), "velumi-ui-keyring-"));
    for (const dir of ["data", "config", "cache", "run"]) mkdirSync(join(home, dir), { mode: 0o700 });
    const { DBUS_SESSION_BUS_ADDRESS: _bus, ...rest } = childEnv;
    childEnv = {
      ...rest,
      HOME: home,
      XDG_DATA_HOME: join(home, "data"),
      XDG_CONFIG_HOME: join(home, "config"),
      XDG_CACHE_HOME: join(home, "cache"),
      XDG_RUNTIME_DIR: join(home, "run"),
    };
    const script =
      "printf velumi-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || " +
      `exit ${KEYRING_UNAVAILABLE}; exec "$0" "$@"`;
    command = "dbus-run-session";
    args.unshift("--", "sh", "-c", script, binary);
  }
  // Its own process group, so that stopping it also stops what it started.
  const child = spawn(command, args, { env: childEnv, stdio: ["ignore", "pipe", "pipe"], detached: privateKeyring });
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
    child.once("exit", (code) => {
      const error = new Error(`velumi exited with ${code}:\n${output}`);
      error.keyringUnavailable = privateKeyring && code === KEYRING_UNAVAILABLE;
      reject(error);
    });
  });
  const url = await ready;
  return {
    url,
    dataRoot,
    async stop() {
      const signal = (name) => {
        try {
          if (privateKeyring) process.kill(-child.pid, name);
          else child.kill(name);
        } catch {
          // already gone
        }
      };
      signal("SIGINT");
      await new Promise((resolve) => {
        const timer = setTimeout(() => {
          signal("SIGKILL");
          resolve();
        }, 5_000);
        child.once("exit", () => {
          clearTimeout(timer);
          resolve();
        });
      });
      if (!given) rmSync(dataRoot, { recursive: true, force: true });
      if (home) rmSync(home, { recursive: true, force: true });
    },
  };
}

// Named steps of a browser test: each prints "ok" or "FAIL" with its time;
// a failure saves failure.png and the last console lines, then ends the run.
// `page()` gives the page to capture; `counts` the tally for the summary.
export function stepRunner({ page, out, consoleMessages }) {
  const counts = { passed: 0, failed: 0 };
  async function step(name, body) {
    const started = Date.now();
    try {
      await body();
      counts.passed++;
      console.log(`ok   ${name} (${Date.now() - started} ms)`);
    } catch (error) {
      counts.failed++;
      console.log(`FAIL ${name}: ${error?.stack ?? error}`);
      await page()
        .screenshot({ path: join(out, "failure.png") })
        .catch(() => undefined);
      console.log(`console:\n${consoleMessages.slice(-20).join("\n")}`);
      throw error;
    }
  }
  return { step, counts };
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
