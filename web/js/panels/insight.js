// What the panel knows about the published services: the health dots of the mapping
// list (polled while that panel is shown), the drift card of the overview and the
// diagnosis shown in the mapping panel's drawer (which also closes it).
import {
  $, $all, api, busyAction, cloneTemplate, cloneTemplateContent, el, fillSlot, setSlot, slot, tag, toast,
} from "../core.js";
import { confirmDialog } from "../dialog.js";
import { serverText } from "../errors.js";
import { fmtNumber, t } from "../i18n.js";
import { activePanel } from "../router.js";

// ---------------------------------------------------------------- service health

const HEALTH_STATES = new Set(["up", "down", "unknown"]);
const health = { byId: new Map(), timer: null, busy: false };

// The dot at the head of a mapping row: grey for a disabled mapping, else waiting for
// its first state (filled in by applyHealth).
export function healthDot(m) {
  if (!m.enabled) return el("span", { class: "health-dot off", title: t("insight.health.off") });
  return el("span", { class: "health-dot unknown", data: { health: m.id }, title: t("insight.health.waiting") });
}

// Paints the last known states onto the rows in place; the list itself is not rebuilt.
export function applyHealth() {
  $all("#mapping-list .health-dot[data-health]").forEach((dot) => {
    const s = health.byId.get(dot.dataset.health);
    const stateName = s && HEALTH_STATES.has(s.state) ? s.state : "unknown";
    dot.className = "health-dot " + stateName;
    let text = (s && serverText(s.detail)) || t("insight.health.waiting");
    if (s && s.latency_ms !== null && s.latency_ms !== undefined && stateName === "up") {
      text = t("insight.health.latency", { detail: text, ms: s.latency_ms });
    }
    const label = t("insight.health." + stateName);
    dot.title = t("insight.health.title", { state: label, detail: text });
    const detail = $(".health-detail", dot.closest(".item"));
    if (detail) {
      detail.textContent = t("insight.health.line", { state: label, detail: text });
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

const DRIFT_KINDS = new Set([
  "ingress_rule_missing", "ingress_rule_extra", "ingress_service_differs", "ingress_catch_all_missing",
  "cname_missing", "cname_target_differs", "cname_proxied_differs", "cname_orphan",
  "cname_of_disabled_mapping", "mapping_domain_unbound",
]);
// Kinds the panel cannot repair: the operator rebinds the domain or deletes the mapping.
const UNREPAIRABLE = new Set(["mapping_domain_unbound"]);
const drift = { items: [] };
const driftListeners = [];

// `listener(summary)` runs after every check of the drift: { count, unchecked } (the
// number of differences and of parts that could not be checked), or { failed: true }.
export function onDriftChange(listener) {
  driftListeners.push(listener);
}

function tellDrift(summary) {
  for (const listener of driftListeners) listener(summary);
}

function kindLabel(kind) {
  return DRIFT_KINDS.has(kind) ? t("insight.drift.kind." + kind) : kind;
}

function driftRow(item) {
  const orphan = item.kind === "cname_orphan";
  const row = cloneTemplate("tpl-drift-item");
  row.dataset.id = item.id;
  slot(row, "kind").replaceWith(tag(kindLabel(item.kind), false));
  fillSlot(row, "description", serverText(item.description));
  const button = fillSlot(row, "repair", t(orphan ? "insight.drift.delete_record" : "insight.drift.repair"));
  if (orphan) button.classList.add("danger");
  if (UNREPAIRABLE.has(item.kind)) {
    const query = new URLSearchParams({ q: item.hostname || "" }).toString();
    button.replaceWith(el("a", { class: "btn sm", href: "#/mappings?" + query, text: t("insight.drift.view_mapping") }));
  }
  return row;
}

// Checks the drift again and lists it; resolves to the summary the listeners get.
export async function loadDrift() {
  const list = $("#drift-list");
  let data;
  try {
    data = await api("/api/insight/drift");
  } catch (e) {
    tellDrift({ failed: true });
    throw e;
  }
  drift.items = Array.isArray(data.items) ? data.items : [];
  const unchecked = Array.isArray(data.unchecked) ? data.unchecked : [];
  const rows = drift.items.map(driftRow);
  const skipped = unchecked.map((u) => el("p", {
    class: "drift-unchecked", text: t("insight.drift.unchecked", { part: serverText(u.part), error: serverText(u.error) }),
  }));
  if (rows.length === 0 && skipped.length === 0) {
    list.replaceChildren(el("p", { class: "drift-clean", text: t("insight.drift.clean") }));
  } else {
    list.replaceChildren(...rows, ...skipped);
  }
  const repairable = drift.items.some((i) => i.kind !== "cname_orphan" && !UNREPAIRABLE.has(i.kind));
  $("#btn-drift-repair-all").classList.toggle("hidden", !repairable);
  const summary = { count: drift.items.length, unchecked: unchecked.length };
  tellDrift(summary);
  return summary;
}

function reportRepair(data) {
  const failed = Array.isArray(data.failed) ? data.failed : [];
  const repaired = Array.isArray(data.repaired) ? data.repaired.length : 0;
  if (failed.length > 0) {
    toast(t("insight.drift.repaired_failed", {
      count: fmtNumber(repaired), failed: fmtNumber(failed.length), error: serverText(failed[0].error),
    }), true);
  } else {
    toast(t("insight.drift.repaired", { count: fmtNumber(repaired) }));
  }
}

$("#drift-list").addEventListener("click", async (event) => {
  const button = event.target.closest("button[data-act=repair]");
  if (!button) return;
  const item = drift.items.find((i) => i.id === button.closest(".drift-item").dataset.id);
  if (!item) return;
  const asked = {
    title: t("insight.drift.delete_title"),
    text: t("insight.drift.delete_text", { hostname: item.hostname }),
    confirmLabel: t("insight.drift.delete_record"),
    danger: true,
    returnFocus: button,
  };
  if (item.kind === "cname_orphan" && !(await confirmDialog(asked))) return;
  busyAction(button, t("insight.drift.repairing"), async () => {
    reportRepair(await api("/api/insight/drift/repair", { method: "POST", body: { ids: [item.id] } }));
    await loadDrift();
  });
});

$("#btn-drift-repair-all").addEventListener("click", (event) => {
  const kinds = [...new Set(drift.items.map((i) => i.kind).filter((k) => k !== "cname_orphan" && !UNREPAIRABLE.has(k)))];
  if (kinds.length === 0) return;
  busyAction(event.currentTarget, t("insight.drift.repairing"), async () => {
    reportRepair(await api("/api/insight/drift/repair", { method: "POST", body: { kinds } }));
    await loadDrift();
  });
});

$("#btn-drift-check").addEventListener("click", (event) => {
  busyAction(event.currentTarget, t("insight.drift.checking"), loadDrift);
});

// ---------------------------------------------------------------- diagnosis

const CHECKS = new Set(["zone_active", "cname", "tunnel_connectors", "ingress_rule", "local_service", "mapping_enabled"]);

function diagnosisCheck(c, first) {
  const stateName = c.ok === true ? "pass" : c.ok === false ? "fail" : "skip";
  const row = cloneTemplate("tpl-diag-check");
  row.classList.add(stateName);
  row.dataset.check = c.check ?? "";
  fillSlot(row, "mark", c.ok === true ? "✓" : c.ok === false ? "✗" : "–");
  fillSlot(row, "label", CHECKS.has(c.check) ? t("insight.check." + c.check) : c.check);
  fillSlot(row, "detail", serverText(c.detail));
  const hint = fillSlot(row, "hint", serverText(c.hint));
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
  fillSlot(content, "summary", t(first ? "insight.diagnosis.problem" : "insight.diagnosis.passed"));
  setSlot(content, "checks", ...checks.map((c) => diagnosisCheck(c, first)));
  box.replaceChildren(content);
  box.classList.remove("hidden");
}
