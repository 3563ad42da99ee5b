// The mappings panel: the tunnel picker (with several tunnels), the mapping form (add
// and edit), the mapping list with its row actions, and the sync from Cloudflare.
import {
  $, api, busyAction, cloneTemplate, el, fillSlot, formSubmitBtn, setSlot, slot, softCard, state, tag, toast,
  withBusy,
} from "../core.js";
import { registerPanel } from "../router.js";
import {
  buildHostname, currentMappingTunnelId, ensureDomainsLoaded, fillDomainSelects, findTunnel,
  refreshTunnelsState, renameTunnelById, selectedDomainName, splitHostname, syncFromCloud,
  tunnelDisplayName, updateHostPreviews,
} from "../shared.js";
import { applyHealth, healthDot, showDiagnosis, startHealthPolling } from "./insight.js";

// Loads the panel: in multi-tunnel mode without a chosen tunnel only the picker shows
// and no mapping is requested; otherwise the list of the tunnel in use.
export async function loadMappings() {
  await ensureDomainsLoaded();
  await refreshTunnelsState();
  const multi = !!state.tunnelsMeta.multi;
  if (!multi || !findTunnel(state.mappingTunnelId)) state.mappingTunnelId = null;
  renderTunnelPicker();
  const drilled = multi && state.mappingTunnelId;
  const bar = $("#mapping-context-bar");
  if (drilled) {
    const t = findTunnel(state.mappingTunnelId);
    $("#mapping-context-label").replaceChildren(
      "当前隧道：", el("strong", { text: t ? tunnelDisplayName(t) : state.mappingTunnelId }));
    bar.classList.remove("hidden");
    $("#mapping-tunnel-id").value = state.mappingTunnelId;
  } else {
    bar.classList.add("hidden");
    $("#mapping-tunnel-id").value = currentMappingTunnelId();
  }
  if (multi && !drilled) return;
  const data = await api("/api/mappings");
  state.mappings = Array.isArray(data) ? data : [];
  const shown = multi ? state.mappings.filter((m) => m.tunnel_id === currentMappingTunnelId()) : state.mappings;
  renderMappingList(shown);
}

function pickerItem(t) {
  const item = cloneTemplate("tpl-tunnel-pick");
  item.dataset.id = t.id;
  fillSlot(item, "name", tunnelDisplayName(t));
  fillSlot(item, "id", t.id);
  setSlot(item, "tags",
    tag(t.is_local ? "本机" : "其他", !!t.is_local),
    tag(t.online ? "在线" : "离线", !!t.online),
    " ",
    tag((Number(t.mapping_count) || 0) + " 条映射"));
  return item;
}

function renderTunnelPicker() {
  const multi = !!state.tunnelsMeta.multi;
  const picker = $("#mapping-tunnel-picker");
  const workspace = $("#mapping-workspace");
  let desc = "将子域名指向本地服务，可开关启用与云端代理";
  if (multi && !state.mappingTunnelId) desc = "检测到多条隧道，请选择一条后再管理映射";
  else if (multi) desc = "正在管理所选隧道的映射；添加将写入当前隧道";
  $("#mappings-desc").textContent = desc;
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
    resetMappingForm();
    reloadMappings();
  } else if (button.dataset.act === "rename") {
    const t = findTunnel(id);
    if (await renameTunnelById(id, t ? t.name : "")) reloadMappings();
  }
});

$("#btn-mapping-back").addEventListener("click", () => {
  state.mappingTunnelId = null;
  resetMappingForm();
  reloadMappings();
});

function reloadMappings() {
  return loadMappings().catch((e) => toast(e.message, true));
}

function mappingItem(m) {
  const item = cloneTemplate("tpl-mapping-item");
  item.dataset.id = m.id;
  setSlot(item, "hostname", healthDot(m), m.hostname);
  fillSlot(item, "service", m.service);
  if (!m.enabled) $(".health-detail", item).remove();
  setSlot(item, "tags",
    tag(m.enabled ? "已启用" : "已关闭", !!m.enabled),
    tag(m.proxied ? "代理开" : "代理关", !!m.proxied),
    m.kind === "panel_remote" && tag("远程面板"));
  fillSlot(item, "toggle", m.enabled ? "禁用" : "启用");
  fillSlot(item, "proxy", m.proxied ? "关闭代理" : "开启代理");
  slot(item, "open").href = "https://" + m.hostname;
  return item;
}

function renderMappingList(list) {
  const box = $("#mapping-list");
  if (state.domains.length === 0) {
    box.replaceChildren(softCard("请先在「域名管理」绑定或同步域名，再添加映射。"));
    return;
  }
  if (list.length === 0) {
    box.replaceChildren(softCard("还没有映射"));
    return;
  }
  box.replaceChildren(...list.map(mappingItem));
  applyHealth();
}

function findMapping(id) {
  return state.mappings.find((m) => String(m.id) === String(id)) || null;
}

$("#mapping-list").addEventListener("click", (event) => {
  const button = event.target.closest("button[data-act]");
  if (!button) return;
  const id = button.closest(".item").dataset.id;
  const m = findMapping(id);
  if (!m) return;
  const path = `/api/mappings/${encodeURIComponent(id)}`;
  switch (button.dataset.act) {
    case "edit":
      startEditMapping(id);
      break;
    case "toggle":
      busyAction(button, "处理中…", async () => {
        await api(path, { method: "PUT", body: { enabled: !m.enabled } });
        toast("已更新");
        await loadMappings();
      });
      break;
    case "proxy":
      if (m.proxied && m.kind !== "panel_remote" && !confirm("关闭代理后，Tunnel 主机名可能无法访问。继续？")) return;
      busyAction(button, "处理中…", async () => {
        await api(path, { method: "PUT", body: { proxied: !m.proxied } });
        toast("已更新代理");
        await loadMappings();
      });
      break;
    case "diagnose":
      busyAction(button, "诊断中…", () => showDiagnosis(m));
      break;
    case "purge":
      busyAction(button, "清理中…", async () => {
        await api(path + "/purge", { method: "POST", body: {} });
        toast("已请求清理缓存");
      });
      break;
    case "delete":
      if (!confirm("删除该映射？将同步移除 Tunnel 路由与 DNS（若可）。")) return;
      busyAction(button, "删除中…", async () => {
        await api(path, { method: "DELETE" });
        toast("已删除");
        await loadMappings();
      });
      break;
  }
});

function startEditMapping(id) {
  const m = findMapping(id);
  if (!m) return;
  if (m.kind === "panel_remote") {
    toast("远程面板映射请到「远程面板」修改", true);
    return;
  }
  const form = $("#mapping-form");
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
  $("#mapping-submit-btn").textContent = "保存修改";
  $("#btn-mapping-cancel-edit").classList.remove("hidden");
  updateHostPreviews();
  form.scrollIntoView({ behavior: "smooth", block: "start" });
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
  $("#mapping-submit-btn").textContent = "添加映射";
  $("#btn-mapping-cancel-edit").classList.add("hidden");
  updateHostPreviews();
}

$("#btn-mapping-cancel-edit").addEventListener("click", () => {
  resetMappingForm();
  const tid = currentMappingTunnelId();
  if (tid) $("#mapping-tunnel-id").value = tid;
});

$("#mapping-form").addEventListener("input", updateHostPreviews);
$("#mapping-form").addEventListener("change", updateHostPreviews);

$("#mapping-form").addEventListener("submit", (event) => {
  event.preventDefault();
  const form = event.currentTarget;
  const select = $("#mapping-domain");
  const domainId = Number(select.value) || 0;
  const domainName = selectedDomainName(select);
  if (!domainId || !domainName) {
    toast("请先选择已绑定域名；新域名请到「域名管理」添加", true);
    return;
  }
  const hostname = buildHostname(form.elements.subdomain.value, domainName);
  const editId = $("#mapping-edit-id").value || (state.editingMappingId !== null ? String(state.editingMappingId) : "");
  const tunnelId = ($("#mapping-tunnel-id").value || currentMappingTunnelId() || "").trim();
  if (!editId && state.mappings.some((m) => m.hostname === hostname)) {
    toast(`主机名 ${hostname} 已存在，请勿重复添加`, true);
    return;
  }
  if (editId && state.mappings.some((m) => m.hostname === hostname && String(m.id) !== editId)) {
    toast(`主机名 ${hostname} 已被其他映射占用`, true);
    return;
  }
  const body = {
    hostname,
    domain_id: domainId,
    service: form.elements.service.value,
    enabled: form.elements.enabled.checked,
    proxied: form.elements.proxied.checked,
  };
  busyAction(formSubmitBtn(form, event), editId ? "保存中…" : "正在添加…", async () => {
    if (editId) {
      await api(`/api/mappings/${encodeURIComponent(editId)}`, { method: "PUT", body });
      toast("映射已更新");
    } else {
      await api("/api/mappings", { method: "POST", body: Object.assign({ tunnel_id: tunnelId }, body) });
      toast("映射已创建并同步到云端");
    }
    const keepDomain = select.value;
    resetMappingForm();
    fillDomainSelects(keepDomain);
    if (tunnelId) $("#mapping-tunnel-id").value = tunnelId;
    await loadMappings();
  }).then(syncMappingSubmitLabel);
});

// The busy button gets its old label back when the action ends; the label must follow
// the editing state as it is then.
function syncMappingSubmitLabel() {
  $("#mapping-submit-btn").textContent = state.editingMappingId === null ? "添加映射" : "保存修改";
}

$("#btn-sync-mappings").addEventListener("click", (event) => {
  withBusy(event.currentTarget, "同步中…", async () => {
    await syncFromCloud();
    await loadMappings();
  }).catch(() => {});
});

registerPanel("mappings", () => loadMappings().then(startHealthPolling));
