// The domains panel: bind a domain, the bound list with its name servers, status
// refresh, unbinding and the DNS detail box.
import {
  $, api, busyAction, cloneTemplate, cloneTemplateContent, el, fillSlot, formSubmitBtn, lookup, setSlot, softCard,
  state, tag, toast, withBusy,
} from "../core.js";
import { confirmDialog } from "../dialog.js";
import { clearError, showError } from "../errors.js";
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
    showDomainDetail(id).catch((e) => showError(e));
  } else if (act === "refresh") {
    busyAction(button, "刷新中…", async () => {
      const data = await api(`/api/domains/${encodeURIComponent(id)}/refresh`, { method: "POST", body: {} });
      toast("状态：" + domainStatusLabel(data.status));
      await loadDomains();
      await showDomainDetail(id);
    });
  } else if (act === "unbind") {
    unbindDomain(button, id);
  }
});

// How many mappings publish under the domain: the list is asked afresh, so the count is
// today's; null when it cannot be read.
async function mappingCount(id) {
  try {
    const list = await api("/api/mappings");
    return (Array.isArray(list) ? list : []).filter((m) => String(m.domain_id) === String(id)).length;
  } catch (_) {
    return null;
  }
}

function unbindText(name, count) {
  const lead = `解除绑定 ${name}？`;
  if (count === null) return lead + "该域名下的映射将失效。面板不会删除云端站点。";
  if (count === 0) return lead + "该域名下没有映射。面板不会删除云端站点。";
  return lead + `该域名下 ${count} 条映射将失效。面板不会删除云端站点。`;
}

async function unbindDomain(button, id) {
  const domain = state.domains.find((d) => String(d.id) === String(id));
  const name = (domain && domain.name) || "该域名";
  const count = await withBusy(button, "处理中…", () => mappingCount(id));
  const yes = await confirmDialog({
    title: "解除绑定域名",
    text: unbindText(name, count),
    confirmLabel: "解除绑定",
    danger: true,
    returnFocus: button,
  });
  if (!yes) return;
  busyAction(button, "处理中…", async () => {
    await api(`/api/domains/${encodeURIComponent(id)}`, { method: "DELETE" });
    toast("已解除");
    hideDomainDetail();
    await loadDomains();
  });
}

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

// ---------------------------------------------------------------- binding: the name field

// What the server makes of a typed or pasted name (GET /api/domains/lookup): the
// registrable domain, whether it is bound and whether the account has its zone.
function lookUpDomain(name) {
  return api("/api/domains/lookup?name=" + encodeURIComponent(name));
}

function setNameNote(text, kind) {
  const note = $("#domain-name-note");
  note.textContent = text || "";
  note.className = "field-note" + (kind ? " " + kind : "");
  $("#domain-name").toggleAttribute("aria-invalid", kind === "bad");
}

// The note under the field, from a lookup answer.
function describeLookup(found, typed) {
  const reduced = found.domain !== typed.trim().toLowerCase();
  const lead = reduced ? `将绑定 ${found.domain}` : found.domain;
  if (found.bound) return [lead + "：已绑定在面板中", "ok"];
  if (found.in_account === true) return [lead + "：云端账户中已有该站点，将直接绑定", "ok"];
  if (found.in_account === false) return [lead + "：云端账户中还没有该站点，绑定时会新建", ""];
  return [lead, ""];
}

let noteTimer = null;
let noteSeq = 0;

// Checks the name as it is typed (after a short pause), so a pasted URL already shows
// the domain it will become.
$("#domain-name").addEventListener("input", (event) => {
  const typed = event.currentTarget.value;
  clearTimeout(noteTimer);
  const seq = ++noteSeq;
  if (!typed.trim()) {
    setNameNote("");
    return;
  }
  noteTimer = setTimeout(async () => {
    try {
      const found = await lookUpDomain(typed);
      if (seq === noteSeq) setNameNote(...describeLookup(found, typed));
    } catch (e) {
      if (seq !== noteSeq) return;
      if (e.status === 400) setNameNote(e.message, "bad");
      else setNameNote("");
    }
  }, 350);
});

// The name to bind: the registrable domain of what was typed. Null when the operator
// stops (a refused name, or a new zone not wanted); the reason is shown by the form.
async function nameToBind(form, typed) {
  let found;
  try {
    found = await lookUpDomain(typed);
  } catch (e) {
    // A server without the lookup binds the name as typed; it checks the name itself.
    if (e.status === 404 || e.status === 405) return typed.trim();
    throw e;
  }
  if (found.domain !== typed.trim()) form.elements.name.value = found.domain;
  setNameNote(...describeLookup(found, typed));
  if (found.bound || found.in_account !== false) return found.domain;
  const yes = await confirmDialog({
    title: "在云端新建站点",
    text: `云端账户中还没有 ${found.domain}。绑定会在 Cloudflare 账户中新建该站点，` +
      "之后需到域名注册商把 NS（域名服务器）改为 Cloudflare 分配的地址。继续？",
    confirmLabel: "新建并绑定",
    returnFocus: form.elements.name,
  });
  return yes ? found.domain : null;
}

$("#domain-form").addEventListener("submit", (event) => {
  event.preventDefault();
  const form = event.currentTarget;
  clearError(form);
  withBusy(formSubmitBtn(form, event), "正在添加…", async () => {
    const name = await nameToBind(form, form.elements.name.value);
    if (name === null) return;
    const data = await api("/api/domains", { method: "POST", body: { name } });
    toast(data.hint || "绑定成功");
    form.reset();
    setNameNote("");
    await loadDomains();
    if (data.domain && data.domain.id) await showDomainDetail(data.domain.id);
  }).catch((e) => showError(e, form));
});

$("#btn-sync-domains").addEventListener("click", (event) => {
  withBusy(event.currentTarget, "同步中…", async () => {
    await syncFromCloud();
    await loadDomains();
  }).catch(() => {});
});

registerPanel("domains", loadDomains);
