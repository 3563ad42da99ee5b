// The cache panel: each zone's cache mode and development mode, and purging a whole zone
// or one URL. The form always shows the selected zone's own saved settings (or says that
// none are saved), never another zone's.
import { $, $all, api, busyAction, el, formSubmitBtn, toast, withBusy } from "../core.js";
import { confirmDialog } from "../dialog.js";
import { clearError, detailToggle, explainError, showError } from "../errors.js";
import { t } from "../i18n.js";
import { registerPanel } from "../router.js";
import { selectedDomainName } from "../panel-common.js";

const DEFAULT_MODE = "standard";

// The saved settings of the last answer, by zone id.
let savedByZone = new Map();

export async function loadCache() {
  const data = await api("/api/cache");
  const domains = Array.isArray(data.domains) ? data.domains : [];
  const settings = Array.isArray(data.settings) ? data.settings : [];
  savedByZone = new Map(settings.map((s) => [s.zone_id, s]));
  const zone = $("#cache-zone");
  const before = zone.value;
  zone.replaceChildren(...(domains.length
    ? domains.map((d) => el("option", { attrs: { value: d.zone_id }, data: { name: d.name }, text: d.name }))
    : [el("option", { attrs: { value: "" }, text: t("cache.no_domain") })]));
  setCacheMsg("");
  const offered = (id) => $all("option", zone).some((o) => o.value === id);
  const firstSaved = settings.find((s) => offered(s.zone_id));
  if (before && offered(before)) zone.value = before;
  else if (firstSaved) zone.value = firstSaved.zone_id;
  showZoneSettings();
}

// The line under the form; a warning of Cloudflare's is told as guidance, with its own
// words behind the details toggle.
function setCacheMsg(text, warn, detail) {
  const msg = $("#cache-msg");
  msg.replaceChildren(text, detail ? detailToggle(detail) : "");
  msg.classList.toggle("warn-text", !!warn);
}

// Fills the form with the selected zone's saved settings, or the defaults with a note.
function showZoneSettings() {
  const zone = $("#cache-zone");
  const form = $("#cache-form");
  const saved = zone.value ? savedByZone.get(zone.value) : null;
  form.elements.mode.value = (saved && saved.mode) || DEFAULT_MODE;
  form.elements.dev_mode.checked = !!(saved && saved.dev_mode);
  const name = selectedDomainName(zone);
  $("#cache-zone-note").textContent = !zone.value ? ""
    : saved ? t("cache.zone_saved", { name })
      : t("cache.zone_default", { name });
}

$("#cache-zone").addEventListener("change", () => {
  setCacheMsg("");
  clearError($("#cache-form"));
  clearError($("#cache-purge-url"));
  showZoneSettings();
});

$("#cache-form").addEventListener("submit", (event) => {
  event.preventDefault();
  const form = event.currentTarget;
  const zone = $("#cache-zone");
  const zoneId = zone.value;
  const mode = form.elements.mode.value;
  const devMode = form.elements.dev_mode.checked;
  clearError(form);
  withBusy(formSubmitBtn(form, event), t("common.saving"), async () => {
    const data = await api("/api/cache", {
      method: "PUT",
      body: {
        zone_id: zoneId,
        domain_name: selectedDomainName(zone),
        mode,
        edge_ttl_hours: mode === "standard" ? 4 : 0,
        dev_mode: devMode,
      },
    });
    savedByZone.set(zoneId, Object.assign({}, savedByZone.get(zoneId), { zone_id: zoneId, mode, dev_mode: devMode }));
    if (zone.value === zoneId) showZoneSettings();
    if (data.warning) {
      const { text, detail } = explainError(new Error(data.warning));
      setCacheMsg(t("cache.saved_but", { text }), true, detail);
    } else {
      setCacheMsg("");
    }
    toast(t("cache.saved"));
  }).catch((e) => showError(e, form));
});

$("#btn-purge-all").addEventListener("click", async (event) => {
  const button = event.currentTarget;
  const zoneSelect = $("#cache-zone");
  const zone = zoneSelect.value;
  const form = $("#cache-form");
  clearError(form);
  if (!zone) {
    showError(t("cache.choose_domain"), form);
    return;
  }
  const name = selectedDomainName(zoneSelect);
  const yes = await confirmDialog({
    title: t("cache.purge_all"),
    text: t("cache.purge_all.text", { name }),
    confirmLabel: t("cache.purge_all"),
    danger: true,
  });
  if (!yes) return;
  busyAction(button, t("cache.purging"), async () => {
    await api("/api/cache/purge", { method: "POST", body: { zone_id: zone, everything: true } });
    toast(t("cache.purge_all.done"));
  });
});

// Why `url` cannot be purged in the zone `name`, or "" when it can: the server refuses
// an address outside the zone too, but the console says so before asking.
export function purgeUrlProblem(url, name) {
  let parsed;
  try {
    parsed = new URL(String(url || "").trim());
  } catch (_) {
    return t("cache.url.incomplete", { name: name || "example.com" });
  }
  if (parsed.protocol !== "http:" && parsed.protocol !== "https:") {
    return t("cache.url.scheme", { name: name || "example.com" });
  }
  const host = parsed.hostname.toLowerCase().replace(/\.$/, "");
  const zone = String(name || "").toLowerCase();
  if (zone && host !== zone && !host.endsWith("." + zone)) {
    return t("cache.url.outside", { host, zone });
  }
  return "";
}

$("#cache-purge-url").addEventListener("submit", (event) => {
  event.preventDefault();
  const form = event.currentTarget;
  const zoneSelect = $("#cache-zone");
  const zone = zoneSelect.value;
  clearError(form);
  if (!zone) {
    showError(t("cache.choose_domain"), form);
    return;
  }
  const url = form.elements.url.value.trim();
  const problem = purgeUrlProblem(url, selectedDomainName(zoneSelect));
  if (problem) {
    showError(problem, form);
    return;
  }
  withBusy(formSubmitBtn(form, event), t("cache.purging"), async () => {
    await api("/api/cache/purge", { method: "POST", body: { zone_id: zone, urls: [url] } });
    toast(t("cache.purge_url.done"));
    form.reset();
  }).catch((e) => showError(e, form));
});

registerPanel("cache", loadCache);
