// The page's one i18next instance, initialised with both dictionaries when this
// module is first imported (the page entry imports it before the store).
export * from "./setup";
export { i18n as default } from "./setup";
