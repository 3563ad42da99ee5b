// The mappings panel: the tunnel picker (with several tunnels), the mapping form (add,
// and edit in the drawer), the row actions and the diagnosis drawer, the list's polling
// and the sync from Cloudflare. The table itself (search, filters, paging, bulk actions)
// is mapping-table.js.
import {
  $, api, busyAction, cloneTemplate, el, fillSlot, formSubmitBtn, setSlot, state, tag, toast, withBusy,
} from "../core.js";
import { confirmDialog } from "../dialog.js";
import { fmtNumber, has, t } from "../i18n.js";
import { activePanel, registerPanel } from "../router.js";
import {
  buildHostname, currentMappingTunnelId, ensureDomainsLoaded, fillDomainSelects, findTunnel,
  refreshTunnelsState, renameTunnelById, selectedDomainName, splitHostname, syncFromCloud,
  tunnelDisplayName, updateHostPreviews,
} from "../panel-common.js";
import { hostnameProblem, serviceProblem } from "../validate.js";
import { showDiagnosis, startHealthPolling } from "./insight.js";
import { hideProtection, showProtection } from "./protection.js";
import {
  bulkBusy, closeMenus, menuOpen, setTableData, setTableReload, toggleMenu, viewFromParams,
} from "./mapping-table.js";
import { clearTrafficDetail, showTrafficDetail } from "./traffic.js";
import { clearHistoryDetail, showHistoryDetail } from "./history.js";

// Loads the panel: in multi-tunnel mode without a chosen tunnel only the picker shows
// and no mapping is requested; otherwise the list of the tunnel in use.
export async function loadMappings() {
  syncMappingSubmitLabel();
  await ensureDomainsLoaded();
  await refreshTunnelsState();
  const multi = !!state.tunnelsMeta.multi;
  if (!multi || !findTunnel(state.mappingTunnelId)) state.mappingTunnelId = null;
  renderTunnelPicker();
  const drilled = multi && state.mappingTunnelId;
  const bar = $("#mapping-context-bar");
  if (drilled) {
    const tunnel = findTunnel(state.mappingTunnelId);
    $("#mapping-context-label").replaceChildren(
      t("mappings.current_tunnel"), el("strong", { text: tunnel ? tunnelDisplayName(tunnel) : state.mappingTunnelId }));
    bar.classList.remove("hidden");
    $("#mapping-tunnel-id").value = state.mappingTunnelId;
  } else {
    bar.classList.add("hidden");
    $("#mapping-tunnel-id").value = currentMappingTunnelId();
  }
  if (multi && !drilled) return;
  await fetchMappings();
  setTableData(mappingsInScope());
}

function pickerItem(tunnel) {
  const item = cloneTemplate("tpl-tunnel-pick");
  item.dataset.id = tunnel.id;
  fillSlot(item, "name", tunnelDisplayName(tunnel));
  fillSlot(item, "id", tunnel.id);
  const count = Number(tunnel.mapping_count) || 0;
  const countKey = count === 1 && has("mappings.picker.count.one") ? "mappings.picker.count.one" : "mappings.picker.count.other";
  setSlot(item, "tags",
    tag(t(tunnel.is_local ? "mappings.picker.local" : "mappings.picker.other"), !!tunnel.is_local),
    tag(t(tunnel.online ? "mappings.picker.online" : "mappings.picker.offline"), !!tunnel.online),
    " ",
    tag(t(countKey, { count: fmtNumber(count) })));
  return item;
}

function renderTunnelPicker() {
  const multi = !!state.tunnelsMeta.multi;
  const picker = $("#mapping-tunnel-picker");
  const workspace = $("#mapping-workspace");
  let desc = "mappings.desc.single";
  if (multi && !state.mappingTunnelId) desc = "mappings.desc.picker";
  else if (multi) desc = "mappings.desc.drilled";
  $("#mappings-desc").textContent = t(desc);
  const pickerMode = multi && !state.mappingTunnelId;
  picker.classList.toggle("hidden", !pickerMode);
  workspace.classList.toggle("hidden", pickerMode);
  if (!pickerMode) return;
  picker.replaceChildren(...state.tunnels.map(pickerItem));
}

$("#mapping-tunnel-picker").addEventListener("click", async (event) => {
  const button = event.target.closest("button[data-act]");
  if (!button) return;
  const id = button.closest(".item").dataset.id;
  if (button.dataset.act === "manage") {
    state.mappingTunnelId = id;
    closeDrawer();
    resetMappingForm();
    reloadMappings();
  } else if (button.dataset.act === "rename") {
    const tunnel = findTunnel(id);
    if (await renameTunnelById(id, tunnel ? tunnel.name : "")) reloadMappings();
  }
});

$("#btn-mapping-back").addEventListener("click", () => {
  state.mappingTunnelId = null;
  closeDrawer();
  resetMappingForm();
  reloadMappings();
});

function reloadMappings() {
  return loadMappings().catch((e) => toast(e.message, true));
}

// ---------------------------------------------------------------- the list

// The list answer's tag; a poll sends it back and a 304 means nothing changed. A server
// that sends no tag is simply asked for the whole list every time.
const listTag = { etag: "" };

// Loads the mapping list into state.mappings; false when the server said it is unchanged.
async function fetchMappings() {
  let etag = "";
  const headers = listTag.etag ? { "If-None-Match": listTag.etag } : {};
  const data = await api("/api/mappings", {
    headers,
    onResponse: (res) => { etag = res.headers.get("ETag") || ""; },
  });
  if (data === null) return false;
  listTag.etag = etag;
  state.mappings = Array.isArray(data) ? data : [];
  return true;
}

function mappingsInScope() {
  return state.tunnelsMeta.multi
    ? state.mappings.filter((m) => m.tunnel_id === currentMappingTunnelId())
    : state.mappings;
}

// Polls the list while the panel shows it; the rows are rebuilt only when it changed,
// and not while the operator is in a row menu or a bulk action runs.
async function pollMappings() {
  if (activePanel() !== "mappings" || $("#view-app").classList.contains("hidden")) return;
  if (!$("#mapping-workspace").classList.contains("hidden") && !menuOpen() && !bulkBusy()) {
    try {
      if (await fetchMappings()) setTableData(mappingsInScope());
    } catch (_) {
      // the list keeps what it shows; the next poll tries again
    }
  }
}

let listTimer = null;
function startListPolling() {
  if (!listTimer) listTimer = setInterval(pollMappings, 5000);
}

function findMapping(id) {
  return state.mappings.find((m) => String(m.id) === String(id)) || null;
}

function mappingPath(id) {
  return `/api/mappings/${encodeURIComponent(id)}`;
}

$("#mapping-list").addEventListener("click", (event) => {
  const control = event.target.closest("[data-act]");
  if (!control) return;
  const row = control.closest(".mapping-row");
  const id = row && row.dataset.id;
  const m = findMapping(id);
  if (!m) return;
  const act = control.dataset.act;
  if (act === "menu") {
    toggleMenu(control);
    return;
  }
  const menuButton = $("[data-act=menu]", row);
  if (control.closest(".row-menu")) closeMenus(true);
  // After a menu item the focus goes back to the menu's button, not to the page's top.
  const button = control.closest(".row-menu") ? menuButton : control;
  switch (act) {
    case "edit":
      startEditMapping(id, control);
      break;
    case "diagnose":
      openDiagnosis(m, control);
      break;
    case "toggle":
      busyAction(button, t("mappings.working"), async () => {
        await api(mappingPath(id), { method: "PUT", body: { enabled: !m.enabled } });
        toast(t("mappings.updated"));
        await loadMappings();
      }).then(() => refocus(id));
      break;
    case "proxy":
      proxyMapping(m, button);
      break;
    case "purge":
      busyAction(button, t("mappings.purging"), async () => {
        await api(mappingPath(id) + "/purge", { method: "POST", body: {} });
        toast(t("mappings.purged"));
      });
      break;
    case "delete":
      deleteMapping(m, button);
      break;
  }
});

// Turning the proxy off asks first (the hostname may stop answering); the remote-panel
// mapping cannot be unproxied, the server refuses it.
async function proxyMapping(m, button) {
  if (m.proxied && m.kind !== "panel_remote" && !(await confirmDialog({
    title: t("mappings.proxy.title"),
    text: t("mappings.proxy.text", { hostname: m.hostname }),
    confirmLabel: t("mappings.proxy.confirm"),
    danger: true,
  }))) return;
  await busyAction(button, t("mappings.working"), async () => {
    await api(mappingPath(m.id), { method: "PUT", body: { proxied: !m.proxied } });
    toast(t("mappings.proxy.updated"));
    await loadMappings();
  });
  refocus(m.id);
}

async function deleteMapping(m, button) {
  if (!(await confirmDialog({
    title: t("mappings.delete.title"),
    text: t("mappings.delete.text", { hostname: m.hostname }),
    confirmLabel: t("mappings.delete.confirm"),
    danger: true,
  }))) return;
  await busyAction(button, t("mappings.delete.busy"), async () => {
    await api(mappingPath(m.id), { method: "DELETE" });
    toast(t("mappings.delete.done"));
    await loadMappings();
  });
}

// The row was rebuilt: its menu button takes the focus again, without scrolling.
function refocus(id) {
  const row = $(`#mapping-list .mapping-row[data-id="${CSS.escape(String(id))}"]`);
  const button = row && $("[data-act=menu]", row);
  if (button && (!document.activeElement || document.activeElement === document.body)) {
    button.focus({ preventScroll: true });
  }
}

// ---------------------------------------------------------------- the drawer

// Edit and diagnosis open in a drawer beside the list (a full-screen sheet on a phone);
// the list underneath keeps its scroll position and selection, and closing gives the
// focus back to the row's button.
const drawer = { returnFocus: null };

function openDrawer(title, returnFocus) {
  drawer.returnFocus = returnFocus || null;
  clearTrafficDetail();
  clearHistoryDetail();
  $("#mapping-drawer-title").textContent = title;
  keepRowInPlace(returnFocus, () => {
    $("#mapping-drawer").classList.remove("hidden");
    document.body.classList.add("drawer-open");
  });
}

// On a wide screen the list narrows beside the drawer and the text above it may wrap
// anew; the row the operator works on is put back where it was on the screen.
function keepRowInPlace(node, change) {
  const row = node && node.isConnected ? node.closest(".mapping-row") : null;
  const before = row ? row.getBoundingClientRect().top : 0;
  change();
  if (row && row.isConnected) {
    const moved = row.getBoundingClientRect().top - before;
    if (Math.abs(moved) >= 1) window.scrollBy(0, moved);
  }
}

function closeDrawer() {
  hideProtection();
  const back = drawer.returnFocus;
  keepRowInPlace(back, () => {
    const form = $("#mapping-form");
    if (form.parentElement === $("#mapping-drawer-body")) {
      const home = $("#mapping-form-home");
      home.before(form);
      home.classList.add("hidden");
      resetMappingForm();
      const tid = currentMappingTunnelId();
      if (tid) $("#mapping-tunnel-id").value = tid;
    }
    $("#mapping-diagnosis").classList.add("hidden");
    $("#mapping-drawer").classList.add("hidden");
    document.body.classList.remove("drawer-open");
  });
  drawer.returnFocus = null;
  if (back && back.isConnected) back.focus({ preventScroll: true });
}

function openDiagnosis(m, button) {
  busyAction(button, t("mappings.drawer.diagnosing"), async () => {
    await showDiagnosis(m);
    if ($("#mapping-form").parentElement === $("#mapping-drawer-body")) closeDrawer();
    openDrawer(t("mappings.drawer.diagnosis"), button);
    $("#mapping-drawer [data-act=close-diagnosis]").focus({ preventScroll: true });
  });
}

$("#mapping-drawer").addEventListener("click", (event) => {
  if (event.target.closest("[data-act=close-drawer], [data-act=close-diagnosis]")) closeDrawer();
});

$("#mapping-drawer").addEventListener("keydown", (event) => {
  if (event.key === "Escape" && !event.defaultPrevented) {
    event.preventDefault();
    closeDrawer();
  }
});

// ---------------------------------------------------------------- the form

// The form moves into the drawer while a mapping is edited and back above the list
// when the edit ends.
function startEditMapping(id, button) {
  const m = findMapping(id);
  if (!m) return;
  if (m.kind === "panel_remote") {
    toast(t("mappings.remote_here"), true);
    return;
  }
  const form = $("#mapping-form");
  if (!$("#mapping-diagnosis").classList.contains("hidden")) closeDrawer();
  state.editingMappingId = m.id;
  $("#mapping-edit-id").value = m.id;
  const split = splitHostname(m.hostname);
  form.elements.subdomain.value = split.subdomain;
  if (split.domainId) $("#mapping-domain").value = split.domainId;
  form.elements.service.value = m.service || "";
  form.elements.enabled.checked = !!m.enabled;
  form.elements.proxied.checked = !!m.proxied;
  if (m.tunnel_id) {
    state.mappingTunnelId = m.tunnel_id;
    $("#mapping-tunnel-id").value = m.tunnel_id;
  }
  $("#mapping-submit-btn").textContent = t("mappings.form.save");
  $("#btn-mapping-cancel-edit").classList.remove("hidden");
  updateHostPreviews();
  showFieldProblems(false);
  // The form's place keeps its height, so the list below does not move.
  keepRowInPlace(button, () => {
    const home = $("#mapping-form-home");
    if (form.parentElement !== $("#mapping-drawer-body")) home.style.height = form.offsetHeight + "px";
    home.classList.remove("hidden");
    $("#mapping-drawer-body").prepend(form);
  });
  openDrawer(t("mappings.drawer.edit_host", { hostname: m.hostname }), button);
  showHistoryDetail(m);
  showTrafficDetail(m);
  showProtection(m, reloadMappings);
  form.elements.subdomain.focus({ preventScroll: true });
}

function resetMappingForm() {
  const form = $("#mapping-form");
  state.editingMappingId = null;
  $("#mapping-edit-id").value = "";
  form.elements.subdomain.value = "";
  form.elements.service.value = "";
  form.elements.enabled.checked = true;
  form.elements.proxied.checked = true;
  $("#mapping-submit-btn").textContent = t("mappings.form.add");
  $("#btn-mapping-cancel-edit").classList.add("hidden");
  updateHostPreviews();
  clearFieldProblems();
}

$("#btn-mapping-cancel-edit").addEventListener("click", () => {
  if ($("#mapping-form").parentElement === $("#mapping-drawer-body")) {
    closeDrawer();
    return;
  }
  resetMappingForm();
  const tid = currentMappingTunnelId();
  if (tid) $("#mapping-tunnel-id").value = tid;
});

// A service without a scheme is taken as http://, as the server does.
function keptService(text) {
  const service = String(text || "").trim();
  if (!service || service.includes("://") || /^(unix|unix\+tls|http_status):/i.test(service)) return service;
  return "http://" + service;
}

function bareDomain(form) {
  const sub = String(form.elements.subdomain.value || "").trim();
  return sub === "" || sub === "@";
}

// What is wrong with the form's hostname and service ("" when nothing). An empty
// subdomain is the bare domain, which is asked about at submit, not refused.
function formProblems(form) {
  const domainName = selectedDomainName($("#mapping-domain"));
  const sub = String(form.elements.subdomain.value || "").trim().replace(/\.$/, "");
  let host = "";
  if (!bareDomain(form)) host = hostnameProblem(domainName ? buildHostname(sub, domainName) : sub);
  return { host, service: serviceProblem(keptService(form.elements.service.value)) };
}

const FIELDS = [
  { key: "host", input: "#mapping-subdomain", error: "#mapping-host-error" },
  { key: "service", input: "#mapping-service", error: "#mapping-service-error" },
];

// Shows each field's reason next to it. While typing (`all` false) an empty service is
// not called out yet; at submit it is.
function showFieldProblems(all) {
  const form = $("#mapping-form");
  const problems = formProblems(form);
  if (!all && !String(form.elements.service.value || "").trim()) problems.service = "";
  for (const f of FIELDS) setFieldProblem(f, problems[f.key]);
  return problems;
}

function setFieldProblem(field, problem) {
  const input = $(field.input);
  const box = $(field.error);
  box.textContent = problem || "";
  box.classList.toggle("hidden", !problem);
  if (problem) {
    input.setAttribute("aria-invalid", "true");
    input.setAttribute("aria-describedby", box.id);
  } else {
    input.removeAttribute("aria-invalid");
    input.removeAttribute("aria-describedby");
  }
}

function clearFieldProblems() {
  for (const f of FIELDS) setFieldProblem(f, "");
}

$("#mapping-form").addEventListener("input", () => {
  updateHostPreviews();
  showFieldProblems(false);
});
$("#mapping-form").addEventListener("change", () => {
  updateHostPreviews();
  showFieldProblems(false);
});

$("#mapping-form").addEventListener("submit", (event) => {
  event.preventDefault();
  submitMapping(event.currentTarget, formSubmitBtn(event.currentTarget, event));
});

async function submitMapping(form, button) {
  if (button && button.dataset.busy === "1") return;
  const select = $("#mapping-domain");
  const domainId = Number(select.value) || 0;
  const domainName = selectedDomainName(select);
  if (!domainId || !domainName) {
    toast(t("mappings.form.pick_domain"), true);
    return;
  }
  const problems = showFieldProblems(true);
  const bad = FIELDS.find((f) => problems[f.key]);
  if (bad) {
    $(bad.input).focus();
    return;
  }
  const hostname = buildHostname(form.elements.subdomain.value, domainName);
  const editId = $("#mapping-edit-id").value || (state.editingMappingId !== null ? String(state.editingMappingId) : "");
  const tunnelId = ($("#mapping-tunnel-id").value || currentMappingTunnelId() || "").trim();
  if (!editId && state.mappings.some((m) => m.hostname === hostname)) {
    toast(t("mappings.form.exists", { hostname }), true);
    return;
  }
  if (editId && state.mappings.some((m) => m.hostname === hostname && String(m.id) !== editId)) {
    toast(t("mappings.form.taken", { hostname }), true);
    return;
  }
  // Publishing the bare domain itself is never done by a left-empty field alone.
  const before = editId ? findMapping(editId) : null;
  if (bareDomain(form) && !(before && before.hostname === hostname) && !(await confirmDialog({
    title: t("mappings.root.title"),
    text: t("mappings.root.text", { hostname }),
    confirmLabel: t("mappings.root.confirm"),
  }))) {
    form.elements.subdomain.focus();
    return;
  }
  const body = {
    hostname,
    domain_id: domainId,
    service: form.elements.service.value,
    enabled: form.elements.enabled.checked,
    proxied: form.elements.proxied.checked,
  };
  await busyAction(button, t(editId ? "mappings.form.saving" : "mappings.form.adding"), async () => {
    if (editId) {
      await api(mappingPath(editId), { method: "PUT", body });
      toast(t("mappings.form.updated"));
    } else {
      await api("/api/mappings", { method: "POST", body: Object.assign({ tunnel_id: tunnelId }, body) });
      toast(t("mappings.form.created"));
    }
    const keepDomain = select.value;
    if (editId) closeDrawer();
    else resetMappingForm();
    fillDomainSelects(keepDomain);
    if (tunnelId) $("#mapping-tunnel-id").value = tunnelId;
    await loadMappings();
  });
  syncMappingSubmitLabel();
}

// The busy button gets its old label back when the action ends; the label must follow
// the editing state as it is then.
function syncMappingSubmitLabel() {
  $("#mapping-submit-btn").textContent = t(state.editingMappingId === null ? "mappings.form.add" : "mappings.form.save");
}

$("#btn-sync-mappings").addEventListener("click", (event) => {
  withBusy(event.currentTarget, t("mappings.syncing"), async () => {
    await syncFromCloud();
    await loadMappings();
  }).catch(() => {});
});

setTableReload(() => loadMappings());

// The route's query (search, filters, sort, page) is read on every visit.
registerPanel("mappings", (params) => {
  viewFromParams(params);
  startListPolling();
  return loadMappings().then(startHealthPolling);
});
