// Cloudflare's tunnel health notification card of the alerts panel: the policy as
// Cloudflare has it (on, paused or not set up, the tunnels it covers, what went behind the
// panel's back), a form with the addresses and the webhook, save, and remove behind the
// console's confirm dialog. The server makes and removes the policy and its webhook
// destination; this only shows and sends what the operator chose.
//
// The saved webhook URL comes back masked. The field shows it as it came: sent back
// unchanged it keeps the destination, cleared it drops it, anything else makes a new one.
import { api, el, toast, withBusy } from "../core.js";
import { confirmDialog } from "../dialog.js";
import { clearError, matchServerText, showError } from "../errors.js";
import { t } from "../i18n.js";

const PATH = "/api/alerts/cloudflare";
// The server's refusal of a token that lacks the Notifications permission.
const PERMISSION_KEY = "cloud_alert_permission_missing";

function lines(text) {
  return String(text || "").split(/[\s,;\uFF0C\uFF1B]+/).map((s) => s.trim()).filter(Boolean);
}

function field(id, labelKey, control, hintKey) {
  return el("div", { class: "form-row" },
    el("label", { attrs: { for: id }, text: t(labelKey) }),
    control,
    hintKey ? el("p", { class: "hint", text: t(hintKey) }) : null);
}

function stateTag(view) {
  if (!view.configured) return el("span", { class: "tag off", data: { slot: "cfalerts-state" }, text: t("cfalerts.state.off") });
  if (view.drift === "policy_missing") return el("span", { class: "tag off", data: { slot: "cfalerts-state" }, text: t("cfalerts.state.missing") });
  const on = view.enabled;
  return el("span", { class: "tag" + (on ? " on" : " off"), data: { slot: "cfalerts-state" }, text: t(on ? "cfalerts.state.on" : "cfalerts.state.paused") });
}

function tunnelNames(list) {
  if (!list || !list.length) return t("cfalerts.tunnels.none");
  return list.map((tunnel) => tunnel.name || tunnel.id).join(t("cfalerts.tunnels.separator"));
}

// What the operator should know before changing anything: drift, stale tunnels, none yet.
function notices(view) {
  const out = [];
  if (view.drift) out.push(el("p", { class: "hint-box warn", data: { drift: view.drift }, text: t("cfalerts.drift." + view.drift) }));
  if (view.configured && view.stale && view.drift !== "policy_missing") {
    out.push(el("p", { class: "hint-box", data: { slot: "cfalerts-stale" }, text: t("cfalerts.stale", { list: tunnelNames(view.panel_tunnels) }) }));
  }
  if (!view.panel_tunnels || !view.panel_tunnels.length) {
    out.push(el("p", { class: "hint-box", text: t("cfalerts.no_tunnels") }));
  }
  return out;
}

function summary(view) {
  if (!view.configured || view.drift === "policy_missing") return null;
  return el("dl", { class: "cfalerts-summary" },
    el("dt", { text: t("cfalerts.covered") }),
    el("dd", { data: { slot: "cfalerts-tunnels" }, text: tunnelNames(view.tunnels) }),
    el("dt", { text: t("cfalerts.current_webhook") }),
    el("dd", { data: { slot: "cfalerts-webhook" }, text: view.webhook_url ? view.webhook_url + (view.webhook_type ? " (" + view.webhook_type + ")" : "") : t("cfalerts.webhook.none") }));
}

// The refusal of a token without the Notifications permission, as steps to follow.
function permissionGuide(error) {
  const said = error && error.data && typeof error.data.error === "string" ? error.data.error : "";
  const found = said ? matchServerText(said) : null;
  if (!found || found.key !== PERMISSION_KEY) return null;
  return el("div", { class: "hint-box warn", data: { slot: "cfalerts-permission" }, attrs: { role: "alert" } },
    el("p", {}, el("strong", { text: t("cfalerts.permission.title") })),
    el("p", { text: t("cfalerts.permission.steps") }));
}

function card(root) {
  let box = root.querySelector("#cfalerts-card");
  if (!box) {
    box = el("section", { id: "cfalerts-card", class: "card form-grid", attrs: { "aria-labelledby": "cfalerts-title" } });
    root.replaceChildren(box);
  }
  return box;
}

function head(view) {
  return el("div", { class: "card-title-row" },
    el("h2", { id: "cfalerts-title" }, t("cfalerts.title"), " ", view ? stateTag(view) : null));
}

function render(root, view) {
  const box = card(root);
  const emails = el("textarea", { id: "cfalerts-emails", attrs: { name: "emails", rows: "3", autocomplete: "off", spellcheck: "false" } });
  emails.value = (view.emails || []).join("\n");
  const shownUrl = view.drift === "webhook_missing" ? "" : (view.webhook_url || "");
  const url = el("input", { id: "cfalerts-webhook", attrs: { name: "webhook_url", type: "url", autocomplete: "off", spellcheck: "false", placeholder: "https://" } });
  url.value = shownUrl;
  const secret = el("input", { id: "cfalerts-secret", attrs: { name: "webhook_secret", type: "password", autocomplete: "new-password" } });
  const enabled = el("input", { id: "cfalerts-enabled", attrs: { name: "enabled", type: "checkbox" } });
  enabled.checked = view.configured ? view.enabled || view.drift === "policy_missing" : true;
  const save = el("button", { class: "btn primary", attrs: { type: "submit" }, data: { act: "cfalerts-save" }, text: t("cfalerts.save") });
  const remove = el("button", { class: "btn danger", attrs: { type: "button" }, data: { act: "cfalerts-remove" }, text: t("cfalerts.remove") });
  remove.disabled = !view.configured;
  const form = el("form", { id: "cfalerts-form", class: "cfalerts-form", attrs: { novalidate: "" } },
    field("cfalerts-emails", "cfalerts.emails", emails),
    field("cfalerts-webhook", "cfalerts.webhook", url, shownUrl ? "cfalerts.webhook.kept" : "cfalerts.webhook.hint"),
    field("cfalerts-secret", "cfalerts.secret", secret),
    el("label", { class: "check", attrs: { for: "cfalerts-enabled" } }, enabled, " ", t("cfalerts.enabled")),
    el("div", { class: "form-actions" }, save, remove));

  form.addEventListener("submit", (event) => {
    event.preventDefault();
    clearError(form);
    const body = { emails: lines(emails.value), enabled: enabled.checked };
    const typed = url.value.trim();
    // The masked URL sent back as it came keeps the destination.
    if (typed !== shownUrl || !shownUrl) body.webhook_url = typed;
    if (secret.value) body.webhook_secret = secret.value;
    withBusy(save, t("cfalerts.saving"), async () => {
      try {
        const stored = await api(PATH, { method: "PUT", body });
        toast(t("cfalerts.saved"));
        render(root, stored);
      } catch (error) {
        const guide = permissionGuide(error);
        const old = box.querySelector('[data-slot="cfalerts-permission"]');
        if (old) old.remove();
        if (guide) form.before(guide);
        showError(error, form);
      }
    });
  });
  remove.addEventListener("click", async () => {
    const sure = await confirmDialog({
      title: t("cfalerts.remove.title"),
      text: t("cfalerts.remove.confirm"),
      confirmLabel: t("cfalerts.remove"),
      danger: true,
      returnFocus: remove,
    });
    if (!sure) return;
    await withBusy(remove, t("cfalerts.removing"), async () => {
      try {
        await api(PATH, { method: "DELETE" });
        toast(t("cfalerts.removed"));
        await loadCloudflareAlerts(root);
      } catch (error) {
        showError(error, form);
      }
    });
  });

  const parts = [head(view), el("p", { class: "hint", text: t("cfalerts.lead") }), ...notices(view), summary(view), form];
  box.replaceChildren(...parts.filter(Boolean));
}

export async function loadCloudflareAlerts(root) {
  if (!root) return;
  const box = card(root);
  box.replaceChildren(head(null), el("p", { class: "muted", text: t("cfalerts.loading") }));
  try {
    render(root, await api(PATH));
  } catch (error) {
    const guide = permissionGuide(error);
    const place = el("div");
    box.replaceChildren(head(null), el("p", { class: "hint", text: t("cfalerts.lead") }), guide || place);
    if (!guide) showError(error, place);
  }
}
