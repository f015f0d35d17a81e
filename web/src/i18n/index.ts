import i18n from "i18next";
import { initReactI18next } from "react-i18next";
import en from "./en";
import ptBR from "./pt-BR";

export type Locale = "en" | "pt-BR";

/** Key under which a forced starting language may be kept; the interface only reads it. */
export const LOCALE_STORAGE_KEY = "nalvo.locale";

/** Portuguese of any region gives "pt-BR"; everything else gives "en". */
export function detectLocale(): Locale {
  if (typeof navigator === "undefined" || !navigator) return "en";
  const lang = navigator.languages?.[0] || navigator.language || "";
  return lang.toLowerCase().startsWith("pt") ? "pt-BR" : "en";
}

function startingLanguage(): string {
  try {
    const saved = globalThis.localStorage?.getItem(LOCALE_STORAGE_KEY);
    if (saved) return saved;
  } catch {
    // Storage may be unavailable (private mode, sandboxed frames): fall back to the browser.
  }
  return detectLocale();
}

void i18n.use(initReactI18next).init({
  resources: {
    en: { translation: en },
    "pt-BR": { translation: ptBR },
  },
  lng: startingLanguage(),
  fallbackLng: "en",
  keySeparator: ".",
  interpolation: { escapeValue: false },
  returnNull: false,
  initAsync: false,
});

export default i18n;
