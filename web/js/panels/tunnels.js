// The managed tunnels panel (offered only with several tunnels): the
// account's tunnels, renaming, and deleting those of other machines.
import {
  $, api, busyAction, cloneTemplate, el, fillSlot, setSlot, softCard, state, tag, tCount, toast,
} from "../core.js";
import { confirmDialog } from "../dialog.js";
import { serverText, showError } from "../errors.js";
import { t } from "../i18n.js";
import { activePanel, navTo, registerPanel } from "../router.js";
import { applyTunnelsList, findTunnel, refreshTunnelsState, renameTunnelById, tunnelDisplayName } from "../panel-common.js";
import { connectorsSection } from "./tunnel-connectors.js";

function tunnelItem(tunnel) {
  const item = cloneTemplate("tpl-tunnel-manage");
  item.dataset.id = tunnel.id;
  fillSlot(item, "name", tunnelDisplayName(tunnel));
  const status = serverText(tunnel.status_label) || "—";
  setSlot(item, "meta", el("code", { text: tunnel.id }), " · " + status);
  setSlot(item, "tags",
    tag(tunnel.is_local ? t("tunnels.local") : t("tunnels.other"), !!tunnel.is_local),
    tag(tunnel.online ? t("common.online") : t("common.offline"), !!tunnel.online),
    " ",
    tag(tCount("tunnels.mappings", tunnel.mapping_count)));
  // This machine's tunnel cannot be deleted: a note stands where the button would be.
  $(tunnel.is_local ? '[data-act="delete"]' : '[data-slot="local-note"]', item).remove();
  item.append(connectorsSection(tunnel.id, { local: !!tunnel.is_local }));
  return item;
}

export async function loadTunnelsManage() {
  await refreshTunnelsState();
  const list = $("#tunnels-manage-list");
  if (!state.tunnelsMeta.multi) {
    list.replaceChildren(softCard(t("tunnels.only_local")));
    return;
  }
  list.replaceChildren(...state.tunnels.map(tunnelItem));
}

$("#tunnels-manage-list").addEventListener("click", async (event) => {
  const button = event.target.closest("button[data-act]");
  if (!button) return;
  const id = button.closest(".item").dataset.id;
  const act = button.dataset.act;
  if (act === "view") {
    state.mappingTunnelId = id;
    navTo("mappings");
  } else if (act === "rename") {
    const tunnel = findTunnel(id);
    if (await renameTunnelById(id, tunnel ? tunnel.name : "")) loadTunnelsManage().catch((e) => showError(e));
  } else if (act === "delete") {
    const tunnel = findTunnel(id);
    const count = Number(tunnel && tunnel.mapping_count) || 0;
    const name = tunnel ? tunnelDisplayName(tunnel) : id;
    const yes = await confirmDialog({
      title: t("tunnels.delete"),
      text: count
        ? tCount("tunnels.delete.text", count, { name })
        : t("tunnels.delete.text_none", { name }),
      confirmLabel: t("tunnels.delete"),
      danger: true,
    });
    if (!yes) return;
    busyAction(button, t("tunnels.deleting"), async () => {
      const data = await api(`/api/tunnels/${encodeURIComponent(id)}`, { method: "DELETE" });
      toast(t("tunnels.deleted"));
      if (data.view) applyTunnelsList(data.view);
      if (state.mappingTunnelId === id) state.mappingTunnelId = null;
      if (activePanel() === "tunnels") await loadTunnelsManage();
    });
  }
});

$("#btn-tunnels-refresh").addEventListener("click", (event) => {
  busyAction(event.currentTarget, t("common.refreshing"), loadTunnelsManage);
});

registerPanel("tunnels", loadTunnelsManage);
