// The interface texts: nine tables built into the bundle, English for any
// key a table lacks, and the language detected from the query, cookie,
// storage, browser and document.
import i18n, { type InitOptions } from "i18next";
import LanguageDetector from "i18next-browser-languagedetector";
import { initReactI18next } from "react-i18next";
import { detectedLanguage, FALLBACK_LANGUAGE, LANGUAGES, TABLES } from "./tables";

// How a key finds its text: the language's own table, then English. The unit
// tables resolve keys through these same options.
export const lookupOptions = {
  resources: Object.fromEntries(Object.entries(TABLES).map(([tag, table]) => [tag, { translation: table }])),
  supportedLngs: [...LANGUAGES],
  nonExplicitSupportedLngs: false,
  load: "currentOnly",
  fallbackLng: FALLBACK_LANGUAGE,
  // React renders every text as text, never as HTML: no escaping is needed.
  interpolation: { escapeValue: false },
  returnNull: false,
  showSupportNotice: false,
} satisfies InitOptions;

export function initI18n() {
  if (i18n.isInitialized) return i18n;
  void i18n
    .use(LanguageDetector)
    .use(initReactI18next)
    .init({
      ...lookupOptions,
      detection: {
        order: ["querystring", "cookie", "localStorage", "sessionStorage", "navigator", "htmlTag"],
        lookupQuerystring: "lng",
        lookupCookie: "i18next",
        lookupLocalStorage: "i18nextLng",
        lookupSessionStorage: "i18nextLng",
        caches: ["localStorage"],
        convertDetectedLanguage: detectedLanguage,
      },
      initAsync: false,
      react: { useSuspense: false },
    });
  const follow = (language: string) => {
    if (typeof document !== "undefined") document.documentElement.lang = language;
  };
  follow(i18n.resolvedLanguage ?? FALLBACK_LANGUAGE);
  i18n.on("languageChanged", (language) => follow(i18n.resolvedLanguage ?? language));
  return i18n;
}
