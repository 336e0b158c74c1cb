// The nine interface languages, in the order of the language lists.
import enUS from "./en-US.json";
import esES from "./es-ES.json";
import jaJP from "./ja-JP.json";
import koKR from "./ko-KR.json";
import ptBR from "./pt-BR.json";
import ruRU from "./ru-RU.json";
import trTR from "./tr-TR.json";
import zhCN from "./zh-CN.json";
import zhTW from "./zh-TW.json";

export const LANGUAGES = ["en-US", "zh-CN", "zh-TW", "ja-JP", "ru-RU", "es-ES", "tr-TR", "ko-KR", "pt-BR"] as const;
export type Language = (typeof LANGUAGES)[number];
export const FALLBACK_LANGUAGE: Language = "en-US";

export const TABLES: Record<Language, object> = {
  "en-US": enUS,
  "zh-CN": zhCN,
  "zh-TW": zhTW,
  "ja-JP": jaJP,
  "ru-RU": ruRU,
  "es-ES": esES,
  "tr-TR": trTR,
  "ko-KR": koKR,
  "pt-BR": ptBR,
};

// A detected tag outside the nine, a bare "ja" as much as "fr-FR", is English.
export const detectedLanguage = (tag: string): Language =>
  (LANGUAGES as readonly string[]).includes(tag) ? (tag as Language) : FALLBACK_LANGUAGE;

// Every dotted key of a table.
export function tableKeys(table: object, prefix = ""): string[] {
  const keys: string[] = [];
  for (const [name, value] of Object.entries(table)) {
    const key = prefix ? `${prefix}.${name}` : name;
    if (typeof value === "string") keys.push(key);
    else keys.push(...tableKeys(value as object, key));
  }
  return keys;
}
