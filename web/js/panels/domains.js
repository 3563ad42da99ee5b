// The domains panel: bind a domain, the bound list with its name servers, status
// refresh, unbinding and the DNS detail box.
import {
  $, api, busyAction, cloneTemplate, cloneTemplateContent, el, fillSlot, formSubmitBtn, setSlot, softCard,
  state, tag, tCount, toast, withBusy,
} from "../core.js";
import { confirmDialog } from "../dialog.js";
import { clearError, serverText, showError } from "../errors.js";
import { t } from "../i18n.js";
import { registerPanel } from "../router.js";
import { fillDomainSelects, syncFromCloud } from "../panel-common.js";

const domainStatuses = ["active", "pending", "initializing", "moved", "deleted", "deactivated"];

export function domainStatusLabel(status) {
  const s = String(status || "");
  if (!s) return t("domains.status.unknown");
  const known = s.toLowerCase();
  return domainStatuses.includes(known) ? t("domains.status." + known) : s;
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
  fillSlot(item, "zone", t("domains.zone", { id: d.zone_id ?? "" }));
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
    list.replaceChildren(softCard(t("domains.empty")));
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
    busyAction(button, t("common.refreshing"), async () => {
      const data = await api(`/api/domains/${encodeURIComponent(id)}/refresh`, { method: "POST", body: {} });
      toast(t("domains.status_toast", { status: domainStatusLabel(data.status) }));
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
  if (count === null) return t("domains.unbind.text_unknown", { name });
  if (count === 0) return t("domains.unbind.text_none", { name });
  return tCount("domains.unbind.text", count, { name });
}

async function unbindDomain(button, id) {
  const domain = state.domains.find((d) => String(d.id) === String(id));
  const name = (domain && domain.name) || t("domains.this_domain");
  const count = await withBusy(button, t("common.working"), () => mappingCount(id));
  const yes = await confirmDialog({
    title: t("domains.unbind.title"),
    text: unbindText(name, count),
    confirmLabel: t("domains.unbind"),
    danger: true,
    returnFocus: button,
  });
  if (!yes) return;
  busyAction(button, t("common.working"), async () => {
    await api(`/api/domains/${encodeURIComponent(id)}`, { method: "DELETE" });
    toast(t("domains.unbound"));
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
    el("td", { text: r.proxied ? t("domains.detail.yes") : t("domains.detail.no") }),
    el("td", { text: Number(r.ttl) === 1 ? t("domains.detail.ttl_auto") : r.ttl }));
}

async function showDomainDetail(id) {
  const data = await api(`/api/domains/${encodeURIComponent(id)}`);
  const d = data.domain || {};
  const servers = Array.isArray(d.name_servers_list) ? d.name_servers_list : [];
  const records = Array.isArray(data.dns_records) ? data.dns_records : [];
  const content = cloneTemplateContent("tpl-domain-detail");
  fillSlot(content, "name", d.name);
  const hint = fillSlot(content, "hint", serverText(data.hint));
  if (!data.hint) hint.remove();
  setSlot(content, "status", t("domains.detail.status"), statusTag(d));
  if (servers.length) {
    setSlot(content, "ns", ...nsItems(servers));
    $('[data-slot="ns-none"]', content).remove();
  } else {
    $('[data-slot="ns"]', content).remove();
  }
  setSlot(content, "records", ...(records.length
    ? records.map(recordRow)
    : [el("tr", {},
      el("td", { class: "muted center", attrs: { colspan: 5 }, text: t("domains.detail.empty") }))]));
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
  const lead = reduced ? t("domains.note.will_bind", { domain: found.domain }) : found.domain;
  if (found.bound) return [t("domains.note.bound", { lead }), "ok"];
  if (found.in_account === true) return [t("domains.note.in_account", { lead }), "ok"];
  if (found.in_account === false) return [t("domains.note.new_zone", { lead }), ""];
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
    title: t("domains.new_zone.title"),
    text: t("domains.new_zone.text", { domain: found.domain }),
    confirmLabel: t("domains.new_zone.confirm"),
    returnFocus: form.elements.name,
  });
  return yes ? found.domain : null;
}

$("#domain-form").addEventListener("submit", (event) => {
  event.preventDefault();
  const form = event.currentTarget;
  clearError(form);
  withBusy(formSubmitBtn(form, event), t("domains.adding"), async () => {
    const name = await nameToBind(form, form.elements.name.value);
    if (name === null) return;
    const data = await api("/api/domains", { method: "POST", body: { name } });
    toast(data.hint ? serverText(data.hint) : t("domains.bound"));
    form.reset();
    setNameNote("");
    await loadDomains();
    if (data.domain && data.domain.id) await showDomainDetail(data.domain.id);
  }).catch((e) => showError(e, form));
});

$("#btn-sync-domains").addEventListener("click", (event) => {
  withBusy(event.currentTarget, t("common.syncing"), async () => {
    await syncFromCloud();
    await loadDomains();
  }).catch(() => {});
});

registerPanel("domains", loadDomains);
