// The account panel's export and import card: the configuration document as a download
// (with the secrets when the password is given again), and an import (an export document
// or a connector's config.yml) read from a file, shown as a dry run table first and
// applied only by the confirm button.
//
// The card is built here and added to the account panel; the file's text is kept from the
// dry run to the confirmation, so what is applied is what was previewed.
import { $, api, el, formSubmitBtn, withBusy, toast } from "../core.js";
import { clearError, serverText, showError } from "../errors.js";
import { fmtNumber, onLanguageChange, t, translate } from "../i18n.js";

const ACTIONS = ["create", "change", "same", "refuse"];

let pending = null;  // { text, report } of the dry run shown, until applied or dropped

function label(tagName, key, options) {
  return el(tagName, Object.assign({}, options, {
    attrs: Object.assign({ "data-i18n": key }, (options && options.attrs) || {}),
  }));
}

function buildCard() {
  const form = el("form", { id: "import-form", class: "inline-form" },
    el("label", { class: "field grow", attrs: { for: "import-file" } },
      label("span", "portable.import.file", { class: "label" }),
      el("input", { id: "import-file", attrs: {
        name: "file", type: "file", required: "",
        accept: ".json,.yml,.yaml,application/json,application/yaml,text/yaml",
      } })),
    label("button", "portable.import.preview", { class: "btn", attrs: { type: "submit" } }));
  const card = el("div", { id: "portable-card", class: "card form-grid" },
    el("div", { class: "card-title-row" }, label("h2", "portable.title")),
    label("p", "portable.lead", { class: "hint" }),
    el("div", { class: "inline-form" },
      label("button", "portable.export.download", { id: "btn-export", class: "btn", attrs: { type: "button" } })),
    el("form", { id: "export-secrets-form", class: "inline-form" },
      el("label", { class: "field grow", attrs: { for: "export-password" } },
        label("span", "portable.export.password", { class: "label" }),
        el("input", { id: "export-password", attrs: {
          name: "password", type: "password", required: "", autocomplete: "current-password",
        } })),
      label("button", "portable.export.secrets", { class: "btn", attrs: { type: "submit" } })),
    form,
    el("div", { id: "import-plan", class: "hidden" },
      el("p", { id: "import-summary", attrs: { role: "status" } }),
      el("div", { class: "table-wrap" },
        el("table", { id: "import-table", class: "data-table" },
          el("thead", {}, el("tr", {},
            label("th", "portable.col.hostname", { attrs: { scope: "col" } }),
            label("th", "portable.col.service", { attrs: { scope: "col" } }),
            label("th", "portable.col.action", { attrs: { scope: "col" } }),
            label("th", "portable.col.reason", { attrs: { scope: "col" } }))),
          el("tbody", {}))),
      el("div", { class: "inline-form" },
        label("button", "portable.import.confirm", { id: "btn-import-confirm", class: "btn primary", attrs: { type: "button" } }),
        label("button", "portable.import.cancel", { id: "btn-import-cancel", class: "btn ghost", attrs: { type: "button" } }))));
  translate(card);
  return card;
}

function note(row) {
  const parts = [];
  if (row.protected) parts.push(t("portable.protected"));
  if (row.reason) parts.push(serverText(row.reason));
  if (row.changes && row.changes.length) {
    parts.push(t("portable.changes", { fields: row.changes.map((f) => t("portable.field." + f)).join(t("portable.list.separator")) }));
  }
  if (row.publish_error) parts.push(t("portable.not.published", { error: serverText(row.publish_error) }));
  return parts.join(" ");
}

// One row of the plan table: what it names, what it is, and what the import does with it.
function planRow(item, kind, name, what) {
  return el("tr", { class: `import-row ${kind}import-${item.action}`, data: { action: item.action } },
    el("td", { class: "import-host", text: name }),
    el("td", { text: what }),
    el("td", { class: "import-action", text: t("portable.action." + item.action) }),
    el("td", { class: "import-note", text: note(item) }));
}

function renderPlan() {
  const box = $("#import-plan");
  if (!pending) {
    box.classList.add("hidden");
    return;
  }
  const { report } = pending;
  const counts = {};
  for (const action of ACTIONS) counts[action] = fmtNumber(report.counts[action] || 0);
  $("#import-summary").textContent =
    t(report.applied ? "portable.summary.applied" : "portable.summary.dry", counts) +
    (report.publish_error ? " " + t("portable.not.published", { error: serverText(report.publish_error) }) : "");
  const webhooks = report.webhooks || [];
  const cache = report.cache || [];
  $("#import-table tbody").replaceChildren(
    ...report.rows.map((row) => planRow(row, "", row.hostname, row.service)),
    ...webhooks.map((hook) => planRow(hook, "import-webhook ", hook.name, t("portable.webhook"))),
    ...cache.map((c) => planRow(c, "import-cache ", c.domain, t("portable.cache", { mode: c.mode }))));
  // The counts are the mappings'; webhooks and cache settings are written by the same confirm.
  const writing = (item) => item.action === "create" || item.action === "change";
  const writes = (report.counts.create || 0) + (report.counts.change || 0) +
    webhooks.filter(writing).length + cache.filter(writing).length;
  $("#btn-import-confirm").classList.toggle("hidden", report.applied || writes === 0);
  $("#btn-import-cancel").classList.toggle("hidden", report.applied);
  box.classList.remove("hidden");
}

async function runImport(text, confirm) {
  return api("/api/import", { method: "POST", body: { document: text, confirm } });
}

function exportFileName() {
  const now = new Date().toISOString().replace(/[-:]/g, "").slice(0, 15);
  return "quorvane-export-" + now + ".json";
}

// The document as a file download; with the password, also the secrets.
async function downloadExport(button, password) {
  await withBusy(button, t("portable.export.busy"), async () => {
    try {
      const doc = password === undefined
        ? await api("/api/export")
        : await api("/api/export", { method: "POST", body: { password, secrets: true } });
      const blob = new Blob([JSON.stringify(doc, null, 2) + "\n"], { type: "application/json" });
      const link = el("a", { attrs: { href: URL.createObjectURL(blob), download: exportFileName() } });
      document.body.append(link);
      link.click();
      link.remove();
      setTimeout(() => URL.revokeObjectURL(link.href), 1000);
      toast(t(password === undefined ? "portable.export.done" : "portable.export.done.secrets"));
      if (password !== undefined) $("#export-secrets-form").reset();
    } catch (e) {
      showError(e, password === undefined ? button : $("#export-secrets-form"));
    }
  });
}

async function previewImport(event) {
  event.preventDefault();
  const form = event.currentTarget;
  clearError(form);
  const file = form.elements.file.files[0];
  if (!file) return;
  await withBusy(formSubmitBtn(form, event), t("portable.import.reading"), async () => {
    try {
      const text = await file.text();
      pending = { text, report: await runImport(text, false) };
    } catch (e) {
      pending = null;
      showError(e, form);
    }
    renderPlan();
  });
}

async function confirmImport(button) {
  if (!pending) return;
  await withBusy(button, t("portable.import.applying"), async () => {
    try {
      const report = await runImport(pending.text, true);
      pending = { text: pending.text, report };
      toast(t("portable.import.done", { create: fmtNumber(report.counts.create || 0), change: fmtNumber(report.counts.change || 0) }));
      $("#import-form").reset();
    } catch (e) {
      showError(e, button);
    }
    renderPlan();
  });
}

function install() {
  const section = $('.panel[data-panel="account"]');
  if (!section || $("#portable-card")) return;
  section.append(buildCard());
  $("#btn-export").addEventListener("click", (event) => downloadExport(event.currentTarget));
  $("#export-secrets-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const form = event.currentTarget;
    clearError(form);
    downloadExport(formSubmitBtn(form, event), form.elements.password.value);
  });
  $("#import-form").addEventListener("submit", previewImport);
  $("#btn-import-confirm").addEventListener("click", (event) => confirmImport(event.currentTarget));
  $("#btn-import-cancel").addEventListener("click", () => {
    pending = null;
    $("#import-form").reset();
    renderPlan();
  });
  onLanguageChange(() => {
    if (pending) renderPlan();
  });
}

install();
