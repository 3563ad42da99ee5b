// The local connector panel ("隧道状态"): the status banner, install / start / stop,
// and the information box built from the server's tunnel view.
import { $, api, cloneTemplateContent, el, fillSlot, lookup, setSlot, slot, tag, toast } from "../core.js";
import { registerPanel } from "../router.js";
import { renameTunnelById } from "../shared.js";

const sourceLabels = { system: "系统已安装", local: "面板本地安装" };
const managedLabels = { external: "外部进程（命令行/服务）", panel: "面板启动" };
const tunnelButtons = ["#btn-tunnel-install", "#btn-tunnel-start", "#btn-tunnel-stop", "#btn-tunnel-refresh"];

function setBanner(on, text, sub) {
  const banner = $("#tunnel-status-banner");
  banner.classList.toggle("on", on);
  banner.classList.toggle("off", !on);
  banner.replaceChildren(
    el("span", { class: "dot", attrs: { "aria-hidden": "true" } }),
    el("div", {}, el("div", { text }), sub && el("div", { class: "sub", text: sub })));
}

export async function loadTunnel() {
  let view;
  try {
    view = await api("/api/tunnel");
  } catch (e) {
    setBanner(false, "本机状态：获取失败", "");
    $("#tunnel-info").replaceChildren(el("p", { class: "error", text: e.message }));
    tunnelButtons.forEach((s) => { $(s).disabled = false; });
    return;
  }
  applyTunnelView(view);
}

// The information box: the two state cells, the connector count, then the key-value list.
function tunnelInfo(view, running, managedBy, online) {
  const agent = view.agent || {};
  const cf = view.cf_state || {};
  const tunnel = view.tunnel || {};
  const info = cloneTemplateContent("tpl-tunnel-info");
  const localText = running ? (managedBy === "external" ? "运行中（外部）" : "运行中") : "已停止";
  slot(info, "local-cell").classList.add(running ? "on" : "off");
  fillSlot(info, "local", localText);
  slot(info, "cloud-cell").classList.add(online ? "on" : "off");
  fillSlot(info, "cloud", cf.status_label || (online ? "在线" : "离线"));
  setSlot(info, "count", "连接数：" + (cf.connector_count || 0),
    cf.status && " · 状态：", cf.status && el("code", { text: cf.status }));
  setSlot(info, "agent",
    tag(agent.installed ? "已就绪" : "未安装", !!agent.installed),
    tag(lookup(sourceLabels, agent.source) || "未安装"));
  const foreign = Array.isArray(agent.foreign_pids) ? agent.foreign_pids : [];
  if (foreign.length) {
    slot(info, "foreign").prepend("PID " + foreign.join(", ") + " ");
  } else {
    slot(info, "foreign-label").remove();
    slot(info, "foreign").remove();
  }
  fillSlot(info, "listen", view.listen_addr || "—");
  fillSlot(info, "tunnel-name", tunnel.name || "—");
  const rename = $("#btn-tunnel-rename", info);
  if (tunnel.id) {
    rename.addEventListener("click", async () => {
      if (await renameTunnelById(tunnel.id, tunnel.name || "")) loadTunnel();
    });
    setSlot(info, "tunnel-id", el("code", { text: tunnel.id }));
  } else {
    rename.previousSibling.remove();
    rename.remove();
    fillSlot(info, "tunnel-id", "尚未创建");
  }
  slot(info, "autostart").prepend(tag(view.tunnel_autostart ? "已开启" : "未开启", !!view.tunnel_autostart));
  return info;
}

function applyTunnelView(view) {
  const agent = view.agent || {};
  const local = view.local_state || {};
  const cf = view.cf_state || {};
  const running = local.running !== undefined ? !!local.running : !!agent.running;
  const managedBy = local.managed_by || agent.managed_by || "";
  const managedLabel = lookup(managedLabels, managedBy) || "";
  const online = !!cf.online;
  if (running) {
    let text = "本机状态：运行中";
    if (agent.pid) text += "（PID " + agent.pid + "）";
    if (managedLabel) text += " · " + managedLabel;
    setBanner(true, text, local.label || cf.note || "");
  } else {
    setBanner(false, "本机状态：已停止", cf.note || "点击「启动本机进程」或「一键安装并启动」");
  }
  $("#btn-tunnel-start").disabled = running;
  $("#btn-tunnel-stop").disabled = !running;
  $("#btn-tunnel-install").disabled = false;
  $("#btn-tunnel-refresh").disabled = false;
  $("#btn-tunnel-install").textContent = running ? "已在运行（可重新安装）" : "一键安装并启动";
  $("#tunnel-info").replaceChildren(tunnelInfo(view, running, managedBy, online));
}

let tunnelReloadTimer = null;

// Runs install, start or stop with all four buttons locked; the cloud state lags
// behind, so the panel is loaded once more 2.5 s after a success.
async function tunnelAction(path, label) {
  const buttons = tunnelButtons.map((s) => $(s));
  if (buttons.some((b) => b.disabled && b.dataset.locked === "1")) return;
  buttons.forEach((b) => { b.disabled = true; b.dataset.locked = "1"; });
  setBanner(false, label + "处理中…", "请稍候，正在同步云端状态");
  $("#tunnel-status-banner").classList.remove("off");
  try {
    const view = await api(path, { method: "POST", body: {} });
    toast(view.message || label + "成功");
    buttons.forEach((b) => delete b.dataset.locked);
    applyTunnelView(view);
    clearTimeout(tunnelReloadTimer);
    tunnelReloadTimer = setTimeout(() => loadTunnel().catch(() => {}), 2500);
  } catch (e) {
    toast(e.message, true);
    buttons.forEach((b) => delete b.dataset.locked);
    await loadTunnel();
  }
}

$("#btn-tunnel-install").addEventListener("click", () => tunnelAction("/api/tunnel/install", "安装启动"));
$("#btn-tunnel-start").addEventListener("click", () => tunnelAction("/api/tunnel/start", "启动"));
$("#btn-tunnel-stop").addEventListener("click", () => tunnelAction("/api/tunnel/stop", "停止"));
$("#btn-tunnel-refresh").addEventListener("click", () => loadTunnel());

registerPanel("tunnel", loadTunnel);
