// What the panel knows about the published services: the health dots of the mapping
// list (polled while that panel is shown), the drift card of the overview and the
// diagnosis shown in the mapping panel's drawer (which also closes it).
import {
  $, $all, api, busyAction, cloneTemplate, cloneTemplateContent, el, fillSlot, lookup, setSlot, slot, tag, toast,
} from "../core.js";
import { confirmDialog } from "../dialog.js";
import { activePanel } from "../router.js";

// ---------------------------------------------------------------- service health

const HEALTH_LABELS = { up: "服务在线", down: "服务无应答", unknown: "状态未知" };
const health = { byId: new Map(), timer: null, busy: false };

// The dot at the head of a mapping row: grey for a disabled mapping, else waiting for
// its first state (filled in by applyHealth).
export function healthDot(m) {
  if (!m.enabled) return el("span", { class: "health-dot off", title: "已关闭，不检查" });
  return el("span", { class: "health-dot unknown", data: { health: m.id }, title: "等待检查" });
}

// Paints the last known states onto the rows in place; the list itself is not rebuilt.
export function applyHealth() {
  $all("#mapping-list .health-dot[data-health]").forEach((dot) => {
    const s = health.byId.get(dot.dataset.health);
    const stateName = s && lookup(HEALTH_LABELS, s.state) ? s.state : "unknown";
    dot.className = "health-dot " + stateName;
    let text = (s && s.detail) || "等待检查";
    if (s && s.latency_ms !== null && s.latency_ms !== undefined && stateName === "up") text += " · " + s.latency_ms + " ms";
    dot.title = lookup(HEALTH_LABELS, stateName) + "：" + text;
    const detail = $(".health-detail", dot.closest(".item"));
    if (detail) {
      detail.textContent = lookup(HEALTH_LABELS, stateName) + " · " + text;
      detail.className = "health-detail " + stateName;
    }
  });
}

// The state of a mapping as the table filters and sorts by it: "off" when disabled,
// else the last checked state ("unknown" until the first check).
export function healthState(m) {
  if (!m.enabled) return "off";
  const s = health.byId.get(String(m.id));
  return s && (s.state === "up" || s.state === "down") ? s.state : "unknown";
}

const healthListeners = [];

// `listener` runs after every poll that brought states.
export function onHealthChange(listener) {
  healthListeners.push(listener);
}

async function pollHealth() {
  if (health.busy || activePanel() !== "mappings" || $("#view-app").classList.contains("hidden")) return;
  health.busy = true;
  try {
    const data = await api("/api/insight/services");
    const services = Array.isArray(data.services) ? data.services : [];
    health.byId = new Map(services.map((s) => [String(s.mapping_id), s]));
    applyHealth();
    for (const listener of healthListeners) listener();
    // A mapping not checked yet is being checked now: look again shortly.
    if (services.some((s) => !s.checked_at)) setTimeout(pollHealth, 1000);
  } catch (_) {
    // the dots keep their last state; the next poll tries again
  } finally {
    health.busy = false;
  }
}

// Polls every 5 s; a poll does nothing while another panel is shown.
export function startHealthPolling() {
  pollHealth();
  if (!health.timer) health.timer = setInterval(pollHealth, 5000);
}

// ---------------------------------------------------------------- drift

const DRIFT_KIND_LABELS = {
  ingress_rule_missing: "缺少入口规则",
  ingress_rule_extra: "多余入口规则",
  ingress_service_differs: "入口服务不一致",
  ingress_catch_all_missing: "缺少兜底规则",
  cname_missing: "缺少 CNAME",
  cname_target_differs: "CNAME 指向不一致",
  cname_proxied_differs: "代理状态不一致",
  cname_orphan: "孤立 CNAME",
  cname_of_disabled_mapping: "已停用映射仍有 CNAME",
  mapping_domain_unbound: "域名已解绑",
};
// Kinds the panel cannot repair: the operator rebinds the domain or deletes the mapping.
const UNREPAIRABLE = new Set(["mapping_domain_unbound"]);
const drift = { items: [] };

function driftRow(item) {
  const orphan = item.kind === "cname_orphan";
  const row = cloneTemplate("tpl-drift-item");
  row.dataset.id = item.id;
  slot(row, "kind").replaceWith(tag(lookup(DRIFT_KIND_LABELS, item.kind) || item.kind, false));
  fillSlot(row, "description", item.description);
  const button = fillSlot(row, "repair", orphan ? "删除记录" : "修复");
  if (orphan) button.classList.add("danger");
  if (UNREPAIRABLE.has(item.kind)) {
    const query = new URLSearchParams({ q: item.hostname || "" }).toString();
    button.replaceWith(el("a", { class: "btn sm", href: "#/mappings?" + query, text: "查看映射" }));
  }
  return row;
}

export async function loadDrift() {
  const list = $("#drift-list");
  const data = await api("/api/insight/drift");
  drift.items = Array.isArray(data.items) ? data.items : [];
  const unchecked = Array.isArray(data.unchecked) ? data.unchecked : [];
  const rows = drift.items.map(driftRow);
  const skipped = unchecked.map((u) => el("p", { class: "drift-unchecked", text: `未能检查${u.part ?? ""}：${u.error ?? ""}` }));
  if (rows.length === 0 && skipped.length === 0) {
    list.replaceChildren(el("p", { class: "drift-clean", text: "面板与云端一致" }));
  } else {
    list.replaceChildren(...rows, ...skipped);
  }
  const repairable = drift.items.some((i) => i.kind !== "cname_orphan" && !UNREPAIRABLE.has(i.kind));
  $("#btn-drift-repair-all").classList.toggle("hidden", !repairable);
}

function reportRepair(data) {
  const failed = Array.isArray(data.failed) ? data.failed : [];
  const repaired = Array.isArray(data.repaired) ? data.repaired.length : 0;
  if (failed.length > 0) toast("已修复 " + repaired + " 项，失败 " + failed.length + " 项：" + failed[0].error, true);
  else toast("已修复 " + repaired + " 项");
}

$("#drift-list").addEventListener("click", async (event) => {
  const button = event.target.closest("button[data-act=repair]");
  if (!button) return;
  const item = drift.items.find((i) => i.id === button.closest(".drift-item").dataset.id);
  if (!item) return;
  const text = "删除 " + item.hostname + " 的 CNAME 记录？没有任何映射使用它。";
  const asked = { title: "删除 CNAME 记录", text, confirmLabel: "删除记录", danger: true, returnFocus: button };
  if (item.kind === "cname_orphan" && !(await confirmDialog(asked))) return;
  busyAction(button, "修复中…", async () => {
    reportRepair(await api("/api/insight/drift/repair", { method: "POST", body: { ids: [item.id] } }));
    await loadDrift();
  });
});

$("#btn-drift-repair-all").addEventListener("click", (event) => {
  const kinds = [...new Set(drift.items.map((i) => i.kind).filter((k) => k !== "cname_orphan" && !UNREPAIRABLE.has(k)))];
  if (kinds.length === 0) return;
  busyAction(event.currentTarget, "修复中…", async () => {
    reportRepair(await api("/api/insight/drift/repair", { method: "POST", body: { kinds } }));
    await loadDrift();
  });
});

$("#btn-drift-check").addEventListener("click", (event) => {
  busyAction(event.currentTarget, "检查中…", loadDrift);
});

// ---------------------------------------------------------------- diagnosis

const CHECK_LABELS = {
  zone_active: "域名已激活",
  cname: "CNAME 记录",
  tunnel_connectors: "隧道连接器在线",
  ingress_rule: "入口规则",
  local_service: "本地服务",
  mapping_enabled: "映射已启用",
};

function diagnosisCheck(c, first) {
  const stateName = c.ok === true ? "pass" : c.ok === false ? "fail" : "skip";
  const row = cloneTemplate("tpl-diag-check");
  row.classList.add(stateName);
  row.dataset.check = c.check ?? "";
  fillSlot(row, "mark", c.ok === true ? "✓" : c.ok === false ? "✗" : "–");
  fillSlot(row, "label", lookup(CHECK_LABELS, c.check) || c.check);
  fillSlot(row, "detail", c.detail);
  const hint = fillSlot(row, "hint", c.hint);
  if (!(c === first && c.hint)) hint.remove();
  return row;
}

// Runs the diagnosis of mapping `m` and shows its checks; the first failed check
// carries the hint of what to do.
export async function showDiagnosis(m) {
  const box = $("#mapping-diagnosis");
  const data = await api(`/api/mappings/${encodeURIComponent(m.id)}/diagnose`);
  const checks = Array.isArray(data.checks) ? data.checks : [];
  const first = checks.find((c) => c.ok === false);
  const content = cloneTemplateContent("tpl-diagnosis");
  fillSlot(content, "hostname", m.hostname);
  fillSlot(content, "summary", first ? "发现问题，按提示处理第一项即可" : "全部检查通过");
  setSlot(content, "checks", ...checks.map((c) => diagnosisCheck(c, first)));
  box.replaceChildren(content);
  box.classList.remove("hidden");
}
