// The overview panel: the three counters, the suggested steps and (from insight.js) the
// drift card.
import { $, api, cloneTemplate, el, fillSlot, state, toast } from "../core.js";
import { registerPanel } from "../router.js";
import { setPasswordBanner } from "../shell.js";
import { loadDrift } from "./insight.js";

function stat(caption, value, note) {
  const card = cloneTemplate("tpl-stat");
  fillSlot(card, "caption", caption);
  fillSlot(card, "value", value);
  const noteEl = fillSlot(card, "note", note);
  if (!note) noteEl.remove();
  return card;
}

function stepDone(index, data) {
  if (index === 0) return !!data.credential_configured;
  if (index === 1) return Number(data.domain_count) > 0;
  if (index === 2) return Number(data.mapping_count) > 0;
  return !!(data.remote_panel && data.remote_panel.enabled);
}

export async function loadOverview() {
  const data = await api("/api/overview");
  if (state.user) state.user.must_change_password = !!data.must_change_password;
  setPasswordBanner(!!data.must_change_password);
  $("#overview-stats").replaceChildren(
    stat("凭证", data.credential_configured ? "已配置" : "未配置"),
    stat("已绑定域名", data.domain_count ?? 0),
    stat("映射数量", data.mapping_count ?? 0));
  const domains = Number(data.domain_count) || 0;
  const remote = data.remote_panel || {};
  const steps = [
    data.credential_configured
      ? "1. 凭证与隧道将自动就绪"
      : "1. 先到「凭证管理」填入云端 API Token，保存后会自动同步账户下的域名与隧道",
    domains === 0
      ? "2. 在「域名管理」点击「从云端同步」或手动绑定域名"
      : "2. 域名已同步/绑定 " + domains + " 个",
    "3. 在「映射管理」同步或添加 hostname → 本地服务",
    remote.enabled
      ? "4. 远程面板已开启：https://" + (remote.hostname || "")
      : "4. 可选：开启「远程面板」以便外网访问本控制台",
  ];
  $("#overview-steps").replaceChildren(
    el("strong", { text: "建议流程" }),
    el("ol", { class: "steps" }, ...steps.map((s, i) => el("li", { class: stepDone(i, data) ? "done" : "", text: s }))),
    el("p", { class: "muted" }, "监听地址：", el("code", { text: data.listen })));
  loadDrift().catch((e) => toast(e.message, true));
}

registerPanel("overview", loadOverview);
