// The domains panel: bind a domain, the bound list with its name servers, status
// refresh, unbinding and the DNS detail box.
import {
  $, api, busyAction, cloneTemplate, cloneTemplateContent, el, fillSlot, formSubmitBtn, lookup, setSlot, softCard,
  state, tag, toast, withBusy,
} from "../core.js";
import { registerPanel } from "../router.js";
import { fillDomainSelects, syncFromCloud } from "../shared.js";

const domainStatusLabels = {
  active: "已生效",
  pending: "待生效",
  initializing: "初始化中",
  moved: "已迁移",
  deleted: "已删除",
  deactivated: "已停用",
};

export function domainStatusLabel(status) {
  const s = String(status || "");
  if (!s) return "未知";
  return lookup(domainStatusLabels, s.toLowerCase()) || s;
}

function statusTag(d) {
  return tag(domainStatusLabel(d.status), d.status === "active");
}

function nsItems(servers) {
  return servers.map((n) => el("li", {}, el("code", { text: n })));
}

function domainItem(d) {
  const servers = Array.isArray(d.name_servers_list) ? d.name_servers_list : [];
  const item = cloneTemplate("tpl-domain-item");
  item.dataset.id = d.id;
  fillSlot(item, "name", d.name);
  fillSlot(item, "zone", "zone: " + (d.zone_id ?? ""));
  setSlot(item, "tags", statusTag(d));
  if (servers.length) {
    setSlot(item, "ns", ...nsItems(servers));
  } else {
    $('[data-slot="ns-note"]', item).remove();
    $('[data-slot="ns"]', item).remove();
  }
  return item;
}

export async function loadDomains() {
  const data = await api("/api/domains");
  state.domains = Array.isArray(data) ? data : [];
  fillDomainSelects();
  const list = $("#domain-list");
  if (state.domains.length === 0) {
    list.replaceChildren(softCard("还没有绑定域名"));
    return;
  }
  list.replaceChildren(...state.domains.map(domainItem));
}

$("#domain-list").addEventListener("click", (event) => {
  const button = event.target.closest("button[data-act]");
  if (!button) return;
  const id = button.closest(".item").dataset.id;
  const act = button.dataset.act;
  if (act === "dns") {
    showDomainDetail(id).catch((e) => toast(e.message, true));
  } else if (act === "refresh") {
    busyAction(button, "刷新中…", async () => {
      const data = await api(`/api/domains/${encodeURIComponent(id)}/refresh`, { method: "POST", body: {} });
      toast("状态：" + domainStatusLabel(data.status));
      await loadDomains();
      await showDomainDetail(id);
    });
  } else if (act === "unbind") {
    if (!confirm("仅从面板解除绑定，不会删除云端站点。继续？")) return;
    busyAction(button, "处理中…", async () => {
      await api(`/api/domains/${encodeURIComponent(id)}`, { method: "DELETE" });
      toast("已解除");
      hideDomainDetail();
      await loadDomains();
    });
  }
});

function hideDomainDetail() {
  const box = $("#domain-detail");
  box.classList.add("hidden");
  box.replaceChildren();
}

function recordRow(r) {
  return el("tr", {},
    el("td", { text: r.type }),
    el("td", { class: "mono", text: r.name }),
    el("td", { class: "mono", text: r.content }),
    el("td", { text: r.proxied ? "是" : "否" }),
    el("td", { text: Number(r.ttl) === 1 ? "自动" : r.ttl }));
}

async function showDomainDetail(id) {
  const data = await api(`/api/domains/${encodeURIComponent(id)}`);
  const d = data.domain || {};
  const servers = Array.isArray(d.name_servers_list) ? d.name_servers_list : [];
  const records = Array.isArray(data.dns_records) ? data.dns_records : [];
  const content = cloneTemplateContent("tpl-domain-detail");
  fillSlot(content, "name", d.name);
  const hint = fillSlot(content, "hint", data.hint);
  if (!data.hint) hint.remove();
  setSlot(content, "status", "状态：", statusTag(d));
  if (servers.length) {
    setSlot(content, "ns", ...nsItems(servers));
    $('[data-slot="ns-none"]', content).remove();
  } else {
    $('[data-slot="ns"]', content).remove();
  }
  setSlot(content, "records", ...(records.length
    ? records.map(recordRow)
    : [el("tr", {}, el("td", { class: "muted center", attrs: { colspan: 5 }, text: "暂无记录" }))]));
  $("#domain-detail").replaceChildren(content);
  $("#domain-detail").classList.remove("hidden");
}

$("#domain-detail").addEventListener("click", (event) => {
  if (event.target.closest('button[data-act="close"]')) hideDomainDetail();
});

$("#domain-form").addEventListener("submit", (event) => {
  event.preventDefault();
  const form = event.currentTarget;
  busyAction(formSubmitBtn(form, event), "正在添加…", async () => {
    const data = await api("/api/domains", { method: "POST", body: { name: form.elements.name.value } });
    toast(data.hint || "绑定成功");
    form.reset();
    await loadDomains();
    if (data.domain && data.domain.id) await showDomainDetail(data.domain.id);
  });
});

$("#btn-sync-domains").addEventListener("click", (event) => {
  withBusy(event.currentTarget, "同步中…", async () => {
    await syncFromCloud();
    await loadDomains();
  }).catch(() => {});
});

registerPanel("domains", loadDomains);
