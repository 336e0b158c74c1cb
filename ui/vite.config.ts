/// <reference types="vitest/config" />
import react from "@vitejs/plugin-react";
import { readdirSync, readFileSync } from "node:fs";
import { defineConfig, type Plugin } from "vite";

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

export default defineConfig({
  plugins: [react(), localeFiles()],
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
    reporters: ["default", "./src/test/countReporter.ts"],
  },
});
