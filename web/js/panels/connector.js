// The local connector panel (tunnel status): the status banner, install / start / stop,
// and the information box built from the server's tunnel view.
import { $, api, cloneTemplateContent, el, fillSlot, setSlot, slot, tag, toast } from "../core.js";
import { serverText } from "../errors.js";
import { fmtNumber, t } from "../i18n.js";
import { registerPanel } from "../router.js";
import { renameTunnelById } from "../panel-common.js";
import { connectorsSection } from "./tunnel-connectors.js";
import { loadDocker } from "./docker.js";

// Where the connector program came from, and who started the running process.
const sources = ["system", "local"];
const managers = ["external", "panel"];

function sourceLabel(source) {
  return sources.includes(source) ? t("connector.source." + source) : "";
}

function managedLabel(managedBy) {
  return managers.includes(managedBy) ? t("connector.managed." + managedBy) : "";
}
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
    setBanner(false, t("connector.banner_failed"), "");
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
  const localText = running
    ? t(managedBy === "external" ? "connector.running_external" : "connector.running")
    : t("connector.stopped");
  slot(info, "local-cell").classList.add(running ? "on" : "off");
  fillSlot(info, "local", localText);
  slot(info, "cloud-cell").classList.add(online ? "on" : "off");
  fillSlot(info, "cloud", serverText(cf.status_label) || t(online ? "common.online" : "common.offline"));
  setSlot(info, "count", t("connector.connections", { count: fmtNumber(cf.connector_count || 0) }),
    cf.status && t("connector.cloud_status"), cf.status && el("code", { text: cf.status }));
  setSlot(info, "agent",
    tag(t(agent.installed ? "connector.agent_ready" : "connector.agent_missing"), !!agent.installed),
    tag(sourceLabel(agent.source) || t("connector.agent_missing")));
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
    fillSlot(info, "tunnel-id", t("connector.tunnel_none"));
  }
  slot(info, "autostart").prepend(tag(t(view.tunnel_autostart ? "connector.autostart_on" : "connector.autostart_off"),
    !!view.tunnel_autostart));
  return info;
}

function applyTunnelView(view) {
  const agent = view.agent || {};
  const local = view.local_state || {};
  const cf = view.cf_state || {};
  const running = local.running !== undefined ? !!local.running : !!agent.running;
  const managedBy = local.managed_by || agent.managed_by || "";
  const manager = managedLabel(managedBy);
  const online = !!cf.online;
  if (running) {
    let text = agent.pid
      ? t("connector.banner_running_pid", { pid: agent.pid })
      : t("connector.banner_running");
    if (manager) text += " · " + manager;
    setBanner(true, text, serverText(local.label || cf.note || ""));
  } else {
    const hint = cf.note ? serverText(cf.note) : t("connector.banner_stopped_hint");
    setBanner(false, t("connector.banner_stopped"), hint);
  }
  $("#btn-tunnel-start").disabled = running;
  $("#btn-tunnel-stop").disabled = !running;
  $("#btn-tunnel-install").disabled = false;
  $("#btn-tunnel-refresh").disabled = false;
  $("#btn-tunnel-install").textContent = t(running ? "connector.reinstall" : "connector.install");
  $("#tunnel-info").replaceChildren(tunnelInfo(view, running, managedBy, online),
    view.tunnel && view.tunnel.id ? connectorsSection(view.tunnel.id, { local: true, heading: "h2" }) : "");
}

let tunnelReloadTimer = null;

// Runs install, start or stop with all four buttons locked; the cloud state lags
// behind, so the panel is loaded once more 2.5 s after a success.
async function tunnelAction(path, action) {
  const buttons = tunnelButtons.map((s) => $(s));
  if (buttons.some((b) => b.disabled && b.dataset.locked === "1")) return;
  buttons.forEach((b) => { b.disabled = true; b.dataset.locked = "1"; });
  setBanner(false, t("connector." + action + ".busy"), t("connector.busy_note"));
  $("#tunnel-status-banner").classList.remove("off");
  try {
    const view = await api(path, { method: "POST", body: {} });
    toast(view.message ? serverText(view.message) : t("connector." + action + ".done"));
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

$("#btn-tunnel-install").addEventListener("click", () => tunnelAction("/api/tunnel/install", "install"));
$("#btn-tunnel-start").addEventListener("click", () => tunnelAction("/api/tunnel/start", "start"));
$("#btn-tunnel-stop").addEventListener("click", () => tunnelAction("/api/tunnel/stop", "stop"));
$("#btn-tunnel-refresh").addEventListener("click", () => loadTunnel());

registerPanel("tunnel", () => Promise.all([loadTunnel(), loadDocker($("#tunnel-docker"))]));
