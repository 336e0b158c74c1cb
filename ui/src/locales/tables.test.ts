import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, test } from "vitest";
import { detectedLanguage, LANGUAGES, TABLES, tableKeys } from "./tables";

const en = new Set(tableKeys(TABLES["en-US"]));
const source = new URL("..", import.meta.url).pathname;

function sourceFiles(folder: string): string[] {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) return sourceFiles(path);
    return /\.(ts|tsx)$/.test(name) && !name.endsWith(".test.ts") ? [path] : [];
  });
}

// Every literal that looks like a key of one of the table's groups.
function keysUsedInCode(): Map<string, string> {
  const groups = Object.keys(TABLES["en-US"]).join("|");
  const literal = new RegExp(`["'\`]((?:${groups})\\.[A-Za-z0-9_.-]+)["'\`]`, "g");
  const used = new Map<string, string>();
  for (const file of sourceFiles(source)) {
    for (const match of readFileSync(file, "utf8").matchAll(literal)) used.set(match[1], file);
  }
  return used;
}

const placeholders = (text: string) => [...text.matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]).sort();

function textOf(table: object, key: string): string | undefined {
  let value: unknown = table;
  for (const part of key.split(".")) value = (value as Record<string, unknown> | undefined)?.[part];
  return typeof value === "string" ? value : undefined;
}

describe("interface texts", () => {
  test("every key the code uses exists in en-US (a count key as _one and _other)", () => {
    const used = keysUsedInCode();
    expect(used.size).toBeGreaterThan(100);
    const missing = [...used.keys()].filter(
      (key) => !en.has(key) && !(en.has(`${key}_one`) && en.has(`${key}_other`)),
    );
    expect(missing).toEqual([]);
  });

  test("a detected tag outside the nine is English, a bare language too", () => {
    const rows: Array<[string, string]> = [
      ["ja-JP", "ja-JP"],
      ["ja", "en-US"],
      ["zh-TW", "zh-TW"],
      ["zh", "en-US"],
      ["fr-FR", "en-US"],
      ["pt-PT", "en-US"],
      ["en", "en-US"],
    ];
    for (const [tag, expected] of rows) expect(detectedLanguage(tag), tag).toBe(expected);
  });

  test("the nine languages, and the keys that stand out", () => {
    expect(LANGUAGES).toEqual(["en-US", "zh-CN", "zh-TW", "ja-JP", "ru-RU", "es-ES", "tr-TR", "ko-KR", "pt-BR"]);
    expect(en.has("navigator.batchDelete")).toBe(true);
    expect(textOf(TABLES["en-US"], "navigator.pages_one")).toBe("{{count}} page");
    expect(textOf(TABLES["en-US"], "navigator.pages_other")).toBe("{{count}} pages");
    expect(textOf(TABLES["en-US"], "updater.available.description")).toBe(
      "Velumi <strong>{{version}}</strong> is ready to install",
    );
    expect(tableKeys(TABLES["en-US"]).filter((k) => k.startsWith("llm.languages.")).length).toBe(42);
    expect(tableKeys(TABLES["en-US"]).filter((k) => k.startsWith("menu.languages.")).length).toBe(9);
  });

  test("other tables hold only en-US keys, with the same placeholders", () => {
    for (const tag of LANGUAGES) {
      if (tag === "en-US") continue;
      const keys = tableKeys(TABLES[tag]);
      expect(keys.length, tag).toBeGreaterThan(250);
      for (const key of keys) {
        const base = key.replace(/_(few|many)$/, "_other");
        expect(en.has(base), `${tag}: ${key}`).toBe(true);
        if (key.endsWith("_one") || key === "operations.warningsOne") continue;
        expect(placeholders(textOf(TABLES[tag], key)!), `${tag}: ${key}`).toEqual(
          placeholders(textOf(TABLES["en-US"], base)!),
        );
      }
    }
  });

  test("Japanese leaves the Codex texts to English; Korean lacks only the language names", () => {
    expect(textOf(TABLES["ja-JP"], "settings.codexDescription")).toBeUndefined();
    expect(textOf(TABLES["ja-JP"], "ai.signIn")).toBeUndefined();
    expect(textOf(TABLES["ko-KR"], "ai.signIn")).toBeDefined();
    expect(textOf(TABLES["ko-KR"], "menu.languages.ja-JP")).toBeUndefined();
  });
});
