// The audit log panel (#/audit): every change made through the API, newest first, with
// filters by object (kind), actor, outcome and time, and pages. The filters and the page
// live in the route's query (#/audit?kind=mappings&actor=admin&page=2), so a reload, Back
// and a bookmark show the same selection.
import { $, api, el, fmtTime, tag } from "../core.js";
import { fmtNumber, has, onLanguageChange, t, translate } from "../i18n.js";
import { activePanel, registerPanel, setRouteParams } from "../router.js";

const PAGE_SIZE = 50;
const FILTERS = ["kind", "actor", "outcome", "from", "to"];

let last = null; // the latest answer, redrawn after a language switch

function label(tagName, key, options) {
  return el(tagName, Object.assign({}, options, {
    attrs: Object.assign({ "data-i18n": key }, (options && options.attrs) || {}),
  }));
}

function field(id, key, control) {
  return el("label", { class: "field", attrs: { for: id } }, label("span", key, { class: "label" }), control);
}

function buildControls() {
  const form = el("form", { id: "audit-filters", class: "table-tools" },
    field("audit-kind", "audit.filter.kind", el("select", { id: "audit-kind", attrs: { name: "kind" } })),
    field("audit-actor", "audit.filter.actor", el("select", { id: "audit-actor", attrs: { name: "actor" } })),
    field("audit-outcome", "audit.filter.outcome", el("select", { id: "audit-outcome", attrs: { name: "outcome" } },
      label("option", "audit.filter.outcome.all", { attrs: { value: "" } }),
      label("option", "audit.filter.outcome.ok", { attrs: { value: "ok" } }),
      label("option", "audit.filter.outcome.failed", { attrs: { value: "failed" } }))),
    field("audit-from", "audit.filter.from",
      el("input", { id: "audit-from", attrs: { name: "from", type: "datetime-local" } })),
    field("audit-to", "audit.filter.to",
      el("input", { id: "audit-to", attrs: { name: "to", type: "datetime-local" } })),
    label("button", "audit.filter.reset", { id: "audit-reset", class: "btn sm ghost", attrs: { type: "button" } }));
  const pager = el("nav", { id: "audit-pager", class: "pager", attrs: { "data-i18n-attr": "aria-label:audit.pager" } },
    label("button", "audit.prev", { id: "audit-prev", class: "btn sm ghost", attrs: { type: "button" } }),
    el("span", { id: "audit-page-label", class: "muted" }),
    label("button", "audit.next", { id: "audit-next", class: "btn sm ghost", attrs: { type: "button" } }));
  const box = el("div", { class: "card audit-card" },
    form,
    el("div", { class: "table-head" }, el("span", { id: "audit-total", class: "muted table-total" })),
    el("div", { id: "audit-list" }),
    pager);
  translate(box);
  return box;
}

// The current selection, from the controls.
function selection() {
  const form = $("#audit-filters");
  const params = new URLSearchParams();
  for (const name of FILTERS) {
    const value = form.elements[name].value;
    if (value) params.set(name, value);
  }
  return params;
}

// A datetime-local value (the browser's local time) as an RFC 3339 time.
function isoTime(local) {
  const d = new Date(local);
  return isNaN(d.getTime()) ? "" : d.toISOString().replace(/\.\d+Z$/, "Z");
}

function query(params, page) {
  const q = new URLSearchParams();
  for (const name of ["kind", "actor", "outcome"]) {
    if (params.get(name)) q.set(name, params.get(name));
  }
  for (const name of ["from", "to"]) {
    const when = params.get(name) ? isoTime(params.get(name)) : "";
    if (when) q.set(name, when);
  }
  q.set("offset", String((page - 1) * PAGE_SIZE));
  q.set("limit", String(PAGE_SIZE));
  return q.toString();
}

function kindLabel(kind) {
  return has("audit.kind." + kind) ? t("audit.kind." + kind) : kind;
}

// Fills a select with "all" and `values`, keeping `chosen` even when the log no longer
// holds it.
function fillSelect(select, allKey, values, chosen, show) {
  const list = values.slice();
  if (chosen && !list.includes(chosen)) list.push(chosen);
  select.replaceChildren(el("option", { text: t(allKey), attrs: { value: "" } }),
    ...list.map((v) => el("option", { text: show(v), attrs: { value: v } })));
  select.value = chosen || "";
}

function objectCell(entry) {
  const name = entry.object_name || "";
  const id = entry.object_id ? "#" + entry.object_id : "";
  if (!name && !id) return "—";
  return el("span", {}, name, name && id ? " " : "", id ? el("span", { class: "muted", text: id }) : null);
}

function entryRow(entry) {
  const result = t(entry.ok ? "audit.result.ok" : "audit.result.failed", { status: entry.status });
  return el("tr", { data: { auditId: entry.id } },
    el("td", { text: fmtTime(entry.at) }),
    el("td", { class: "audit-actor", text: entry.actor || t("audit.nobody") }),
    el("td", { text: entry.address || "—" }),
    el("td", {}, el("span", { class: "tag", text: kindLabel(entry.kind) }), " ",
      el("code", { text: entry.method + " " + entry.route })),
    el("td", {}, objectCell(entry)),
    el("td", {}, tag(result, !!entry.ok)));
}

function render(data, params, page) {
  fillSelect($("#audit-kind"), "audit.filter.kind.all", data.kinds || [], params.get("kind"), kindLabel);
  fillSelect($("#audit-actor"), "audit.filter.actor.all", data.actors || [], params.get("actor"), (v) => v);
  const entries = data.entries || [];
  const pages = Math.max(1, Math.ceil((data.total || 0) / PAGE_SIZE));
  $("#audit-total").textContent = t("audit.total", { count: fmtNumber(data.total || 0) });
  $("#audit-page-label").textContent = t("audit.page", { page: fmtNumber(page), pages: fmtNumber(pages) });
  $("#audit-prev").disabled = page <= 1;
  $("#audit-next").disabled = page >= pages;
  if (!entries.length) {
    $("#audit-list").replaceChildren(el("p", { class: "muted table-empty", text: t("audit.empty") }));
    return;
  }
  const head = ["audit.col.time", "audit.col.actor", "audit.col.address", "audit.col.action",
    "audit.col.object", "audit.col.result"].map((key) => el("th", { text: t(key), attrs: { scope: "col" } }));
  // The table scrolls sideways on a narrow screen and has nothing focusable in it, so
  // the box itself takes the focus to be scrolled with the arrow keys.
  const wrap = { class: "table-wrap", attrs: { tabindex: "0", role: "region", "aria-label": t("audit.title") } };
  $("#audit-list").replaceChildren(el("div", wrap, el("table", {},
    el("thead", {}, el("tr", {}, ...head)),
    el("tbody", {}, ...entries.map(entryRow)))));
}

function pageOf(params) {
  const page = Number(params.get("page"));
  return Number.isInteger(page) && page > 1 ? page : 1;
}

let asked = 0; // filters changed quickly: only the answer to the newest request is drawn

export async function loadAudit(params) {
  const form = $("#audit-filters");
  for (const name of ["outcome", "from", "to"]) form.elements[name].value = params.get(name) || "";
  const page = pageOf(params);
  const mine = ++asked;
  try {
    const data = await api("/api/audit?" + query(params, page));
    if (mine !== asked) return;
    last = { data, params, page };
    render(data, params, page);
  } catch (e) {
    if (mine !== asked) return;
    $("#audit-list").replaceChildren(el("p", { class: "muted", text: e.message }));
  }
}

// A change of the filters starts again at page 1; a page change is a step Back undoes.
function reload(params, push) {
  setRouteParams(params, { push });
  return loadAudit(params);
}

function install() {
  const section = $('.panel[data-panel="audit"]');
  if (!section) return;
  $("#audit-root").replaceChildren(buildControls());
  const form = $("#audit-filters");
  form.addEventListener("change", () => reload(selection(), false));
  form.addEventListener("submit", (event) => event.preventDefault());
  $("#audit-reset").addEventListener("click", () => {
    form.reset();
    reload(new URLSearchParams(), false);
  });
  const turn = (step) => {
    const params = selection();
    const page = (last ? last.page : 1) + step;
    if (page > 1) params.set("page", String(page));
    reload(params, true);
  };
  $("#audit-prev").addEventListener("click", () => turn(-1));
  $("#audit-next").addEventListener("click", () => turn(1));
  onLanguageChange(() => {
    if (last && activePanel() === "audit") render(last.data, last.params, last.page);
  });
  registerPanel("audit", loadAudit);
}

install();
