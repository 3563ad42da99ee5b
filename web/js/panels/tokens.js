// The account panel's API token card: the operator's tokens (name, scope, made, last used,
// expiry), a form that makes one and shows its secret once with a copy button, and
// revocation behind the console's confirm dialog.
//
// The card is built here and added to the account panel, so that the panel's own module
// needs no change: it refreshes on every arrival on the panel (the router marks each one
// in the section's data-arrival) and redraws its list after a language switch.
import { $, api, el, fmtTime, formSubmitBtn, tag, toast, withBusy } from "../core.js";
import { confirmDialog } from "../dialog.js";
import { clearError, showError } from "../errors.js";
import { onLanguageChange, t, translate } from "../i18n.js";

const EXPIRY_CHOICES = ["", "7", "30", "90", "365"];

let tokens = [];
let listed = false;

// An element whose text (and attributes) the catalogue fills, now and after a switch.
function label(tagName, key, options) {
  return el(tagName, Object.assign({}, options, {
    attrs: Object.assign({ "data-i18n": key }, (options && options.attrs) || {}),
  }));
}

function option(value, key) {
  return el("option", { attrs: { value, "data-i18n": key } });
}

function buildCard() {
  const expiry = el("select", { id: "token-expiry", attrs: { name: "expires_in_days" } },
    ...EXPIRY_CHOICES.map((days) => option(days, "tokens.expiry." + (days || "never"))));
  const form = el("form", { id: "token-form", class: "inline-form" },
    el("label", { class: "field grow", attrs: { for: "token-name" } },
      label("span", "tokens.name", { class: "label" }),
      el("input", { id: "token-name", attrs: {
        name: "name", type: "text", maxlength: "64", autocomplete: "off", spellcheck: "false", required: "",
        "data-i18n-attr": "placeholder:tokens.name.placeholder",
      } })),
    el("label", { class: "field", attrs: { for: "token-scope" } },
      label("span", "tokens.scope", { class: "label" }),
      el("select", { id: "token-scope", attrs: { name: "scope" } },
        option("read", "tokens.scope.read"), option("full", "tokens.scope.full"))),
    el("label", { class: "field", attrs: { for: "token-expiry" } },
      label("span", "tokens.expiry", { class: "label" }), expiry),
    label("button", "tokens.create", { class: "btn primary", attrs: { type: "submit" } }));
  const secret = el("div", { id: "token-secret", class: "hint-box hidden", attrs: { role: "status" } },
    el("p", {}, label("strong", "tokens.once")),
    el("div", { class: "token-secret-row" },
      el("code", { id: "token-secret-value", class: "token-secret" }),
      label("button", "tokens.copy", { id: "btn-token-copy", class: "btn sm", attrs: { type: "button" } })),
    label("button", "tokens.done", { id: "btn-token-done", class: "btn sm ghost", attrs: { type: "button" } }));
  const card = el("div", { id: "tokens-card", class: "card form-grid" },
    el("div", { class: "card-title-row" }, label("h2", "tokens.title")),
    label("p", "tokens.lead", { class: "hint" }),
    form,
    secret,
    el("div", { id: "token-list" }));
  translate(card);
  return card;
}

function scopeTag(scope) {
  return tag(t(scope === "full" ? "tokens.scope.full" : "tokens.scope.read"), scope === "full" ? undefined : true);
}

function expiryCell(token) {
  if (!token.expires_at) return t("tokens.never.expires");
  const when = fmtTime(token.expires_at);
  return token.expired ? el("span", {}, when + " ", tag(t("tokens.expired"), false)) : when;
}

function tokenRow(token) {
  const revoke = el("button", {
    class: "btn sm danger",
    text: t("tokens.revoke"),
    attrs: { type: "button", "aria-label": t("tokens.revoke.aria", { name: token.name }) },
    data: { revoke: token.id, name: token.name },
  });
  return el("tr", { data: { tokenId: token.id } },
    el("td", { class: "token-name", text: token.name }),
    el("td", {}, scopeTag(token.scope)),
    el("td", { text: fmtTime(token.created_at) }),
    el("td", { text: token.last_used_at ? fmtTime(token.last_used_at) : t("tokens.never.used") }),
    el("td", {}, expiryCell(token)),
    el("td", {}, revoke));
}

function renderList() {
  const box = $("#token-list");
  if (!box) return;
  if (!tokens.length) {
    box.replaceChildren(el("p", { class: "muted", text: t("tokens.empty") }));
    return;
  }
  const head = ["tokens.col.name", "tokens.col.scope", "tokens.col.created", "tokens.col.used",
    "tokens.col.expires", "tokens.col.actions"].map((key) => el("th", { text: t(key), attrs: { scope: "col" } }));
  box.replaceChildren(el("div", { class: "table-wrap" }, el("table", {},
    el("thead", {}, el("tr", {}, ...head)),
    el("tbody", {}, ...tokens.map(tokenRow)))));
}

export async function loadTokens() {
  try {
    const data = await api("/api/tokens");
    tokens = Array.isArray(data.tokens) ? data.tokens : [];
    listed = true;
    renderList();
  } catch (e) {
    $("#token-list").replaceChildren(el("p", { class: "muted", text: e.message }));
  }
}

function showSecret(value) {
  $("#token-secret-value").textContent = value;
  $("#token-secret").classList.remove("hidden");
}

function hideSecret() {
  $("#token-secret-value").textContent = "";
  $("#token-secret").classList.add("hidden");
}

async function copySecret(button) {
  const value = $("#token-secret-value").textContent;
  try {
    await navigator.clipboard.writeText(value);
    toast(t("tokens.copied"));
  } catch (_) {
    // No clipboard (plain HTTP from another machine): select the text for a manual copy.
    const range = document.createRange();
    range.selectNodeContents($("#token-secret-value"));
    const selection = window.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
    toast(t("tokens.copy.failed"), true);
  }
  button.focus();
}

async function createToken(event) {
  event.preventDefault();
  const form = event.currentTarget;
  clearError(form);
  hideSecret();
  const days = form.elements.expires_in_days.value;
  const body = { name: form.elements.name.value.trim(), scope: form.elements.scope.value };
  if (days) body.expires_in_days = Number(days);
  await withBusy(formSubmitBtn(form, event), t("tokens.creating"), async () => {
    try {
      const made = await api("/api/tokens", { method: "POST", body });
      form.elements.name.value = "";
      showSecret(made.token);
      toast(t("tokens.created"));
      await loadTokens();
    } catch (e) {
      showError(e, form);
    }
  });
}

async function revokeToken(button) {
  const name = button.dataset.name;
  const sure = await confirmDialog({
    title: t("tokens.revoke.title"),
    text: t("tokens.revoke.confirm", { name }),
    confirmLabel: t("tokens.revoke"),
    danger: true,
    returnFocus: button,
  });
  if (!sure) return;
  await withBusy(button, t("tokens.revoking"), async () => {
    try {
      await api("/api/tokens/" + encodeURIComponent(button.dataset.revoke), { method: "DELETE" });
      toast(t("tokens.revoked"));
    } catch (e) {
      showError(e);
    }
  });
  await loadTokens();
}

function install() {
  const section = $('.panel[data-panel="account"]');
  if (!section || $("#tokens-card")) return;
  section.append(buildCard());
  $("#token-form").addEventListener("submit", createToken);
  $("#btn-token-copy").addEventListener("click", (event) => copySecret(event.currentTarget));
  $("#btn-token-done").addEventListener("click", hideSecret);
  $("#token-list").addEventListener("click", (event) => {
    const button = event.target.closest("button[data-revoke]");
    if (button) revokeToken(button);
  });
  // The router marks each arrival on the panel; the list is read again at each.
  new MutationObserver(() => {
    hideSecret();
    loadTokens();
  }).observe(section, { attributes: true, attributeFilter: ["data-arrival"] });
  onLanguageChange(() => {
    if (listed) renderList();
  });
}

install();
