// The interface language: two dictionaries with the same keys, one i18next
// instance shared by the views (through react-i18next) and by the store.

import i18next from "i18next";
import { initReactI18next } from "react-i18next";
import en from "./locales/en";
import ptBR from "./locales/pt-BR";

export type Locale = "en" | "pt-BR";

export const LOCALES: readonly Locale[] = ["en", "pt-BR"];
export const FALLBACK_LOCALE: Locale = "en";

/** An override the user (or a support person) may set by hand; the page only reads it. */
export const LOCALE_OVERRIDE_KEY = "nalvo.locale";

export const dictionaries = { en, "pt-BR": ptBR } as const;

/** "pt-BR" for a browser whose first preferred language is any Portuguese, else "en". */
export function detectLocale(): Locale {
  if (typeof navigator === "undefined" || navigator === null) return "en";
  const first =
    (Array.isArray(navigator.languages) && navigator.languages.length > 0
      ? navigator.languages[0]
      : navigator.language) || "";
  return first.toLowerCase().startsWith("pt") ? "pt-BR" : "en";
}

function readOverride(): string {
  try {
    if (typeof localStorage === "undefined") return "";
    return localStorage.getItem(LOCALE_OVERRIDE_KEY) ?? "";
  } catch {
    // Storage can be disabled or throw on access; the detected language stands.
    return "";
  }
}

/** The language the page starts in, before the saved state is known. */
export function startingLocale(): string {
  const override = readOverride();
  return override !== "" ? override : detectLocale();
}

export const i18n = i18next;

if (!i18n.isInitialized) {
  void i18n.use(initReactI18next).init({
    resources: {
      en: { translation: en },
      "pt-BR": { translation: ptBR },
    },
    lng: startingLocale(),
    fallbackLng: FALLBACK_LOCALE,
    // Views render every text as plain text, so values go in as they are.
    interpolation: { escapeValue: false },
    initAsync: false,
    returnNull: false,
  });
}

/** The language texts are currently resolved in. */
export function currentLanguage(): string {
  return i18n.language;
}

/** Switch every view to `locale`; a no-op when it is already current. */
export function switchLanguage(locale: string): void {
  if (!locale || i18n.language === locale) return;
  void i18n.changeLanguage(locale);
}

/**
 * Resolve a text now, in the current language. Texts the store writes into
 * chats go through here once and are not translated again later.
 */
export function translate(key: string, values?: Record<string, unknown>): string {
  return i18n.t(key, values ?? {}) as string;
}
