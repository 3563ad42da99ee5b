// The managed tunnels panel ("隧道管理", offered only with several tunnels): the
// account's tunnels, renaming, and deleting those of other machines.
import { $, api, busyAction, cloneTemplate, el, fillSlot, setSlot, softCard, state, tag, toast } from "../core.js";
import { confirmDialog } from "../dialog.js";
import { showError } from "../errors.js";
import { activePanel, navTo, registerPanel } from "../router.js";
import { applyTunnelsList, findTunnel, refreshTunnelsState, renameTunnelById, tunnelDisplayName } from "../shared.js";

function tunnelItem(t) {
  const item = cloneTemplate("tpl-tunnel-manage");
  item.dataset.id = t.id;
  fillSlot(item, "name", tunnelDisplayName(t));
  setSlot(item, "meta", el("code", { text: t.id }), " · " + (t.status_label || "—"));
  setSlot(item, "tags",
    tag(t.is_local ? "本机" : "其他设备/历史", !!t.is_local),
    tag(t.online ? "在线" : "离线", !!t.online),
    " ",
    tag((Number(t.mapping_count) || 0) + " 条映射"));
  // This machine's tunnel cannot be deleted: a note stands where the button would be.
  $(t.is_local ? '[data-act="delete"]' : '[data-slot="local-note"]', item).remove();
  return item;
}

export async function loadTunnelsManage() {
  await refreshTunnelsState();
  const list = $("#tunnels-manage-list");
  if (!state.tunnelsMeta.multi) {
    list.replaceChildren(softCard("当前仅有本机隧道，无需在此管理。残留隧道出现后会自动显示本页入口。"));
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
    const t = findTunnel(id);
    if (await renameTunnelById(id, t ? t.name : "")) loadTunnelsManage().catch((e) => showError(e));
  } else if (act === "delete") {
    const t = findTunnel(id);
    const count = Number(t && t.mapping_count) || 0;
    const yes = await confirmDialog({
      title: "删除隧道",
      text: `删除隧道 ${tunnelDisplayName(t) === "隧道" ? id : tunnelDisplayName(t)}？` +
        (count ? `它的 ${count} 条映射及其 DNS 记录将一并删除，` : "它没有映射，") +
        "云端的隧道也会删除，且不可恢复。",
      confirmLabel: "删除隧道",
      danger: true,
    });
    if (!yes) return;
    busyAction(button, "删除中…", async () => {
      const data = await api(`/api/tunnels/${encodeURIComponent(id)}`, { method: "DELETE" });
      toast("隧道已删除");
      if (data.view) applyTunnelsList(data.view);
      if (state.mappingTunnelId === id) state.mappingTunnelId = null;
      if (activePanel() === "tunnels") await loadTunnelsManage();
    });
  }
});

$("#btn-tunnels-refresh").addEventListener("click", (event) => {
  busyAction(event.currentTarget, "刷新中…", loadTunnelsManage);
});

registerPanel("tunnels", loadTunnelsManage);
