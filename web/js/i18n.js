// The console's languages. Every text the console shows comes from one catalogue per
// language (i18n/zh.js, i18n/en.js): static elements name their text with data-i18n
// attributes, code asks `t(key, params)`. Chinese is the reference catalogue and the
// fallback: a key the English catalogue lacks shows its Chinese text.
//
// The choice is remembered in the browser; the first visit takes the browser's own
// language when the console speaks it, and Chinese otherwise.
//
// Markup:
//   data-i18n="key"                   the element's text
//   data-i18n-attr="name:key;name:key" attribute values (placeholder, title, aria-label, alt)
import zh from "./i18n/zh.js";
import en from "./i18n/en.js";

const CATALOGUES = { "zh-CN": zh, en };
// Each language is offered under its own name, which its catalogue holds.
export const LANGUAGES = Object.entries(CATALOGUES).map(([code, table]) => ({
  code,
  name: own(table, "shell.language.self") || code,
}));
const STORE_KEY = "quorvane.lang";
const listeners = [];

function own(table, key) {
  return Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;
}

function stored() {
  try {
    return localStorage.getItem(STORE_KEY);
  } catch (_) {
    return null; // storage blocked: the choice lasts for this page only
  }
}

// The catalogue code for a browser language tag ("en-GB" → "en", "zh-TW" → "zh-CN"), or "".
export function supported(tag) {
  const text = String(tag || "").toLowerCase();
  if (own(CATALOGUES, tag)) return tag;
  if (text.startsWith("zh")) return "zh-CN";
  if (text === "en" || text.startsWith("en-")) return "en";
  return "";
}

function firstChoice() {
  const saved = supported(stored());
  if (saved) return saved;
  for (const tag of navigator.languages || [navigator.language]) {
    const code = supported(tag);
    if (code) return code;
  }
  return "zh-CN";
}

let current = firstChoice();

export function language() {
  return current;
}

// The text of `key` in the chosen language with {name} replaced by params.name. A key
// missing from every catalogue shows as itself, so a slip is visible, never blank.
export function t(key, params) {
  let text = own(CATALOGUES[current], key);
  if (text === undefined) text = own(zh, key);
  if (text === undefined) return key;
  if (!params) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name) => {
    const value = own(params, name);
    return value === undefined || value === null ? whole : String(value);
  });
}

// Whether the chosen language has a text for `key`.
export function has(key) {
  return own(CATALOGUES[current], key) !== undefined || own(zh, key) !== undefined;
}

function translateNode(node) {
  const key = node.getAttribute("data-i18n");
  if (key) node.textContent = t(key);
  const attrs = node.getAttribute("data-i18n-attr");
  if (!attrs) return;
  for (const pair of attrs.split(";")) {
    const cut = pair.indexOf(":");
    if (cut > 0) node.setAttribute(pair.slice(0, cut).trim(), t(pair.slice(cut + 1).trim()));
  }
}

// Fills every marked element under root (a document, element or fragment), including
// the content of <template> elements, so that later clones come out translated.
export function translate(root) {
  const scope = root || document;
  if (scope.nodeType === Node.ELEMENT_NODE) translateNode(scope);
  for (const node of scope.querySelectorAll("[data-i18n], [data-i18n-attr]")) translateNode(node);
  for (const template of scope.querySelectorAll("template")) translate(template.content);
}

// Switches the language: remembered, applied to the static page and told to every
// listener (panels that drew texts from code draw them again).
export function setLanguage(code) {
  const next = supported(code) || "zh-CN";
  try {
    localStorage.setItem(STORE_KEY, next);
  } catch (_) {
    // storage blocked: the choice lasts for this page only
  }
  if (next === current) return;
  current = next;
  applyLanguage();
  for (const listener of listeners) listener(current);
}

// `listener(code)` runs after every language switch.
export function onLanguageChange(listener) {
  listeners.push(listener);
}

function applyLanguage() {
  document.documentElement.lang = current;
  translate(document);
}

// Numbers and times in the chosen language's conventions.
export function fmtNumber(value, options) {
  const n = Number(value);
  return Number.isFinite(n) ? n.toLocaleString(current, options) : String(value ?? "");
}

export function fmtDateTime(date) {
  return date.toLocaleString(current, {
    year: "numeric", month: "2-digit", day: "2-digit",
    hour: "2-digit", minute: "2-digit", second: "2-digit", hour12: false,
  });
}

applyLanguage();
