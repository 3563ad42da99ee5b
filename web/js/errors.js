// Turns what the API or the network answered into a sentence the operator can act on:
// what went wrong and what to do next, in Chinese. No address the panel called, no HTML
// and no English text from Cloudflare, libcurl or a proxy reaches the page; the raw
// answer is kept behind a "详情" toggle for whoever needs it. The panel's own Chinese
// texts are shown as they are, with the operator's input and examples they quote.
//
// `api` (core.js) puts the sentence into the error's message, so every panel that shows
// `e.message` shows guidance; `showError` adds the details and the place: next to the
// form that caused the error, or in a toast that stays until it is closed.

import { $, el, toast } from "./core.js";

// The permissions the panel's API token needs, as the credential panel lists them.
export const TOKEN_PERMISSIONS = "区域读取、DNS 编辑、区域设置编辑、缓存清除，以及账户下的隧道编辑";

const CJK = /[\u3400-\u9fff\uff00-\uffef\u3000-\u303f]/;
const URL_TEXT = /\b[a-z][a-z0-9+.-]*:\/\/[^\s"'<>，。；）]*/gi;
// An address the panel itself called, as its transport errors name it ("POST http://…:").
const CALLED_URL = /\b(?:GET|POST|PUT|PATCH|DELETE|HEAD)\s+[a-z][a-z0-9+.-]*:\/\/\S*?(?::\s|\s|$)/g;
const API_PATH = /\/client\/v4\//;
// An error page's markup (a text that merely quotes the operator's own "<b>" is no page).
const HTML_TEXT = /<(?:!doctype|\/?html|\/?head|\/?body|\/?title|h1|\/h1|center|hr)\b[^>]*>/i;
// Words that the panel's own Chinese texts use as they are.
const KEPT_WORDS = /\b(?:API Token|Account ID|Zone ID|chmod go-w)\b/g;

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

// The text without the addresses the panel called ("同步失败: PUT http://…/x: 应答过大"
// → "同步失败: 应答过大").
function withoutCalledAddresses(text) {
  return text.replace(CALLED_URL, "").replace(/\S*\/client\/v4\/\S*/g, "").replace(/\s{2,}/g, " ").trim();
}

function waitText(seconds) {
  if (seconds >= 120) return Math.ceil(seconds / 60) + " 分钟";
  return Math.max(1, Math.ceil(seconds)) + " 秒";
}

// The leading Chinese action of a server text ("解析隧道失败: POST http://…" gives
// "解析隧道失败") and the rest; the action is kept in front of the explanation.
function splitAction(text) {
  const m = /^([^:：<]{1,40}?)[:：]\s*([\s\S]*)$/.exec(text);
  if (!m || !CJK.test(m[1]) || /:\/\//.test(m[1])) return { action: "", rest: text };
  if (/^云端/.test(m[1])) return { action: "", rest: text };
  return { action: m[1].trim(), rest: m[2] };
}

// What Cloudflare (or the way to it) did, from the words of the server text; "" when the
// text names no Cloudflare failure.
function cloudCause(text) {
  const bad = /云端接口异常 \((\d+)\)/.exec(text);
  if (bad) {
    return `Cloudflare 返回了错误页面（HTTP ${bad[1]}），而不是正常的接口应答，` +
      "多半是 Cloudflare 的临时故障。请稍后重试。";
  }
  if (TOKEN_INVALID.test(text)) {
    return "Cloudflare 不接受这个 API Token（无效、已过期或已被删除）。" +
      `请在 Cloudflare 重新创建 Token，授予${TOKEN_PERMISSIONS}权限，然后到「凭证管理」保存。`;
  }
  if (RATE_LIMITED.test(text) || /云端请求失败 \(429\)/.test(text)) {
    return "Cloudflare 暂时限制了请求频率。请等一两分钟后重试。";
  }
  if (/云端错误/.test(text) && TOKEN_DENIED.test(text)) {
    return "Cloudflare 拒绝了请求：API Token 缺少所需的权限。" +
      `请在 Cloudflare 为 Token 授予${TOKEN_PERMISSIONS}权限后重试。`;
  }
  if (UNREACHABLE.test(text) && !isClean(text)) {
    return "无法连接 Cloudflare：面板所在的服务器没能连上 Cloudflare 接口（网络不通、域名解析失败或超时）。" +
      "请检查这台服务器的网络和代理设置后重试。";
  }
  const failed = /云端请求失败 \((\d+)\)/.exec(text);
  if (failed) {
    return `Cloudflare 拒绝了请求（HTTP ${failed[1]}），没有说明原因。请稍后重试；一再出现时请检查 API Token 的权限。`;
  }
  if (/云端错误/.test(text) && !isClean(text)) {
    return "Cloudflare 拒绝了这次操作，原因见详情。请检查填写的内容与 API Token 的权限后重试。";
  }
  return "";
}

// The next step that a clean server text of this status lacks.
function nextStep(status, text) {
  if (/请/.test(text)) return "";
  if (status === 404) return "它可能已被删除，请刷新后再试。";
  if (status === 409) return "请刷新后再试。";
  if (status >= 500) return "请稍后重试；一再出现时请查看面板日志。";
  return "";
}

function joinSentence(first, second) {
  if (!second) return first;
  return /[。！？]$/.test(first) ? first + second : first + "。" + second;
}

// The guidance for a failure as `api` describes it: status (0: the request never got an
// answer), the server's "error" text, the body text, the Retry-After seconds.
export function guidance({ status, text, body, retryAfter, network }) {
  const said = String(text || "").replace(/^[a-z_]+:\s+/, "").trim();
  if (network || status === 0) {
    return "无法连接到面板：浏览器没有收到面板的应答。请检查网络连接，确认面板仍在运行，然后重试。";
  }
  if (status === 401) {
    if (said && isClean(said) && said !== "未登录") return said;
    return "登录已失效，请重新登录后再继续。";
  }
  if (status === 429) {
    const base = said && isClean(said) ? said.replace(/[，,]?请稍后再试。?$/, "") : "操作过于频繁";
    return retryAfter > 0 ? `${base}：请等待 ${waitText(retryAfter)}后再试。` : `${base}：请稍等几分钟后再试。`;
  }
  const bodyText = String(body || "");
  const htmlAnswer = !said && HTML_TEXT.test(bodyText);
  if ((status === 502 || status === 503 || status === 504 || htmlAnswer) && !(said && isClean(said))) {
    return `Cloudflare 返回了错误页面（HTTP ${status}），面板暂时无法应答。请稍后重试；` +
      "一再出现时请确认面板与本机隧道仍在运行。";
  }
  if (status === 403) {
    if (said && isClean(said)) {
      return joinSentence(said, "请直接打开面板的地址并刷新页面后重试。");
    }
    return "面板拒绝了这次请求。请刷新页面后重试。";
  }
  if (status === 413) return "提交的内容过大，面板不接受。请减少内容后重试。";
  const { action, rest } = splitAction(said);
  const cause = cloudCause(rest) || cloudCause(said);
  if (cause) return action ? `${action}：${cause}` : cause;
  if (said && isClean(said)) return joinSentence(said, nextStep(status, said));
  const cleaned = withoutCalledAddresses(said).replace(/^([^:：]*?[\u4e00-\u9fff][^:：]*?):\s*/, "$1：");
  if (cleaned && isClean(cleaned)) return joinSentence(cleaned, nextStep(status, cleaned));
  const prefix = action && isClean(action) ? action + "：" : "";
  if (status === 404) return prefix + "要找的内容不存在，可能已被删除。请刷新后再试。";
  if (status === 405) return prefix + "面板不支持这个操作。请刷新页面后重试；一再出现时请升级面板。";
  if (status >= 500) return prefix + "面板内部出错，原因见详情。请稍后重试；一再出现时请查看面板日志。";
  return prefix + "操作没有完成，原因见详情。请检查填写的内容后重试。";
}

// The raw answer for the "详情" toggle: the request, the status and what came back.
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
  const text = guidance({ status: 400, text: message });
  return { text, detail: text === message ? "" : message };
}

// The details of the errors shown last, by their text: `toast(e.message, true)` in a
// panel still gets the "详情" toggle of the error it shows.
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

// A "详情" toggle holding the raw text, closed.
export function detailToggle(detail) {
  return el("details", { class: "error-detail" },
    el("summary", { text: "详情" }),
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
