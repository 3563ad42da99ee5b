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
import { setRouteParams } from "../router.js";
import { applyHealth, healthDot, healthState, onHealthChange } from "./insight.js";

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
    box.replaceChildren(softCard("请先在「域名管理」绑定或同步域名，再添加映射。"));
  } else if (empty) {
    box.replaceChildren(softCard("还没有映射"));
  } else if (total === 0) {
    box.replaceChildren(el("p", { class: "table-empty muted", text: "没有符合条件的映射" }));
  } else {
    box.replaceChildren(...rows.map(mappingItem));
  }
  syncControls(pages);
  syncSelection();
  applyHealth();
  table.healthSignature = healthSignature();
}

function mappingItem(m) {
  const item = cloneTemplate("tpl-mapping-item");
  const id = String(m.id);
  item.dataset.id = id;
  const check = $(".row-select", item);
  check.checked = selection.has(id);
  check.setAttribute("aria-label", "选择 " + m.hostname);
  item.classList.toggle("selected", check.checked);
  setSlot(item, "hostname", healthDot(m), m.hostname);
  fillSlot(item, "service", m.service);
  if (!m.enabled) $(".health-detail", item).remove();
  const orphan = isOrphan(m);
  setSlot(item, "tags",
    tag(m.enabled ? "已启用" : "已关闭", !!m.enabled),
    tag(m.proxied ? "代理开" : "代理关", !!m.proxied),
    m.kind === "panel_remote" && tag("远程面板"),
    orphan && el("span", { class: "tag off orphan", text: "域名未绑定", title: "该映射的域名已解除绑定，请重新绑定域名或删除映射" }));
  if (orphan) item.classList.add("orphan");
  fillSlot(item, "toggle", m.enabled ? "禁用" : "启用");
  fillSlot(item, "proxy", m.proxied ? "关闭代理" : "开启代理");
  slot(item, "open").href = "https://" + m.hostname;
  return item;
}

function syncControls(pages) {
  const search = $("#mapping-search");
  if (search.value !== view.q) search.value = view.q;
  $("#mapping-filter-state").value = view.state;
  $("#mapping-filter-domain").value = view.domain;
  $("#mapping-filter-tunnel").value = view.tunnel;
  $("#mapping-sort").value = view.sort;
  $("#mapping-page-size").value = String(view.size);
  $("#mapping-total").textContent = `共 ${table.filtered.length} 条`;
  $("#mapping-page-label").textContent = `第 ${view.page} / ${pages} 页`;
  $("#mapping-page-prev").disabled = view.page <= 1;
  $("#mapping-page-next").disabled = view.page >= pages;
}

// The domain filter offers the bound domains (and the unbound ones when a mapping is
// left on one); the tunnel filter shows only when the scope spans several tunnels.
function fillFilterOptions() {
  const domainSelect = $("#mapping-filter-domain");
  const options = [el("option", { attrs: { value: "" }, text: "全部域名" })];
  for (const d of state.domains) options.push(el("option", { attrs: { value: String(d.id) }, text: d.name }));
  if (table.scope.some(isOrphan)) options.push(el("option", { attrs: { value: "orphan" }, text: "域名未绑定" }));
  domainSelect.replaceChildren(...options);
  if (!$all("option", domainSelect).some((o) => o.value === view.domain)) view.domain = "";

  const tunnelSelect = $("#mapping-filter-tunnel");
  const ids = [...new Set(table.scope.map((m) => m.tunnel_id).filter(Boolean))].sort();
  const name = (id) => {
    const t = state.tunnels.find((x) => x.id === id);
    return t ? (t.name || t.id) + (t.is_local ? "（本机）" : "") : id;
  };
  tunnelSelect.replaceChildren(el("option", { attrs: { value: "" }, text: "全部隧道" }),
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
  $("#mapping-bulk-count").textContent = `已选 ${selection.size} 条`;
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
    ask: (n) => ({ title: "批量启用", text: `启用所选的 ${n} 条映射？将为其写入 CNAME 与入口规则。`, confirmLabel: "启用" }),
    needed: (m) => !m.enabled,
    run: (m) => api(mappingPath(m), { method: "PUT", body: { enabled: true } }),
    done: "已启用",
  },
  disable: {
    ask: (n) => ({ title: "批量停用", text: `停用所选的 ${n} 条映射？将移除其 CNAME 与入口规则，服务将无法从外部访问。`, confirmLabel: "停用", danger: true }),
    needed: (m) => !!m.enabled,
    run: (m) => api(mappingPath(m), { method: "PUT", body: { enabled: false } }),
    done: "已停用",
  },
  delete: {
    ask: (n) => ({ title: "批量删除", text: `删除所选的 ${n} 条映射？将同步移除 Tunnel 路由与 DNS（若可），无法撤销。`, confirmLabel: "删除", danger: true }),
    needed: () => true,
    run: (m) => api(mappingPath(m), { method: "DELETE" }),
    done: "已删除",
  },
};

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
  if (!(await confirmDialog(action.ask(chosen.length)))) return;
  table.bulkBusy = true;
  const buttons = $all("#mapping-bulk button");
  buttons.forEach((b) => { b.disabled = true; });
  const label = $("#mapping-bulk-count");
  label.textContent = `处理中… 0 / ${chosen.length}`;
  let finished = 0;
  try {
    const work = chosen.filter(action.needed);
    finished = chosen.length - work.length;
    const failures = await runLimited(work, BULK_CONCURRENCY, async (m) => {
      try {
        await action.run(m);
      } finally {
        finished++;
        label.textContent = `处理中… ${finished} / ${chosen.length}`;
      }
    });
    selection.clear();
    for (const f of failures) selection.add(String(f.item.id));
    reportBulk(action.done, chosen.length, failures);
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
    toast(`${done} ${count} 条映射`);
    return;
  }
  const names = failures.slice(0, 3).map((f) => f.item.hostname).join("、");
  const more = failures.length > 3 ? ` 等 ${failures.length} 条` : "";
  const reason = failures[0].error && failures[0].error.message ? `（${failures[0].error.message}）` : "";
  toast(`${done} ${count - failures.length} 条，失败 ${failures.length} 条：${names}${more}${reason}；失败的映射仍为选中状态，可重试`, true);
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
