// The alerts panel's webhooks card: the panel's own alerts (a service down after two
// failed checks, answering again, the connector stopping or starting) posted to each
// webhook. The list shows each webhook's masked URL, its preset and how the last delivery
// went; the form adds or edits one (the URL left empty on an edit keeps the stored one),
// with the preset's own fields; the test button sends a test alert now and shows the result.
import { $, api, el, fmtTime, formSubmitBtn, tag, toast, withBusy } from "../core.js";
import { confirmDialog } from "../dialog.js";
import { clearError, serverText, showError } from "../errors.js";
import { t, translate } from "../i18n.js";

const PRESETS = ["generic", "ntfy", "gotify", "telegram", "slack", "dingtalk", "feishu", "wecom"];
const EVENTS = ["service_down", "service_up", "connector_stopped", "connector_started"];
// The extra parameters each preset takes, each with its own field.
const PRESET_PARAMS = { telegram: ["chat_id"], gotify: ["priority"] };

let hooks = [];
let editing = null;  // the webhook being edited, or null when adding
const testResults = new Map();  // webhook id -> the last test button's result

function label(tagName, key, options) {
  return el(tagName, Object.assign({}, options, {
    attrs: Object.assign({ "data-i18n": key }, (options && options.attrs) || {}),
  }));
}

function paramField(name) {
  const id = "webhook-param-" + name.replace("_", "-");
  return el("label", { class: "field hidden", attrs: { for: id }, data: { param: name } },
    label("span", "webhooks.param." + name, { class: "label" }),
    el("input", { id, attrs: {
      name: "param-" + name, type: "text", autocomplete: "off", spellcheck: "false",
      "data-i18n-attr": "placeholder:webhooks.param." + name + ".placeholder",
    } }));
}

function buildCard() {
  const events = el("fieldset", { class: "field webhook-events" },
    label("legend", "webhooks.events", { class: "label" }),
    ...EVENTS.map((kind) => el("label", { class: "check" },
      el("input", { attrs: { type: "checkbox", name: "events", value: kind, checked: "" } }),
      label("span", "webhooks.event." + kind))));
  const form = el("form", { id: "webhook-form", class: "form-grid", attrs: { novalidate: "" } },
    label("h3", "webhooks.form.add", { id: "webhook-form-title" }),
    el("label", { class: "field", attrs: { for: "webhook-name" } },
      label("span", "webhooks.name", { class: "label" }),
      el("input", { id: "webhook-name", attrs: {
        name: "name", type: "text", maxlength: "64", autocomplete: "off", required: "",
        "data-i18n-attr": "placeholder:webhooks.name.placeholder",
      } })),
    el("label", { class: "field", attrs: { for: "webhook-preset" } },
      label("span", "webhooks.preset", { class: "label" }),
      el("select", { id: "webhook-preset", attrs: { name: "preset" } },
        ...PRESETS.map((p) => label("option", "webhooks.preset." + p, { attrs: { value: p } })))),
    el("label", { class: "field grow", attrs: { for: "webhook-url" } },
      label("span", "webhooks.url", { class: "label" }),
      el("input", { id: "webhook-url", attrs: {
        name: "url", type: "text", inputmode: "url", autocomplete: "off", spellcheck: "false",
        "data-i18n-attr": "placeholder:webhooks.url.placeholder",
      } })),
    label("p", "webhooks.url.hint.generic", { id: "webhook-url-hint", class: "hint" }),
    ...Object.values(PRESET_PARAMS).flat().map(paramField),
    events,
    el("div", { class: "form-actions" },
      label("button", "webhooks.save", { id: "btn-webhook-save", class: "btn primary", attrs: { type: "submit" } }),
      label("button", "webhooks.cancel", { id: "btn-webhook-cancel", class: "btn ghost hidden", attrs: { type: "button" } })));
  const card = el("div", { id: "webhooks-card", class: "card" },
    el("div", { class: "card-title-row" }, label("h2", "webhooks.title")),
    label("p", "webhooks.lead", { class: "hint" }),
    el("div", { id: "webhook-list" }),
    form);
  translate(card);
  return card;
}

function presetLabel(preset) {
  return PRESETS.includes(preset) ? t("webhooks.preset." + preset) : preset;
}

function lastCell(hook) {
  const result = testResults.get(hook.id) || hook.last;
  if (!result) return el("span", { class: "muted", text: t("webhooks.last.never") });
  const status = result.ok ? tag(t("webhooks.last.ok"), true) : tag(t("webhooks.last.failed"), false);
  return el("span", { class: "webhook-result", data: { ok: result.ok ? "1" : "0" } },
    status, " ", el("span", { class: "muted", text: fmtTime(result.at) }),
    result.ok ? null : el("span", { class: "webhook-error", text: " " + serverText(result.error) }));
}

function rowButton(action, key, hook) {
  return el("button", {
    class: action === "delete" ? "btn sm danger" : "btn sm",
    text: t("webhooks." + key),
    attrs: { type: "button", "aria-label": t("webhooks." + key + ".aria", { name: hook.name }) },
    data: { action, id: hook.id },
  });
}

function hookRow(hook) {
  const events = (hook.events || []).map((kind) => t("webhooks.event." + kind)).join(t("webhooks.events.joiner"));
  return el("tr", { data: { webhookId: hook.id } },
    el("td", { class: "webhook-name", text: hook.name }),
    el("td", { class: "webhook-preset", text: presetLabel(hook.preset) }),
    el("td", {}, el("code", { class: "webhook-url", text: hook.url })),
    el("td", { class: "webhook-event-list", text: events }),
    el("td", { class: "webhook-last" }, lastCell(hook)),
    el("td", { class: "row-actions" },
      rowButton("test", "test", hook), rowButton("edit", "edit", hook), rowButton("delete", "delete", hook)));
}

function renderList(root) {
  const box = $("#webhook-list", root);
  if (!hooks.length) {
    box.replaceChildren(el("p", { class: "muted", text: t("webhooks.empty") }));
    return;
  }
  const head = ["name", "preset", "url", "events", "last", "actions"]
    .map((key) => el("th", { text: t("webhooks.col." + key), attrs: { scope: "col" } }));
  box.replaceChildren(el("div", { class: "table-wrap" }, el("table", {},
    el("thead", {}, el("tr", {}, ...head)),
    el("tbody", {}, ...hooks.map(hookRow)))));
}

async function refresh(root) {
  try {
    const data = await api("/api/alerts/webhooks");
    hooks = Array.isArray(data.webhooks) ? data.webhooks : [];
    renderList(root);
  } catch (e) {
    $("#webhook-list", root).replaceChildren(el("p", { class: "muted", text: e.message }));
  }
}

// Shows the fields and the URL hint of the chosen preset.
function showPresetFields(form) {
  const preset = form.elements.preset.value;
  const wanted = PRESET_PARAMS[preset] || [];
  for (const field of form.querySelectorAll("[data-param]")) {
    field.classList.toggle("hidden", !wanted.includes(field.dataset.param));
  }
  const hint = $("#webhook-url-hint", form);
  hint.dataset.i18n = "webhooks.url.hint." + preset;
  hint.textContent = t(hint.dataset.i18n);
}

function fillForm(form, hook) {
  editing = hook;
  form.reset();
  clearError(form);
  const title = $("#webhook-form-title", form);
  title.dataset.i18n = hook ? "webhooks.form.edit" : "webhooks.form.add";
  title.textContent = t(title.dataset.i18n);
  const url = form.elements.url;
  url.dataset.i18nAttr = "placeholder:" + (hook ? "webhooks.url.keep" : "webhooks.url.placeholder");
  url.placeholder = t(hook ? "webhooks.url.keep" : "webhooks.url.placeholder");
  $("#btn-webhook-cancel", form).classList.toggle("hidden", !hook);
  if (hook) {
    form.elements.name.value = hook.name;
    form.elements.preset.value = hook.preset;
    for (const box of form.querySelectorAll('input[name="events"]')) box.checked = hook.events.includes(box.value);
    for (const [key, value] of Object.entries(hook.params || {})) {
      const input = form.elements["param-" + key];
      if (input) input.value = value;
    }
  }
  showPresetFields(form);
}

function formBody(form) {
  const preset = form.elements.preset.value;
  const params = {};
  for (const key of PRESET_PARAMS[preset] || []) params[key] = form.elements["param-" + key].value.trim();
  const body = {
    name: form.elements.name.value.trim(),
    preset,
    params,
    events: Array.from(form.querySelectorAll('input[name="events"]:checked')).map((box) => box.value),
  };
  const url = form.elements.url.value.trim();
  if (url || !editing) body.url = url;
  return body;
}

async function save(root, event) {
  event.preventDefault();
  const form = event.currentTarget;
  clearError(form);
  const path = editing ? "/api/alerts/webhooks/" + encodeURIComponent(editing.id) : "/api/alerts/webhooks";
  await withBusy(formSubmitBtn(form, event), t("webhooks.saving"), async () => {
    try {
      await api(path, { method: editing ? "PUT" : "POST", body: formBody(form) });
      toast(t("webhooks.saved"));
      fillForm(form, null);
      await refresh(root);
    } catch (e) {
      showError(e, form);
    }
  });
}

async function sendTest(root, button, hook) {
  await withBusy(button, t("webhooks.testing"), async () => {
    try {
      const result = await api("/api/alerts/webhooks/" + encodeURIComponent(hook.id) + "/test", { method: "POST" });
      testResults.set(hook.id, result);
      if (result.ok) toast(t("webhooks.test.ok", { name: hook.name }));
      else toast(t("webhooks.test.failed", { name: hook.name, error: serverText(result.error) }), true);
    } catch (e) {
      showError(e);
    }
  });
  await refresh(root);
  const row = root.querySelector(`tr[data-webhook-id="${CSS.escape(String(hook.id))}"] button[data-action="test"]`);
  if (row) row.focus();
}

async function remove(root, button, hook) {
  const sure = await confirmDialog({
    title: t("webhooks.delete.title"),
    text: t("webhooks.delete.confirm", { name: hook.name }),
    confirmLabel: t("webhooks.delete"),
    danger: true,
    returnFocus: button,
  });
  if (!sure) return;
  await withBusy(button, t("webhooks.deleting"), async () => {
    try {
      await api("/api/alerts/webhooks/" + encodeURIComponent(hook.id), { method: "DELETE" });
      testResults.delete(hook.id);
      if (editing && editing.id === hook.id) fillForm($("#webhook-form", root), null);
      toast(t("webhooks.deleted"));
    } catch (e) {
      showError(e);
    }
  });
  await refresh(root);
}

function onListClick(root, event) {
  const button = event.target.closest("button[data-action]");
  if (!button) return;
  const hook = hooks.find((h) => String(h.id) === button.dataset.id);
  if (!hook) return;
  if (button.dataset.action === "test") sendTest(root, button, hook);
  if (button.dataset.action === "delete") remove(root, button, hook);
  if (button.dataset.action === "edit") {
    const form = $("#webhook-form", root);
    fillForm(form, hook);
    form.elements.name.focus();
  }
}

function install(root) {
  root.append(buildCard());
  const form = $("#webhook-form", root);
  form.addEventListener("submit", (event) => save(root, event));
  form.elements.preset.addEventListener("change", () => showPresetFields(form));
  $("#btn-webhook-cancel", form).addEventListener("click", () => fillForm(form, null));
  $("#webhook-list", root).addEventListener("click", (event) => onListClick(root, event));
  fillForm(form, null);
}

export async function loadWebhooks(root) {
  if (!root) return;
  if (!$("#webhooks-card", root)) install(root);
  await refresh(root);
}
