import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, test } from "vitest";
import i18next from "i18next";
import { lookupOptions } from "./i18n";
import { detectedLanguage, LANGUAGES, TABLES, tableKeys, type Language } from "./tables";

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

type Translated = Exclude<Language, "en-US">;
const TRANSLATED = LANGUAGES.filter((tag): tag is Translated => tag !== "en-US");

// The keys a table leaves to English on purpose. The language names read the
// same in every table; Discord and GitHub are names; the image-generation
// sign-in (the AI panel, the Codex settings and the sign-in window's copy
// button) is translated in Korean only. Any other en-US key needs a text in
// every table.
const LANGUAGE_NAMES = LANGUAGES.map((tag) => `menu.languages.${tag}`);
const IMAGE_GENERATION = [
  "panels.ai",
  ...[
    ["model", "prompt", "generate", "noPage", "signIn", "signOut", "signedIn", "signedOut"],
    ["signInTitle", "signInPending", "signInComplete", "signInFailed", "userCode", "openBrowser"],
  ]
    .flat()
    .map((key) => `ai.${key}`),
  "settings.ai",
  "settings.codex",
  "settings.codexDescription",
  "settings.codexTwoFactorDescription",
  "common.copy",
  "common.copied",
];
const LINK_NAMES = ["menu.discord", "menu.github"];
const LEFT_TO_ENGLISH: Record<Translated, string[]> = {
  "zh-CN": [...LANGUAGE_NAMES, ...IMAGE_GENERATION, ...LINK_NAMES],
  "zh-TW": [...LANGUAGE_NAMES, ...IMAGE_GENERATION, ...LINK_NAMES],
  "ja-JP": [...LANGUAGE_NAMES, ...IMAGE_GENERATION, ...LINK_NAMES],
  "ru-RU": [...LANGUAGE_NAMES, ...IMAGE_GENERATION, ...LINK_NAMES],
  "es-ES": [...LANGUAGE_NAMES, ...IMAGE_GENERATION, ...LINK_NAMES],
  "tr-TR": [...LANGUAGE_NAMES, ...IMAGE_GENERATION, ...LINK_NAMES],
  "ko-KR": LANGUAGE_NAMES,
  "pt-BR": [...LANGUAGE_NAMES, ...IMAGE_GENERATION, ...LINK_NAMES],
};

// The plural categories i18next picks from for a language ("one", "few", ...).
const pluralCategories = (tag: string) => new Intl.PluralRules(tag).resolvedOptions().pluralCategories as string[];

// A translate function of the interface's own lookup, fixed to one language.
async function lookupIn(tag: Language) {
  const instance = i18next.createInstance();
  await instance.init({ ...lookupOptions, lng: tag });
  return instance.t.bind(instance) as (key: string, options?: Record<string, unknown>) => string;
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

  test("other tables hold only en-US keys and their plural forms, with the same placeholders", () => {
    for (const tag of TRANSLATED) {
      const categories = pluralCategories(tag);
      for (const key of tableKeys(TABLES[tag])) {
        const form = /_(zero|two|few|many)$/.exec(key)?.[1];
        const base = form ? key.replace(/_\w+$/, "_other") : key;
        expect(en.has(base), `${tag}: ${key}`).toBe(true);
        if (form) expect(categories, `${tag}: ${key} is no plural form of the language`).toContain(form);
        if (key.endsWith("_one") || key === "operations.warningsOne") continue;
        expect(placeholders(textOf(TABLES[tag], key)!), `${tag}: ${key}`).toEqual(
          placeholders(textOf(TABLES["en-US"], base)!),
        );
      }
    }
  });

  test("each table leaves to English exactly the keys it is meant to, and translates every other", () => {
    for (const tag of TRANSLATED) {
      const own = new Set(tableKeys(TABLES[tag]));
      const leftOut = new Set(LEFT_TO_ENGLISH[tag]);
      const untranslated = [...en].filter((key) => !own.has(key) && !leftOut.has(key));
      expect(untranslated, `${tag}: en-US keys without a translation`).toEqual([]);
      expect([...leftOut].filter((key) => own.has(key)), `${tag}: keys meant to show in English`).toEqual([]);
    }
    expect(LEFT_TO_ENGLISH["ko-KR"].length).toBe(9);
    for (const tag of TRANSLATED.filter((tag) => tag !== "ko-KR")) expect(LEFT_TO_ENGLISH[tag].length, tag).toBe(32);
    for (const keys of Object.values(LEFT_TO_ENGLISH)) for (const key of keys) expect(en.has(key), key).toBe(true);
  });

  test("every count key has each plural form its language uses", () => {
    const countKeys = [...en].filter((key) => key.endsWith("_other")).map((key) => key.replace(/_other$/, ""));
    expect(countKeys).toContain("navigator.pages");
    for (const tag of TRANSLATED) {
      const own = new Set(tableKeys(TABLES[tag]));
      for (const key of countKeys) {
        for (const form of pluralCategories(tag)) {
          expect(own.has(`${key}_${form}`), `${tag}: ${key}_${form}`).toBe(true);
        }
      }
    }
  });

  test("texts as a user sees them: own language first, English for what a table leaves out", async () => {
    const rows: Array<[Language, string, Record<string, unknown>, string]> = [
      ["ja-JP", "settings.codexDescription", {}, "Sign in with your ChatGPT Codex account for image generation."],
      ["ja-JP", "settings.codex", {}, "Codex"],
      ["ja-JP", "ai.signInTitle", {}, "Sign in to Codex"],
      ["ja-JP", "common.copy", {}, "Copy"],
      ["ja-JP", "operations.queued", {}, "順番待ち"],
      ["ja-JP", "menu.languages.ko-KR", {}, "한국어"],
      ["ko-KR", "ai.signInTitle", {}, "Codex에 로그인"],
      ["ko-KR", "menu.languages.ja-JP", {}, "日本語"],
      ["es-ES", "errors.providerApiKeyRequired", {}, "Este proveedor necesita una clave de API"],
      ["es-ES", "navigator.pages", { count: 1 }, "1 página"],
      ["es-ES", "navigator.pages", { count: 1_000_000 }, "1000000 páginas"],
      ["pt-BR", "navigator.pages", { count: 1_000_000 }, "1000000 páginas"],
      ["ru-RU", "navigator.pages", { count: 3 }, "Страниц: 3"],
      [
        "ru-RU",
        "updater.available.description",
        { version: "2.1.0" },
        "Velumi <strong>2.1.0</strong> готова к установке",
      ],
      ["zh-CN", "operations.elapsed", { time: "1:05" }, "已用时 1:05"],
      [
        "tr-TR",
        "menu.exportLeftOutRendered",
        { count: 2, exported: 1, total: 3, pages: "2, 3" },
        "3 sayfadan 1 tanesi dışa aktarıldı. Henüz işlenmedikleri için dışarıda kalan sayfalar: 2, 3.",
      ],
    ];
    for (const [tag, key, options, text] of rows) {
      const t = await lookupIn(tag);
      expect(t(key, options), `${tag}: ${key}`).toBe(text);
    }
  });
});
