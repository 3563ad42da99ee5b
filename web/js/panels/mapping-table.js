// The mapping table: search, filters, sort and paging over the mappings in the panel's
// scope, the selection with its bulk actions, and the row menus. Only the rows of the
// current page are in the document, so its size follows the page size and not the
// number of mappings.
//
// What the operator chose (search, filters, sort, page) is one object, `view`; it is
// read from and written to the route's query, so a reload or a bookmark shows the same
// page of the same list.
import { $, $all, api, cloneTemplate, el, fillSlot, setSlot, slot, softCard, state, tag, toast } from "../core.js";
import { confirmDialog } from "../dialog.js";
import { fmtNumber, t } from "../i18n.js";
import { setRouteParams } from "../router.js";
import { applyHealth, healthDot, healthState, onHealthChange } from "./insight.js";
import { protectionTag } from "./protection.js";
import { drawSparklines } from "./traffic.js";
import { drawUptime } from "./history.js";

export const PAGE_SIZES = [25, 50, 100, 200];
const STATES = ["up", "down", "unknown", "off"];
const SORTS = ["hostname", "state", "changed"];
const DEFAULTS = { q: "", state: "", domain: "", tunnel: "", sort: "hostname", page: 1, size: 50 };
// Problems first: no answer, then waiting, then up; disabled mappings last.
const STATE_ORDER = { down: 0, unknown: 1, up: 2, off: 3 };
// How many requests a bulk action keeps in flight at once.
const BULK_CONCURRENCY = 4;

export const view = { ...DEFAULTS };
// Ids (as text) of the selected mappings; always a subset of the filtered list.
const selection = new Set();
const table = {
  scope: [], // the mappings the panel shows (one tunnel's in multi-tunnel mode)
  filtered: [],
  sorted: [],
  sortedBy: "",
  searchText: new WeakMap(),
  reload: async () => {},
  bulkBusy: false,
  healthSignature: "",
};

// ---------------------------------------------------------------- the view and the route

// Takes the view from a route query; unknown or malformed values fall back to defaults.
export function viewFromParams(params) {
  const get = (key) => (params && params.get(key)) || "";
  view.q = get("q");
  view.state = STATES.includes(get("state")) ? get("state") : "";
  view.domain = get("domain");
  view.tunnel = get("tunnel");
  view.sort = SORTS.includes(get("sort")) ? get("sort") : DEFAULTS.sort;
  view.page = Math.max(1, parseInt(get("page"), 10) || 1);
  const size = Number(get("size"));
  view.size = PAGE_SIZES.includes(size) ? size : DEFAULTS.size;
}

// The route query of the view: only what differs from the defaults.
export function viewToParams() {
  const params = new URLSearchParams();
  for (const key of Object.keys(DEFAULTS)) {
    if (view[key] !== DEFAULTS[key]) params.set(key, String(view[key]));
  }
  return params;
}

// Writes the view into the route. A page change is a history entry of its own (Back
// returns to the previous page); typing and filtering replace the current one.
function publishView(push) {
  setRouteParams(viewToParams(), { push: !!push });
}

// ---------------------------------------------------------------- filtering and sorting

// True when the mapping's domain is no longer bound. The list answer says so itself
// (`orphan`); an answer without the mark is judged against the bound domains.
export function isOrphan(m) {
  if (typeof m.orphan === "boolean") return m.orphan;
  return boundDomainOf(m) === null;
}

// The bound domain the mapping belongs to: by its domain id, else the longest bound
// name its hostname lies below; null when none.
function boundDomainOf(m) {
  const byId = state.domains.find((d) => String(d.id) === String(m.domain_id));
  if (byId) return byId;
  const host = String(m.hostname || "");
  let best = null;
  for (const d of state.domains) {
    const name = String(d.name || "");
    if (name && (host === name || host.endsWith("." + name)) && (!best || name.length > best.name.length)) best = d;
  }
  return best;
}

function domainKey(m) {
  if (isOrphan(m)) return "orphan";
  const d = boundDomainOf(m);
  return d ? String(d.id) : "orphan";
}

function searchText(m) {
  let text = table.searchText.get(m);
  if (text === undefined) {
    text = (String(m.hostname || "") + " " + String(m.service || "")).toLowerCase();
    table.searchText.set(m, text);
  }
  return text;
}

const byHostname = (a, b) => (a.hostname < b.hostname ? -1 : a.hostname > b.hostname ? 1 : a.id - b.id);
const COMPARE = {
  hostname: byHostname,
  state: (a, b) => STATE_ORDER[healthState(a)] - STATE_ORDER[healthState(b)] || byHostname(a, b),
  changed: (a, b) => (a.updated_at < b.updated_at ? 1 : a.updated_at > b.updated_at ? -1 : byHostname(a, b)),
};

// The scope sorted once per sort order and list (and per health change when sorted by
// state); a keystroke then only filters the sorted list, which keeps its order.
function sortedScope() {
  if (table.sortedBy !== view.sort) {
    table.sorted = table.scope.slice().sort(COMPARE[view.sort] || byHostname);
    table.sortedBy = view.sort;
  }
  return table.sorted;
}

function computeFiltered() {
  const q = view.q.trim().toLowerCase();
  let list = sortedScope();
  if (q) list = list.filter((m) => searchText(m).includes(q));
  if (view.state) list = list.filter((m) => healthState(m) === view.state);
  if (view.domain) list = list.filter((m) => domainKey(m) === view.domain);
  if (view.tunnel) list = list.filter((m) => m.tunnel_id === view.tunnel);
  table.filtered = list;
  const visible = new Set(table.filtered.map((m) => String(m.id)));
  for (const id of [...selection]) if (!visible.has(id)) selection.delete(id);
}

// ---------------------------------------------------------------- rendering

// Takes a new list of the mappings in scope and shows the current page of it.
export function setTableData(scope) {
  table.scope = scope;
  table.sortedBy = "";
  table.searchText = new WeakMap();
  fillFilterOptions();
  renderTable();
}

// The callback that reloads the list after a bulk action.
export function setTableReload(reload) {
  table.reload = reload;
}

export function renderTable() {
  closeMenus();
  computeFiltered();
  const total = table.filtered.length;
  const pages = Math.max(1, Math.ceil(total / view.size));
  if (view.page > pages) view.page = pages;
  const start = (view.page - 1) * view.size;
  const rows = table.filtered.slice(start, start + view.size);
  const box = $("#mapping-list");
  const empty = table.scope.length === 0;
  for (const part of $all("#mapping-table .table-tools, #mapping-table .table-head, #mapping-pager")) {
    part.classList.toggle("hidden", empty);
  }
  if (empty && state.domains.length === 0) {
    box.replaceChildren(softCard(t("table.empty.no_domain")));
  } else if (empty) {
    box.replaceChildren(softCard(t("table.empty.none")));
  } else if (total === 0) {
    box.replaceChildren(el("p", { class: "table-empty muted", text: t("table.empty.no_match") }));
  } else {
    box.replaceChildren(...rows.map(mappingItem));
  }
  syncControls(pages);
  syncSelection();
  applyHealth();
  drawSparklines();
  drawUptime();
  table.healthSignature = healthSignature();
}

function mappingItem(m) {
  const item = cloneTemplate("tpl-mapping-item");
  const id = String(m.id);
  item.dataset.id = id;
  const check = $(".row-select", item);
  check.checked = selection.has(id);
  const hostname = m.hostname;
  item.classList.toggle("selected", check.checked);
  setSlot(item, "hostname", healthDot(m), m.hostname);
  fillSlot(item, "service", m.service);
  if (!m.enabled) $(".health-detail", item).remove();
  const orphan = isOrphan(m);
  setSlot(item, "tags",
    tag(t(m.enabled ? "table.row.enabled" : "table.row.disabled"), !!m.enabled),
    tag(t(m.proxied ? "table.row.proxy_on" : "table.row.proxy_off"), !!m.proxied),
    m.kind === "panel_remote" && tag(t("table.row.remote")),
    m.kind === "docker" && el("span", { class: "tag docker-mark", text: t("docker.mark"), title: t("docker.mark.title") }),
    protectionTag(m),
    orphan && el("span", { class: "tag off orphan", text: t("table.row.orphan"), title: t("table.row.orphan_title") }));
  if (orphan) item.classList.add("orphan");
  fillSlot(item, "toggle", t(m.enabled ? "table.row.disable" : "table.row.enable"));
  fillSlot(item, "proxy", t(m.proxied ? "table.row.proxy_disable" : "table.row.proxy_enable"));
  slot(item, "open").href = "https://" + m.hostname;
  nameRowActions(item, hostname);
  return item;
}

// Every action of a row is named with the row's hostname ("Edit app.example.com"), so a
// screen reader's list of buttons and links tells the rows apart.
// The template's own labels are dropped, so that a language switch, which fills every
// marked element anew, leaves these alone (the rows are drawn again in the new language).
function nameRowActions(item, hostname) {
  const label = (node, text) => {
    node.removeAttribute("data-i18n-attr");
    node.setAttribute("aria-label", text);
  };
  label($(".row-select", item), t("table.row.select_host", { hostname }));
  label($("[data-act=edit]", item), t("table.row.edit_host", { hostname }));
  label($("[data-act=diagnose]", item), t("table.row.diagnose_host", { hostname }));
  label($("[data-act=menu]", item), t("table.row.more_host", { hostname }));
  for (const action of $all(".row-menu [role=menuitem]", item)) {
    label(action, t("table.row.action_host", { action: action.textContent, hostname }));
  }
}

function syncControls(pages) {
  const search = $("#mapping-search");
  if (search.value !== view.q) search.value = view.q;
  $("#mapping-filter-state").value = view.state;
  $("#mapping-filter-domain").value = view.domain;
  $("#mapping-filter-tunnel").value = view.tunnel;
  $("#mapping-sort").value = view.sort;
  $("#mapping-page-size").value = String(view.size);
  $("#mapping-total").textContent = t("table.total", { count: fmtNumber(table.filtered.length) });
  $("#mapping-page-label").textContent = t("table.pager.page", { page: fmtNumber(view.page), pages: fmtNumber(pages) });
  $("#mapping-page-prev").disabled = view.page <= 1;
  $("#mapping-page-next").disabled = view.page >= pages;
}

// The domain filter offers the bound domains (and the unbound ones when a mapping is
// left on one); the tunnel filter shows only when the scope spans several tunnels.
function fillFilterOptions() {
  const domainSelect = $("#mapping-filter-domain");
  const options = [el("option", { attrs: { value: "" }, text: t("table.filter.all_domains") })];
  for (const d of state.domains) options.push(el("option", { attrs: { value: String(d.id) }, text: d.name }));
  if (table.scope.some(isOrphan)) options.push(el("option", { attrs: { value: "orphan" }, text: t("table.filter.orphan") }));
  domainSelect.replaceChildren(...options);
  if (!$all("option", domainSelect).some((o) => o.value === view.domain)) view.domain = "";

  const tunnelSelect = $("#mapping-filter-tunnel");
  const ids = [...new Set(table.scope.map((m) => m.tunnel_id).filter(Boolean))].sort();
  const name = (id) => {
    const tunnel = state.tunnels.find((x) => x.id === id);
    return tunnel ? (tunnel.name || tunnel.id) + (tunnel.is_local ? t("table.filter.local_tunnel") : "") : id;
  };
  tunnelSelect.replaceChildren(el("option", { attrs: { value: "" }, text: t("table.filter.all_tunnels") }),
    ...ids.map((id) => el("option", { attrs: { value: id }, text: name(id) })));
  if (!ids.includes(view.tunnel)) view.tunnel = "";
  tunnelSelect.closest("label").classList.toggle("hidden", ids.length < 2);
}

// ---------------------------------------------------------------- health

// The dots are painted in place; the rows are rebuilt only when the view depends on the
// states (a state filter or sort) and some state changed.
function healthSignature() {
  if (!view.state && view.sort !== "state") return "";
  return table.scope.map(healthState).join("");
}

onHealthChange(() => {
  if ($(".row-menu:not(.hidden)")) return;
  const signature = healthSignature();
  if (signature === table.healthSignature) return;
  if (view.sort === "state") table.sortedBy = "";
  renderTable();
});

// ---------------------------------------------------------------- controls

function changeView(changes, push) {
  Object.assign(view, changes);
  renderTable();
  publishView(push);
}

$("#mapping-search").addEventListener("input", (event) => changeView({ q: event.target.value, page: 1 }, false));
$("#mapping-filter-state").addEventListener("change", (e) => changeView({ state: e.target.value, page: 1 }, false));
$("#mapping-filter-domain").addEventListener("change", (e) => changeView({ domain: e.target.value, page: 1 }, false));
$("#mapping-filter-tunnel").addEventListener("change", (e) => changeView({ tunnel: e.target.value, page: 1 }, false));
$("#mapping-sort").addEventListener("change", (e) => changeView({ sort: e.target.value, page: 1 }, false));
$("#mapping-page-size").addEventListener("change", (e) => {
  // The first row of the page stays on the page shown.
  const size = Number(e.target.value) || DEFAULTS.size;
  const first = (view.page - 1) * view.size;
  changeView({ size, page: Math.floor(first / size) + 1 }, false);
});
$("#mapping-page-prev").addEventListener("click", () => changeView({ page: view.page - 1 }, true));
$("#mapping-page-next").addEventListener("click", () => changeView({ page: view.page + 1 }, true));

// ---------------------------------------------------------------- selection

function pageIds() {
  return $all("#mapping-list .mapping-row").map((row) => row.dataset.id);
}

function syncSelection() {
  const ids = pageIds();
  const on = ids.filter((id) => selection.has(id)).length;
  const all = $("#mapping-select-all");
  all.checked = ids.length > 0 && on === ids.length;
  all.indeterminate = on > 0 && on < ids.length;
  all.disabled = ids.length === 0;
  $("#mapping-bulk").classList.toggle("hidden", selection.size === 0);
  $("#mapping-bulk-count").textContent = t("table.bulk.selected", { count: fmtNumber(selection.size) });
}

$("#mapping-select-all").addEventListener("change", (event) => {
  const on = event.target.checked;
  for (const row of $all("#mapping-list .mapping-row")) {
    if (on) selection.add(row.dataset.id);
    else selection.delete(row.dataset.id);
    $(".row-select", row).checked = on;
    row.classList.toggle("selected", on);
  }
  syncSelection();
});

$("#mapping-list").addEventListener("change", (event) => {
  const box = event.target.closest(".row-select");
  if (!box) return;
  const row = box.closest(".mapping-row");
  if (box.checked) selection.add(row.dataset.id);
  else selection.delete(row.dataset.id);
  row.classList.toggle("selected", box.checked);
  syncSelection();
});

export function clearSelection() {
  selection.clear();
  for (const box of $all("#mapping-list .row-select")) box.checked = false;
  for (const row of $all("#mapping-list .mapping-row.selected")) row.classList.remove("selected");
  syncSelection();
}

// ---------------------------------------------------------------- bulk actions

const BULK = {
  enable: {
    danger: false,
    needed: (m) => !m.enabled,
    run: (m) => api(mappingPath(m), { method: "PUT", body: { enabled: true } }),
  },
  disable: {
    danger: true,
    needed: (m) => !!m.enabled,
    run: (m) => api(mappingPath(m), { method: "PUT", body: { enabled: false } }),
  },
  delete: {
    danger: true,
    needed: () => true,
    run: (m) => api(mappingPath(m), { method: "DELETE" }),
  },
};

// The question before a bulk action of `kind` on `count` mappings.
function bulkQuestion(kind, count) {
  const key = "table.bulk." + kind;
  const question = { title: t(key + "_title"), text: t(key + "_text", { count: fmtNumber(count) }), confirmLabel: t(key + "_confirm") };
  if (BULK[kind].danger) question.danger = true;
  return question;
}

function mappingPath(m) {
  return `/api/mappings/${encodeURIComponent(m.id)}`;
}

// Runs `work` over the items with at most `limit` in flight; the failures, each with
// its item and error, in the order they happened.
async function runLimited(items, limit, work) {
  const failures = [];
  let next = 0;
  const worker = async () => {
    while (next < items.length) {
      const item = items[next++];
      try {
        await work(item);
      } catch (error) {
        failures.push({ item, error });
      }
    }
  };
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, worker));
  return failures;
}

async function runBulk(kind, button) {
  const action = BULK[kind];
  const chosen = table.filtered.filter((m) => selection.has(String(m.id)));
  if (!action || chosen.length === 0 || table.bulkBusy) return;
  if (!(await confirmDialog(bulkQuestion(kind, chosen.length)))) return;
  table.bulkBusy = true;
  const buttons = $all("#mapping-bulk button");
  buttons.forEach((b) => { b.disabled = true; });
  const label = $("#mapping-bulk-count");
  const progress = (done) => t("table.bulk.progress", { done: fmtNumber(done), count: fmtNumber(chosen.length) });
  label.textContent = progress(0);
  let finished = 0;
  try {
    const work = chosen.filter(action.needed);
    finished = chosen.length - work.length;
    const failures = await runLimited(work, BULK_CONCURRENCY, async (m) => {
      try {
        await action.run(m);
      } finally {
        finished++;
        label.textContent = progress(finished);
      }
    });
    selection.clear();
    for (const f of failures) selection.add(String(f.item.id));
    reportBulk(t("table.bulk." + kind + "_done"), chosen.length, failures);
  } finally {
    table.bulkBusy = false;
    buttons.forEach((b) => { b.disabled = false; });
    await table.reload().catch((e) => toast(e.message, true));
    syncSelection();
    if (button && button.isConnected) button.focus({ preventScroll: true });
  }
}

// One toast for the whole action; on partial failure it names the failed hostnames and
// the first reason, and the failed mappings stay selected for another try.
function reportBulk(done, count, failures) {
  if (failures.length === 0) {
    toast(t("table.bulk.all_done", { done, count: fmtNumber(count) }));
    return;
  }
  const names = failures.slice(0, 3).map((f) => f.item.hostname).join(t("table.bulk.name_separator"));
  const more = failures.length > 3 ? t("table.bulk.more", { count: fmtNumber(failures.length) }) : "";
  const reason = failures[0].error && failures[0].error.message
    ? t("table.bulk.reason", { reason: failures[0].error.message }) : "";
  toast(t("table.bulk.partly", {
    done, ok: fmtNumber(count - failures.length), failed: fmtNumber(failures.length), names, more, reason,
  }), true);
}

$("#mapping-bulk").addEventListener("click", (event) => {
  const button = event.target.closest("button[data-bulk]");
  if (!button) return;
  if (button.dataset.bulk === "clear") clearSelection();
  else runBulk(button.dataset.bulk, button);
});

export function bulkBusy() {
  return table.bulkBusy;
}

// ---------------------------------------------------------------- row menus

function menuItems(menu) {
  return $all("[role=menuitem]", menu);
}

export function closeMenus(returnFocus) {
  for (const menu of $all("#mapping-list .row-menu:not(.hidden)")) {
    menu.classList.add("hidden");
    const button = menu.parentElement.querySelector("[data-act=menu]");
    button.setAttribute("aria-expanded", "false");
    if (returnFocus) button.focus({ preventScroll: true });
  }
}

export function menuOpen() {
  return !!$("#mapping-list .row-menu:not(.hidden)");
}

// Opens or closes the row's menu; an open menu takes the focus on its first item.
export function toggleMenu(button) {
  const menu = button.parentElement.querySelector(".row-menu");
  const open = menu.classList.contains("hidden");
  closeMenus(false);
  if (!open) return;
  menu.classList.remove("hidden");
  button.setAttribute("aria-expanded", "true");
  const first = menuItems(menu)[0];
  if (first) first.focus({ preventScroll: true });
}

// Up and Down walk the items, Home and End jump, Esc closes and gives the focus back to
// the menu's button, Tab closes.
$("#mapping-list").addEventListener("keydown", (event) => {
  const menu = event.target.closest(".row-menu");
  if (!menu) return;
  const items = menuItems(menu);
  const at = items.indexOf(event.target);
  let next = -1;
  if (event.key === "ArrowDown") next = (at + 1) % items.length;
  else if (event.key === "ArrowUp") next = (at - 1 + items.length) % items.length;
  else if (event.key === "Home") next = 0;
  else if (event.key === "End") next = items.length - 1;
  else if (event.key === "Escape") {
    event.preventDefault();
    event.stopPropagation();
    closeMenus(true);
    return;
  } else if (event.key === "Tab") {
    closeMenus(false);
    return;
  }
  if (next >= 0) {
    event.preventDefault();
    items[next].focus({ preventScroll: true });
  }
});

document.addEventListener("click", (event) => {
  if (!event.target.closest || !event.target.closest(".row-menu-wrap")) closeMenus(false);
});
