// Turns what the API or the network answered into a sentence the operator can act on:
// what went wrong and what to do next, in the chosen language. No address the panel
// called, no HTML and no English text from Cloudflare, libcurl or a proxy reaches the
// page; the raw answer is kept behind a details toggle for whoever needs it. The panel's
// own texts are shown as they are, with the operator's input and examples they quote.
//
// The server speaks Chinese: its texts are the templates of messages.json, "{}" standing
// for each value. In another language a server text is matched against those templates
// and shown as the catalogue's "api.<key>" text with the same values in the same order;
// a text that matches no template is shown as it came.
//
// `api` (core.js) puts the sentence into the error's message, so every panel that shows
// `e.message` shows guidance; `showError` adds the details and the place: next to the
// form that caused the error, or in a toast that stays until it is closed.

import messages from "/messages.json" with { type: "json" };
import { $, el, toast } from "./core.js";
import { language, t } from "./i18n.js";
import en from "./i18n/en.js";
import zh from "./i18n/zh.js";

const CJK = /[\u3400-\u9fff\uff00-\uffef\u3000-\u303f]/;
// A URL ends at a space, a quote, markup or Chinese punctuation (comma, full stop,
// semicolon, closing parenthesis).
const URL_TEXT = /\b[a-z][a-z0-9+.-]*:\/\/[^\s"'<>\uff0c\u3002\uff1b\uff09]*/gi;
// An address the panel itself called, as its transport errors name it ("POST http://…:").
const CALLED_URL = /\b(?:GET|POST|PUT|PATCH|DELETE|HEAD)\s+[a-z][a-z0-9+.-]*:\/\/\S*?(?::\s|\s|$)/g;
const API_PATH = /\/client\/v4\//;
// An error page's markup (a text that merely quotes the operator's own "<b>" is no page).
const HTML_TEXT = /<(?:!doctype|\/?html|\/?head|\/?body|\/?title|h1|\/h1|center|hr)\b[^>]*>/i;
// Words that the panel's own Chinese texts use as they are.
const KEPT_WORDS = /\b(?:API Token|Account ID|Zone ID|chmod go-w|Cloudflare Access|Access: Apps and Policies Write|Access: Organizations, Identity Providers, and Groups Write|Notifications Write)\b/g;

// Texts of a transport failure between the panel and Cloudflare (libcurl's words).
const UNREACHABLE = new RegExp([
  "couldn'?t (?:connect|resolve)", "could not (?:connect|resolve)", "failed to connect",
  "timed out", "timeout was reached", "empty reply from server", "connection (?:refused|reset|closed)",
  "\\bssl\\b", "\\btls\\b", "certificate", "recv failure", "send failure", "failure when receiving",
  "weird server reply", "server returned nothing", "network is unreachable", "no route to host",
  "resolve host", "name or service not known",
].join("|"), "i");

// Cloudflare's words for a token it does not accept, and for one that lacks a permission.
const TOKEN_INVALID = /invalid api token|invalid access token|invalid request headers|invalid format for authorization header|unable to authenticate|api token is (?:expired|disabled)/i;
const TOKEN_DENIED = /authentication error|unauthorized to access|not authorized|permission|forbidden/i;
const RATE_LIMITED = /rate.?limit|too many requests|throttl|please wait and consider/i;

// ---------------------------------------------------------------- the server's texts

function escapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

// A server text of the template `key`, found anywhere in a text; `values` gives the
// pattern of each "{}" in turn (a lazy run of anything where it gives none).
function serverPattern(key, values = []) {
  const parts = String(messages[key] || "").split("{}");
  return new RegExp(parts.map((part, i) =>
    escapeRegExp(part) + (i < parts.length - 1 ? values[i] || "([\\s\\S]*?)" : "")).join(""));
}

// Every template as a whole-text pattern, the most specific (most literal text) first. A
// leading code such as "duplicate: " may be missing: the guidance takes it away.
const serverTemplates = Object.entries(messages)
  .map(([key, text]) => {
    const parts = String(text).split("{}");
    const code = /^[a-z_]+:\s+/.exec(parts[0]);
    if (code) parts[0] = parts[0].slice(code[0].length);
    const body = parts.map(escapeRegExp).join("([\\s\\S]*?)");
    return {
      key,
      code: !!code,
      literal: parts.join("").length,
      pattern: new RegExp("^" + (code ? "(?:" + escapeRegExp(code[0]) + ")?" : "") + body + "$"),
    };
  })
  .filter((template) => template.literal > 0)
  .sort((a, b) => b.literal - a.literal);

// The key and values of the template that makes `text`, or null.
export function matchServerText(text) {
  for (const template of serverTemplates) {
    const found = template.pattern.exec(text);
    if (found) return { key: template.key, code: template.code, values: found.slice(1) };
  }
  return null;
}

// "action: rest" (either colon), the way the server puts an action in front of its cause.
const ACTION_SPLIT = /^([^:\uff1a]{1,60}?)(?::\s*|\uff1a)([\s\S]+)$/;

// A server text in the chosen language: the catalogue's "api.<key>" text with the
// template's values in the same order (each value told the same way when it is itself a
// server text); "action: rest" when both halves are server texts; else the text as it is.
export function serverText(text, depth = 0) {
  const said = String(text ?? "");
  if (!said || language() === "zh-CN" || depth > 3) return said;
  const found = matchServerText(said);
  if (found) {
    let next = 0;
    const fill = () => serverText(found.values[next++] ?? "", depth + 1);
    const shown = t("api." + found.key).replace(/\{\}/g, fill);
    // The code in front ("duplicate: ") goes when the text came without it.
    return found.code && !/^[a-z_]+:\s+/.test(said) ? shown.replace(/^[a-z_]+:\s+/, "") : shown;
  }
  const parts = ACTION_SPLIT.exec(said);
  if (parts && matchServerText(parts[1].trim())) {
    return t("errors.with_action", {
      action: serverText(parts[1].trim(), depth + 1),
      cause: serverText(parts[2].trim(), depth + 1),
    });
  }
  return said;
}

// The texts of the console's own catalogue as patterns ({name} and {} a lazy capture),
// so that a text the console made itself is known in a language other than Chinese
// (where every text has English words). Texts of little more than their values are left
// out: they would pass anything.
const catalogues = { "zh-CN": zh, en };
const ownPatterns = new Map();

function cataloguePatterns(table) {
  return Object.values(table)
    .map((value) => String(value).split(/\{\w*\}/))
    .filter((parts) => /[a-z]{3}|[\u3400-\u9fff]/i.test(parts.join("")))
    .map((parts) => new RegExp("^" + parts.map(escapeRegExp).join("[\\s\\S]*?") + "$"));
}

function consoleOwnText(text) {
  const code = language();
  if (!ownPatterns.has(code)) ownPatterns.set(code, cataloguePatterns(catalogues[code] || {}));
  return ownPatterns.get(code).some((pattern) => pattern.test(text));
}

// The server's Chinese texts say what to do next with "please" (U+8BF7).
const HAS_NEXT_STEP = /\u8bf7/;
// The tail of the throttle texts ("…, please try again later"), in Chinese as the
// server sends it and in the English of the catalogue.
const TRY_LATER_WORDS = String(messages.server_busy || "").split(/[\uff0c,]/).pop();
const TRY_LATER = new RegExp("[\\uff0c,]?" + escapeRegExp(TRY_LATER_WORDS) + "\\u3002?$");
const TRY_LATER_EN = /[,;.]?\s*try again later\.?$/i;
// The server texts that begin with Cloudflare's failure rather than with an action.
const CLOUD_LEADS = ["cloud_bad_answer", "cloud_error", "cloud_request_failed", "zone_not_found_in_cloud"]
  .map((key) => String(messages[key] || "").split(/[({:]/)[0].trim())
  .filter(Boolean);
const CLOUD_BAD_ANSWER = serverPattern("cloud_bad_answer", ["(\\d+)"]);
const CLOUD_THROTTLED = serverPattern("cloud_request_failed", ["429"]);
const CLOUD_FAILED = serverPattern("cloud_request_failed", ["(\\d+)"]);
const CLOUD_ERROR = serverPattern("cloud_error");

// ---------------------------------------------------------------- guidance

// "ab 12" style: two English words in a row, once the panel's own terms are taken out.
function hasEnglish(text) {
  const rest = text.replace(KEPT_WORDS, "");
  if (!CJK.test(rest)) return /[a-z]{2,}/i.test(rest);
  return /[a-z]{2,}[a-z'-]*(?:[\s,]+[a-z]{2,}[a-z'-]*)+/i.test(rest);
}

function calledAddress(text) {
  CALLED_URL.lastIndex = 0;
  return CALLED_URL.test(text) || API_PATH.test(text);
}

// A Chinese text with no called address, markup or English sentence in it: the server's
// own words (a URL the operator typed, or an example, may stand in them).
function isClean(text) {
  return CJK.test(text) && !calledAddress(text) && !HTML_TEXT.test(text) &&
    !hasEnglish(text.replace(URL_TEXT, "").replace(/<[^>]*>/g, ""));
}

// The text without the addresses the panel called ("…: PUT http://…/x: <cause>" keeps
// the action and the cause).
function withoutCalledAddresses(text) {
  return text.replace(CALLED_URL, "").replace(/\S*\/client\/v4\/\S*/g, "").replace(/\s{2,}/g, " ").trim();
}

function waitText(seconds) {
  if (seconds >= 120) return tCount("errors.wait.minutes", Math.ceil(seconds / 60));
  return tCount("errors.wait.seconds", Math.max(1, Math.ceil(seconds)));
}

function tCount(key, count) {
  return t(key + (count === 1 ? ".one" : ".other"), { count });
}

// The leading Chinese action of a server text (an action, a colon, then a called address
// or a cause) and the rest; the action is kept in front of the explanation.
function splitAction(text) {
  const m = /^([^:\uff1a<]{1,40}?)[:\uff1a]\s*([\s\S]*)$/.exec(text);
  if (!m || !CJK.test(m[1]) || /:\/\//.test(m[1])) return { action: "", rest: text };
  if (CLOUD_LEADS.some((lead) => m[1].startsWith(lead))) return { action: "", rest: text };
  return { action: m[1].trim(), rest: m[2] };
}

// What Cloudflare (or the way to it) did, from the words of the server text; "" when the
// text names no Cloudflare failure.
function cloudCause(text) {
  const bad = CLOUD_BAD_ANSWER.exec(text);
  if (bad) return t("errors.cloud.bad_answer", { status: bad[1] });
  if (TOKEN_INVALID.test(text)) return t("errors.cloud.token_invalid");
  if (RATE_LIMITED.test(text) || CLOUD_THROTTLED.test(text)) return t("errors.cloud.rate_limited");
  if (CLOUD_ERROR.test(text) && TOKEN_DENIED.test(text)) return t("errors.cloud.token_denied");
  if (UNREACHABLE.test(text) && !isClean(text)) return t("errors.cloud.unreachable");
  const failed = CLOUD_FAILED.exec(text);
  if (failed) return t("errors.cloud.refused_status", { status: failed[1] });
  if (CLOUD_ERROR.test(text) && !isClean(text)) return t("errors.cloud.refused");
  return "";
}

// The next step that a clean server text of this status lacks.
function nextStep(status, text) {
  if (HAS_NEXT_STEP.test(text)) return "";
  if (status === 404) return t("errors.next.not_found");
  if (status === 409) return t("errors.next.conflict");
  if (status >= 500) return t("errors.next.server");
  return "";
}

function joinSentence(first, second) {
  if (!second) return first;
  const ended = language() === "zh-CN" ? /[\u3002\uff01\uff1f]$/ : /[\u3002\uff01\uff1f.!?]$/;
  return t(ended.test(first) ? "errors.join_ended" : "errors.join", { first, second });
}

// The action of a server text in the chosen language, put in front of a cause.
function withAction(action, cause) {
  return action ? t("errors.with_action", { action: serverText(action), cause }) : cause;
}

// The guidance for a failure as `api` describes it: status (0: the request never got an
// answer), the server's "error" text, the body text, the Retry-After seconds.
export function guidance({ status, text, body, retryAfter, network }) {
  const said = String(text || "").replace(/^[a-z_]+:\s+/, "").trim();
  if (network || status === 0) return t("errors.no_answer");
  if (status === 401) {
    if (said && isClean(said) && said !== messages.not_logged_in) return serverText(said);
    return t("errors.session_ended");
  }
  if (status === 429) {
    let base = t("errors.rate.default");
    if (said && isClean(said)) {
      base = language() === "zh-CN" ? said.replace(TRY_LATER, "") : serverText(said).replace(TRY_LATER_EN, "");
    }
    return retryAfter > 0 ? t("errors.rate.wait", { base, wait: waitText(retryAfter) })
      : t("errors.rate.later", { base });
  }
  const bodyText = String(body || "");
  const htmlAnswer = !said && HTML_TEXT.test(bodyText);
  if ((status === 502 || status === 503 || status === 504 || htmlAnswer) && !(said && isClean(said))) {
    return t("errors.error_page", { status });
  }
  if (status === 403) {
    if (said && isClean(said)) return joinSentence(serverText(said), t("errors.forbidden_next"));
    return t("errors.forbidden");
  }
  if (status === 413) return t("errors.too_large");
  const { action, rest } = splitAction(said);
  const cause = cloudCause(rest) || cloudCause(said);
  if (cause) return withAction(action, cause);
  if (said && isClean(said)) return joinSentence(serverText(said), nextStep(status, said));
  const cleaned = withoutCalledAddresses(said).replace(/^([^:\uff1a]*?[\u4e00-\u9fff][^:\uff1a]*?):\s*/, "$1\uff1a");
  if (cleaned && isClean(cleaned)) return joinSentence(serverText(cleaned), nextStep(status, cleaned));
  const known = action && isClean(action);
  const fallback = (key) => (known ? withAction(action, t(key)) : t(key));
  if (status === 404) return fallback("errors.not_found");
  if (status === 405) return fallback("errors.not_supported");
  if (status >= 500) return fallback("errors.internal");
  return fallback("errors.failed");
}

// The raw answer for the details toggle: the request, the status and what came back.
function rawDetail(error) {
  const lines = [];
  if (error.request) lines.push(error.request + (error.status ? " → " + error.status : ""));
  const said = error.data && typeof error.data.error === "string" ? error.data.error : "";
  if (said) lines.push(said);
  const body = String(error.raw || "");
  if (body && body.trim() !== JSON.stringify(error.data) && !said) lines.push(body.slice(0, 2000));
  if (error.cause && error.cause.message) lines.push(String(error.cause.message));
  if (!lines.length && error.message) lines.push(String(error.message));
  return lines.join("\n");
}

// The guidance text and the raw detail of any error value: an api error, another
// thrown Error (its message is judged like a server text), or a text of the console's
// own, which is already guidance and shown as it is.
export function explainError(error) {
  if (typeof error === "string") return { text: error, detail: "" };
  if (error && typeof error === "object" && typeof error.guidance === "string") {
    return { text: error.guidance, detail: error.detail || "" };
  }
  if (error && typeof error === "object" && ("status" in error || error.network)) {
    const text = guidance({
      status: error.status,
      text: error.data && typeof error.data.error === "string" ? error.data.error : "",
      body: error.raw,
      retryAfter: error.retryAfter,
      network: error.network,
    });
    return { text, detail: rawDetail(error) };
  }
  const message = error && typeof error === "object" ? String(error.message || "") : String(error || "");
  if (language() !== "zh-CN" && consoleOwnText(message)) return { text: message, detail: "" };
  const text = guidance({ status: 400, text: message });
  return { text, detail: text === message ? "" : message };
}

// The details of the errors shown last, by their text: `toast(e.message, true)` in a
// panel still gets the details toggle of the error it shows.
const recent = [];

export function rememberError(text, detail) {
  if (!detail || detail === text) return;
  recent.push({ text, detail });
  if (recent.length > 8) recent.shift();
}

export function detailFor(text) {
  for (let i = recent.length - 1; i >= 0; i--) {
    if (recent[i].text === text) return recent[i].detail;
  }
  return "";
}

// A details toggle holding the raw text, closed.
export function detailToggle(detail) {
  return el("details", { class: "error-detail" },
    el("summary", { text: t("errors.details") }),
    el("pre", { class: "error-raw", text: detail }));
}

// The box under a form (or after an element) where its errors are shown.
function errorHost(near) {
  return near.tagName === "FORM" ? near : near.closest("form") || near;
}

function existingBox(host) {
  const box = host.tagName === "FORM" ? $(":scope > .form-error", host) : host.nextElementSibling;
  return box && box.classList.contains("form-error") ? box : null;
}

function errorBox(near) {
  const host = errorHost(near);
  const found = existingBox(host);
  if (found) return found;
  const box = el("div", { class: "form-error", attrs: { role: "alert" } });
  if (host.tagName !== "FORM") {
    host.after(box);
    return box;
  }
  host.append(box);
  if (!host.dataset.errorWatch) {
    // The guidance goes once the operator changes what the form holds.
    host.dataset.errorWatch = "1";
    host.addEventListener("input", () => clearError(host));
  }
  return box;
}

// Shows the guidance for `error`. With `near` (a form, or an element of one) it goes
// into a box at the end of that form; without, or when the session has ended, into a
// toast that stays until it is closed.
export function showError(error, near) {
  const { text, detail } = explainError(error);
  if (!near || !near.isConnected || (error && error.status === 401)) {
    rememberError(text, detail);
    toast(text, true);
    return text;
  }
  const box = errorBox(near);
  box.replaceChildren(el("p", { class: "form-error-text", text }), detail && detail !== text ? detailToggle(detail) : null);
  box.classList.remove("hidden");
  if (typeof box.scrollIntoView === "function") box.scrollIntoView({ block: "nearest" });
  return text;
}

// Takes away the guidance shown for a form (when it is sent again or changed).
export function clearError(near) {
  if (!near) return;
  const box = existingBox(errorHost(near));
  if (box) box.remove();
}
