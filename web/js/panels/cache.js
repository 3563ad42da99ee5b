// The cache panel: the zone's cache mode and development mode, and purging a whole zone
// or one URL.
import { $, $all, api, busyAction, el, formSubmitBtn, toast } from "../core.js";
import { registerPanel } from "../router.js";
import { selectedDomainName } from "../shared.js";

export async function loadCache() {
  const data = await api("/api/cache");
  const domains = Array.isArray(data.domains) ? data.domains : [];
  const settings = Array.isArray(data.settings) ? data.settings : [];
  const zone = $("#cache-zone");
  zone.replaceChildren(...(domains.length
    ? domains.map((d) => el("option", { attrs: { value: d.zone_id }, data: { name: d.name }, text: d.name }))
    : [el("option", { attrs: { value: "" }, text: "请先绑定域名" })]));
  $("#cache-msg").textContent = "";
  $("#cache-msg").classList.remove("warn-text");
  const chosen = settings.find((s) => s.zone_id === zone.value) || settings[0];
  if (!chosen) return;
  if ($all("option", zone).some((o) => o.value === chosen.zone_id)) zone.value = chosen.zone_id;
  const form = $("#cache-form");
  form.elements.mode.value = chosen.mode || "standard";
  form.elements.dev_mode.checked = !!chosen.dev_mode;
}

$("#cache-form").addEventListener("submit", (event) => {
  event.preventDefault();
  const form = event.currentTarget;
  const zone = $("#cache-zone");
  const mode = form.elements.mode.value;
  busyAction(formSubmitBtn(form, event), "保存中…", async () => {
    const data = await api("/api/cache", {
      method: "PUT",
      body: {
        zone_id: zone.value,
        domain_name: selectedDomainName(zone),
        mode,
        edge_ttl_hours: mode === "standard" ? 4 : 0,
        dev_mode: form.elements.dev_mode.checked,
      },
    });
    const msg = $("#cache-msg");
    if (data.warning) {
      msg.textContent = "已保存，但云端提示：" + data.warning;
      msg.classList.add("warn-text");
    } else {
      msg.textContent = "";
      msg.classList.remove("warn-text");
    }
    toast("缓存策略已保存");
  });
});

$("#btn-purge-all").addEventListener("click", (event) => {
  const zone = $("#cache-zone").value;
  if (!zone) {
    toast("请先选择域名", true);
    return;
  }
  if (!confirm("确认清理该域名的全部云端缓存？")) return;
  busyAction(event.currentTarget, "清理中…", async () => {
    await api("/api/cache/purge", { method: "POST", body: { zone_id: zone, everything: true } });
    toast("已提交整站缓存清理");
  });
});

$("#cache-purge-url").addEventListener("submit", (event) => {
  event.preventDefault();
  const form = event.currentTarget;
  const zone = $("#cache-zone").value;
  if (!zone) {
    toast("请先选择域名", true);
    return;
  }
  busyAction(formSubmitBtn(form, event), "清理中…", async () => {
    await api("/api/cache/purge", { method: "POST", body: { zone_id: zone, urls: [form.elements.url.value] } });
    toast("已按 URL 清理");
    form.reset();
  });
});

registerPanel("cache", loadCache);
