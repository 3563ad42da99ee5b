// The console's client core: the shared state, DOM helpers, the API wrapper, the toast
// and busy buttons. Nothing here knows a panel.
//
// Texts from the API reach the page only as text nodes or attribute values: rows and
// cards are clones of the <template> elements in index.html filled with textContent, or
// elements made by `el`. No HTML string is ever parsed, so the page runs under Trusted
// Types without a policy.

import { fmtDateTime, fmtNumber, language, onLanguageChange, t } from "./i18n.js";
import { detailFor, detailToggle, explainError, rememberError, showError } from "./errors.js";

// One record for the whole page, mutated in place by the panels.
export const state = {
  user: null,
  version: "",
  domains: [],
  mappings: [],
  tunnels: [],
  tunnelsMeta: { multi: false, local_tunnel_id: "" },
  mappingTunnelId: null,
  editingMappingId: null,
};

// ---------------------------------------------------------------- DOM helpers

export function $(selector, root) {
  return (root || document).querySelector(selector);
}

export function $all(selector, root) {
  return Array.from((root || document).querySelectorAll(selector));
}

// A new element. `options`: class, text, title, id, href, attrs (other attributes),
// data (data-* values). Children are nodes or strings (added as text); null, undefined
// and false are skipped, so optional parts can be written inline.
export function el(tagName, options, ...children) {
  const node = document.createElement(tagName);
  const o = options || {};
  if (o.class) node.className = o.class;
  if (o.id) node.id = o.id;
  if (o.title !== undefined) node.title = o.title;
  if (o.href !== undefined) node.setAttribute("href", o.href);
  for (const [name, value] of Object.entries(o.attrs || {})) node.setAttribute(name, asText(value));
  for (const [name, value] of Object.entries(o.data || {})) node.dataset[name] = asText(value);
  if (o.text !== undefined && o.text !== null) node.textContent = asText(o.text);
  append(node, children);
  return node;
}

// null and undefined read as empty text.
function asText(value) {
  return value === null || value === undefined ? "" : String(value);
}

function append(node, children) {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : String(child));
  }
}

// A copy of the first element of <template id=id>.
export function cloneTemplate(id) {
  return document.getElementById(id).content.firstElementChild.cloneNode(true);
}

// A copy of the whole content of <template id=id>, for templates of several elements.
export function cloneTemplateContent(id) {
  return document.getElementById(id).content.cloneNode(true);
}

// The element marked data-slot=name inside root.
export function slot(root, name) {
  return root.querySelector(`[data-slot="${name}"]`);
}

// Puts `value` as text into the slot; null and undefined become empty. Returns the slot.
export function fillSlot(root, name, value) {
  const node = slot(root, name);
  node.textContent = asText(value);
  return node;
}

// Puts nodes (or strings, as text) into the slot in place of what it held.
export function setSlot(root, name, ...children) {
  const node = slot(root, name);
  node.replaceChildren();
  append(node, children);
  return node;
}

// A tag: neutral without `on`, green when on, red when off.
export function tag(text, on) {
  const cls = on === undefined ? "tag" : on ? "tag on" : "tag off";
  return el("span", { class: cls, text });
}

export function softCard(text) {
  return el("div", { class: "card soft muted", text });
}

// A label from a fixed table; texts from the API never reach inherited properties.
export function lookup(table, key) {
  return Object.prototype.hasOwnProperty.call(table, key) ? table[key] : "";
}

// The URL when it is an http(s) address, else null: a link never gets another scheme.
export function webUrl(value) {
  const text = String(value || "");
  return /^https?:\/\//i.test(text) ? text : null;
}

// A time as YYYY-MM-DD HH:MM:SS in Chinese, in the chosen language's form otherwise.
export function fmtTime(value) {
  if (!value) return "—";
  const d = new Date(value);
  if (isNaN(d.getTime())) return String(value);
  if (language() !== "zh-CN") return fmtDateTime(d);
  const p = (n) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ` +
    `${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

// The text of `key + ".one"` for a count of 1, else of `key + ".other"`, with {count}
// (shown with fmtNumber) and the other params filled in: English says "1 mapping" and
// "2 mappings"; the Chinese catalogue has the same text under both keys.
export function tCount(key, count, params) {
  const n = Number(count) || 0;
  return t(key + (n === 1 ? ".one" : ".other"), Object.assign({}, params, { count: fmtNumber(n) }));
}

export function setAppVersion(version) {
  const v = String(version || "").trim();
  if (v) state.version = v;
  const text = state.version ? t("common.version", { version: state.version }) : t("common.version_none");
  for (const line of [$("#app-version"), $("#login-version")]) {
    line.textContent = text;
    // The line names its own text now; a language switch calls this again.
    line.removeAttribute("data-i18n");
  }
}

onLanguageChange(() => setAppVersion());

// ---------------------------------------------------------------- requests

// A JSON request with the session cookie. Resolves to the parsed answer. A status outside
// 2xx rejects with an Error whose message is the guidance of errors.js (a Chinese
// sentence with the cause and the next step), carrying the status, the parsed answer
// (`data`), the raw body (`raw`), the request (`request`) and Retry-After (`retryAfter`,
// seconds). A request that gets no answer at all rejects the same way with status 0 and
// `network` set.
export async function api(path, options) {
  const opts = options || {};
  const init = Object.assign({}, opts, { credentials: "same-origin" });
  delete init.onResponse;
  init.headers = Object.assign({ "Content-Type": "application/json" }, opts.headers || {});
  if (opts.body !== null && typeof opts.body === "object") init.body = JSON.stringify(opts.body);
  const request = (init.method || "GET").toUpperCase() + " " + path;
  let res;
  try {
    res = await fetch(path, init);
  } catch (cause) {
    throw failure({ status: 0, network: true, request, data: {}, raw: "", cause });
  }
  // onResponse(res) sees the headers (an ETag); 304 (the caller sent If-None-Match and
  // the resource is unchanged) resolves to null.
  if (typeof opts.onResponse === "function") opts.onResponse(res);
  if (res.status === 304) return null;
  let raw = "";
  try {
    raw = await res.text();
  } catch (cause) {
    if (res.ok) throw failure({ status: 0, network: true, request, data: {}, raw: "", cause });
  }
  let data = {};
  try {
    data = raw ? JSON.parse(raw) : {};
  } catch (_) {
    data = {};
  }
  if (data === null || data === undefined) data = {};
  if (!res.ok) {
    const retry = Number(res.headers.get("Retry-After"));
    const err = failure({
      status: res.status,
      request,
      data,
      raw: raw.slice(0, 4000),
      retryAfter: Number.isFinite(retry) && retry > 0 ? retry : 0,
    });
    if (res.status === 401 && sessionEndHandler) sessionEndHandler(err, path);
    throw err;
  }
  return data;
}

let sessionEndHandler = null;

// `handler(error, path)` hears every 401 answer before the caller gets the error: the
// shell tells a session that ended from a refused login.
export function onSessionEnd(handler) {
  sessionEndHandler = handler;
}

// The Error an API failure rejects with; its message is already the guidance.
function failure(fields) {
  const { text, detail } = explainError(fields);
  const err = new Error(text);
  Object.assign(err, fields, { guidance: text, detail });
  rememberError(text, detail);
  return err;
}

// ---------------------------------------------------------------- notifications and busy buttons

let toastTimer = null;

// One toast at a time; a new one replaces the one shown. A success fades after 3.2 s; an
// error stays until its close button is pressed (or a newer toast takes its place) and
// offers the raw text of the failure behind its details toggle when errors.js knows one.
// An error text that is not yet guidance (a server text passed on as it came) is made so
// first.
export function toast(message, isError) {
  const box = $("#toast-box");
  const text = $("#toast");
  let shown = String(message);
  let detail = "";
  if (isError) {
    detail = detailFor(shown);
    if (!detail) ({ text: shown, detail } = explainError(new Error(shown)));
  }
  text.textContent = shown;
  text.classList.toggle("err", !!isError);
  box.classList.toggle("err", !!isError);
  text.setAttribute("role", isError ? "alert" : "status");
  $("#toast-detail").replaceChildren(...(detail ? [detailToggle(detail)] : []));
  $("#toast-close").classList.toggle("hidden", !isError);
  box.classList.remove("hidden");
  clearTimeout(toastTimer);
  if (!isError) toastTimer = setTimeout(hideToast, 3200);
}

export function hideToast() {
  clearTimeout(toastTimer);
  $("#toast-box").classList.add("hidden");
  $("#toast-detail").replaceChildren();
}

$("#toast-close").addEventListener("click", hideToast);

// Locks the button while the action runs; a second click on a busy button does nothing.
// The button's own nodes are kept aside and put back when the action ends.
export async function withBusy(button, busyText, action) {
  if (!button) return action();
  if (button.dataset.busy === "1") return undefined;
  const content = Array.from(button.childNodes);
  const disabled = button.disabled;
  button.dataset.busy = "1";
  button.disabled = true;
  button.classList.add("busy");
  button.setAttribute("aria-busy", "true");
  button.replaceChildren(el("span", { class: "btn-spinner", attrs: { "aria-hidden": "true" } }), busyText);
  try {
    return await action();
  } finally {
    button.replaceChildren(...content);
    button.disabled = disabled;
    delete button.dataset.busy;
    button.classList.remove("busy");
    button.removeAttribute("aria-busy");
  }
}

// Runs a list action and shows its failure as guidance (errors.js) in a toast that stays;
// the button shows the busy text meanwhile.
export function busyAction(button, busyText, action) {
  return withBusy(button, busyText, action).catch((e) => showError(e));
}

// The button that submitted the form: the event's submitter, else its first submit button.
export function formSubmitBtn(form, event) {
  return (event && event.submitter) || $('button[type="submit"]', form);
}
