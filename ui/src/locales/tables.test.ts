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

// Rows of (language, key, values, the text the user reads).
type TextRow = [Language, string, Record<string, unknown>, string];

async function expectTexts(rows: TextRow[]) {
  for (const [tag, key, options, text] of rows) {
    const t = await lookupIn(tag);
    expect(t(key, options), `${tag}: ${key} ${JSON.stringify(options)}`).toBe(text);
  }
}

const placeholders = (text: string) => [...text.matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]).sort();

function textOf(table: object, key: string): string | undefined {
  let value: unknown = table;
  for (const part of key.split(".")) value = (value as Record<string, unknown> | undefined)?.[part];
  return typeof value === "string" ? value : undefined;
}

// Words that in a language also name another action than the one the English
// says: where a table uses one, the English text says that action too.
const OTHER_ACTION: Array<[Translated, RegExp, RegExp]> = [
  // "descargar" is to download: an Unload button reading "Descargar" is a Download button.
  ["es-ES", /descarg/i, /download|fetch/i],
  // In Portugal "descarregar" is to download; "baixar" is to download in Brazil.
  ["pt-BR", /descarreg|baix/i, /download|fetch/i],
  // "kaldırmak" is to remove or uninstall.
  ["tr-TR", /kaldır/i, /remove|delete|uninstall/i],
  // 卸载 / 卸載 is how an app is uninstalled.
  ["zh-CN", /卸载/, /uninstall/i],
  ["zh-TW", /卸載/, /uninstall/i],
];

// A verb's stem: "Cargar" is found in "Carga el modelo", "Yükle" in "Modeli yükle".
const stem = (label: string, tag: string) => {
  const lower = label.toLocaleLowerCase(tag);
  return lower.length > 3 ? lower.slice(0, -1) : lower;
};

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
    const rows: TextRow[] = [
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
    await expectTexts(rows);
  });

  test("a text words another action only where the English says that action", () => {
    for (const [tag, word, english] of OTHER_ACTION) {
      for (const key of tableKeys(TABLES[tag])) {
        const text = textOf(TABLES[tag], key)!;
        if (!word.test(text)) continue;
        const base = key.replace(/_(zero|two|few|many)$/, "_other");
        expect(textOf(TABLES["en-US"], base), `${tag}: ${key} "${text}"`).toMatch(english);
      }
    }
  });

  test("a button's tooltip names the button's own action", () => {
    // The buttons whose English tooltip starts with the label: Load, "Load the model".
    const buttons = [...en].filter((key) => {
      const tip = textOf(TABLES["en-US"], `${key}Tooltip`);
      return tip !== undefined && tip.startsWith(textOf(TABLES["en-US"], key)!);
    });
    expect(buttons).toEqual(expect.arrayContaining(["llm.load", "llm.unload", "llm.generate"]));
    for (const tag of TRANSLATED) {
      for (const key of buttons) {
        const label = textOf(TABLES[tag], key);
        const tip = textOf(TABLES[tag], `${key}Tooltip`);
        if (label === undefined || tip === undefined) continue;
        expect(tip.toLocaleLowerCase(tag), `${tag}: ${key} "${label}" beside "${tip}"`).toContain(stem(label, tag));
      }
    }
  });

  test("counts read as a reader expects: each verb and noun agrees with the number it stands by", async () => {
    // The export notice picks its form by the pages left out ({{count}}); the
    // pages exported are worded so that any number fits them.
    const leftOut = (exported: number, total: number, pages: string) => ({
      count: pages.split(", ").length,
      pages,
      exported,
      total,
    });
    const twentyOne = Array.from({ length: 21 }, (_, i) => i + 10).join(", ");
    const rendered = "menu.exportLeftOutRendered";
    const inpainted = "menu.exportLeftOutInpainted";
    const rows: TextRow[] = [
      ["es-ES", rendered, leftOut(1, 4, "2, 3, 4"), "Páginas exportadas: 1 de 4. Se omitieron las páginas 2, 3, 4: aún no están renderizadas."],
      ["es-ES", inpainted, leftOut(3, 4, "4"), "Páginas exportadas: 3 de 4. Se omitió la página 4: aún no está limpiada."],
      ["pt-BR", rendered, leftOut(1, 4, "2, 3, 4"), "1 de 4 páginas exportadas. Ficaram de fora as páginas 2, 3, 4, ainda não renderizadas."],
      ["pt-BR", inpainted, leftOut(3, 4, "4"), "3 de 4 páginas exportadas. Ficou de fora a página 4, ainda não limpa."],
      ["tr-TR", inpainted, leftOut(3, 4, "4"), "4 sayfadan 3 tanesi dışa aktarıldı. Henüz temizlenmediği için dışarıda kalan sayfa: 4."],
      // Russian picks the "one" form for 21 as for 1: one wording fits both.
      ["ru-RU", rendered, leftOut(3, 4, "4"), "Экспортировано страниц: 3 из 4. Пропущено (ещё нет отрисовки): стр. 4."],
      ["ru-RU", inpainted, leftOut(9, 30, twentyOne), `Экспортировано страниц: 9 из 30. Пропущено (ещё нет очистки): стр. ${twentyOne}.`],
      ["ru-RU", "welcome.stoppingJobs", { count: 1 }, "Остановка выполняемых задач: 1…"],
      ["ru-RU", "welcome.stoppingJobs", { count: 21 }, "Остановка выполняемых задач: 21…"],
      ["ru-RU", "operations.warningsOther", { count: 21 }, "Не выполнено шагов: 21, продолжаем"],
      ["es-ES", "welcome.stoppingJobs", { count: 1 }, "Deteniendo 1 trabajo en curso…"],
      ["es-ES", "welcome.stoppingJobs", { count: 3 }, "Deteniendo 3 trabajos en curso…"],
      ["pt-BR", "welcome.stoppingJobs", { count: 1 }, "Parando 1 tarefa em andamento…"],
      // The model's Unload button, beside its Load.
      ["es-ES", "llm.unload", {}, "Liberar"],
      ["pt-BR", "llm.unload", {}, "Liberar"],
      ["tr-TR", "llm.unload", {}, "Bellekten çıkar"],
      ["zh-CN", "llm.unload", {}, "释放"],
      ["zh-TW", "llm.unload", {}, "釋放"],
    ];
    await expectTexts(rows);
  });
});
