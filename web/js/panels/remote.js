// The remote panel: publishing the console itself under a hostname of a bound domain.
import { $, api, busyAction, el, formSubmitBtn, state, toast, webUrl } from "../core.js";
import { registerPanel } from "../router.js";
import {
  buildHostname, ensureDomainsLoaded, fillDomainSelects, selectedDomainName, splitHostname, updateHostPreviews,
} from "../shared.js";

export async function loadRemote() {
  await ensureDomainsLoaded();
  const data = await api("/api/remote-panel");
  const form = $("#remote-form");
  form.elements.enabled.checked = !!data.enabled;
  const split = splitHostname(data.hostname);
  fillDomainSelects(split.domainId);
  form.elements.subdomain.value = split.subdomain || (data.enabled ? "" : "panel");
  if (split.domainId) $("#remote-domain").value = split.domainId;
  updateHostPreviews();
  const status = $("#remote-status");
  if (data.enabled) {
    const link = el("a", { text: data.url, attrs: { target: "_blank", rel: "noopener noreferrer" } });
    const url = webUrl(data.url);
    if (url) link.href = url;
    status.replaceChildren("已开启，访问地址：", link, el("br"), "请确保本机隧道进程在线。");
  } else if (state.domains.length > 0) {
    status.textContent = "未开启。请选择已绑定域名与子域名后保存。";
  } else {
    status.textContent = "未开启。请先在「域名管理」绑定或同步域名。";
  }
}

$("#remote-form").addEventListener("input", updateHostPreviews);
$("#remote-form").addEventListener("change", updateHostPreviews);

$("#remote-form").addEventListener("submit", (event) => {
  event.preventDefault();
  const form = event.currentTarget;
  const enabled = form.elements.enabled.checked;
  const select = $("#remote-domain");
  let hostname = "";
  if (enabled) {
    const domainName = selectedDomainName(select);
    if (!select.value || !domainName) {
      toast("请先选择已绑定域名；新域名请到「域名管理」添加", true);
      return;
    }
    hostname = buildHostname(form.elements.subdomain.value, domainName);
    if (!hostname) {
      toast("无法生成主机名", true);
      return;
    }
    if (state.mappings.some((m) => m.hostname === hostname && m.kind !== "panel_remote")) {
      toast(`主机名 ${hostname} 已被普通映射占用，请换一个子域名`, true);
      return;
    }
  }
  busyAction(formSubmitBtn(form, event), "保存中…", async () => {
    const data = await api("/api/remote-panel", {
      method: "PUT",
      body: { enabled, hostname, domain_id: Number(select.value) || 0 },
    });
    toast(data.enabled ? "远程面板已开启" : "远程面板已关闭");
    await loadRemote();
  });
});

registerPanel("remote", loadRemote);
