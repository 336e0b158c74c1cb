/// <reference types="vitest/config" />
import react from "@vitejs/plugin-react";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { defineConfig, type Plugin } from "vite";
import { ENDPOINT_META, RELEASE_META } from "./src/crash/buildSettingNames";
import { parseReportEndpoint } from "./src/crash/reportEndpoint";

// The interface texts are built into the scripts; the same tables are also
// carried as "/locales/<tag>/translation.json".
function localeFiles(): Plugin {
  const folder = new URL("./src/locales/", import.meta.url);
  return {
    name: "velumi-locale-files",
    apply: "build",
    generateBundle() {
      for (const name of readdirSync(folder).filter((file) => file.endsWith(".json"))) {
        this.emitFile({
          type: "asset",
          fileName: `locales/${name.replace(/\.json$/, "")}/translation.json`,
          source: readFileSync(new URL(name, folder)),
        });
      }
    },
  };
}

// The interface's typefaces: WOFF2 subsets by Unicode range that the build
// makes from Debian's fonts (ui/cmake/make_font_subsets.py) into the folder
// $VELUMI_UI_FONTS, served under "/fonts/" with their @font-face sheet
// linked from the page. Without the folder (`npm run dev`) the page falls
// back to the system's fonts.
function uiFonts(): Plugin {
  const folder = process.env.VELUMI_UI_FONTS;
  return {
    name: "velumi-ui-fonts",
    apply: "build",
    generateBundle() {
      if (!folder) return;
      for (const name of readdirSync(folder).filter((file) => file.endsWith(".woff2") || file === "faces.css")) {
        this.emitFile({ type: "asset", fileName: `fonts/${name}`, source: readFileSync(join(folder, name)) });
      }
    },
    transformIndexHtml: {
      order: "post",
      handler() {
        if (!folder) return [];
        return [
          // Latin text, on every screen, comes from the first Inter subset.
          {
            tag: "link",
            attrs: { rel: "preload", href: "/fonts/inter-0.woff2", as: "font", type: "font/woff2", crossorigin: "" },
            injectTo: "head",
          },
          { tag: "link", attrs: { rel: "stylesheet", href: "/fonts/faces.css" }, injectTo: "head" },
        ];
      },
    },
  };
}

// What the build fixes for the page, as <meta> tags its scripts read: the
// crash-report collector (VELUMI_CRASH_ENDPOINT, the executable's own
// setting; empty: reports stay in the page) and the release the reports
// name. An endpoint that does not parse fails the build.
function buildSettings(): Plugin {
  const endpoint = process.env.VELUMI_CRASH_ENDPOINT ?? "";
  const release = `velumi@${process.env.VELUMI_VERSION || "dev"}`;
  return {
    name: "velumi-build-settings",
    buildStart() {
      const parsed = endpoint ? parseReportEndpoint(endpoint) : null;
      if (parsed && "invalid" in parsed) this.error(`the crash-report endpoint VELUMI_CRASH_ENDPOINT is invalid: ${parsed.invalid}`);
    },
    transformIndexHtml() {
      return [
        { tag: "meta", attrs: { name: ENDPOINT_META, content: endpoint }, injectTo: "head-prepend" },
        { tag: "meta", attrs: { name: RELEASE_META, content: release }, injectTo: "head-prepend" },
      ];
    },
  };
}

export default defineConfig({
  plugins: [react(), localeFiles(), uiFonts(), buildSettings()],
  base: "/",
  // `npm run dev`: the API of a Velumi started on its default port.
  server: { proxy: { "/api": { target: process.env.VELUMI_API ?? "http://127.0.0.1:4000", changeOrigin: false } } },
  build: {
    target: "es2022",
    // The files are packed into the executable; no map files.
    sourcemap: false,
    chunkSizeWarningLimit: 1500,
    assetsInlineLimit: 0,
  },
  test: {
    include: ["src/**/*.test.ts"],
    environment: "node",
    // Guards against a hung test only: waits for state last up to a minute
    // (src/test/untilState.ts), and a loaded machine can be slow to get there.
    testTimeout: 120_000,
    hookTimeout: 120_000,
    reporters: ["default", "./src/test/countReporter.ts"],
  },
});
