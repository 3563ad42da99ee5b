// What several panels share: the tunnel list and its navigation entry, the domain
// selects and hostname helpers of the mapping and remote panel forms, tunnel renaming
// and the sync from Cloudflare.
import { $, $all, api, el, state, toast } from "./core.js";
import { promptDialog } from "./dialog.js";
import { showError } from "./errors.js";
import { fmtNumber, t } from "./i18n.js";
import { activePanel, navTo } from "./router.js";

// ---------------------------------------------------------------- tunnels

// Reloads state.tunnels and state.tunnelsMeta; a failure keeps what the last answer said.
export async function refreshTunnelsState() {
  try {
    const data = await api("/api/tunnels");
    state.tunnels = Array.isArray(data.tunnels) ? data.tunnels : [];
    state.tunnelsMeta = { multi: !!data.multi, local_tunnel_id: data.local_tunnel_id || "" };
  } catch (_) {
    // keep what the last answer said
  }
  updateTunnelsNav();
  return state.tunnels;
}

// Takes the tunnel list from an answer's "view" (after a rename or a deletion).
export function applyTunnelsList(view) {
  state.tunnels = Array.isArray(view.tunnels) ? view.tunnels : [];
  state.tunnelsMeta = { multi: !!view.multi, local_tunnel_id: view.local_tunnel_id || "" };
  updateTunnelsNav();
}

// The managed tunnels panel is offered only with several tunnels; leaving that mode leaves its panel.
export function updateTunnelsNav() {
  const multi = !!state.tunnelsMeta.multi;
  $("#nav-tunnels").classList.toggle("hidden", !multi);
  if (!multi && activePanel() === "tunnels") navTo("tunnel", null, { replace: true });
}

export function tunnelDisplayName(tunnel) {
  if (!tunnel) return t("shared.tunnel");
  const name = tunnel.name || tunnel.id;
  return tunnel.is_local ? t("shared.tunnel_local", { name }) : name;
}

export function findTunnel(id) {
  return state.tunnels.find((t) => t.id === id) || null;
}

// The tunnel a new mapping goes to: the one drilled into, else this machine's.
export function currentMappingTunnelId() {
  if (state.mappingTunnelId) return state.mappingTunnelId;
  if (!state.tunnelsMeta.multi && state.tunnelsMeta.local_tunnel_id) return state.tunnelsMeta.local_tunnel_id;
  if (state.tunnels.length === 1) return state.tunnels[0].id;
  return state.tunnelsMeta.local_tunnel_id || "";
}

// Asks for a new name and renames; true when the name changed.
export async function renameTunnelById(id, currentName) {
  const shown = currentName || id;
  const name = await promptDialog({
    title: t("shared.rename.title"),
    text: t("shared.rename.text", { name: shown }),
    label: t("shared.rename.label"),
    value: currentName || "",
    confirmLabel: t("shared.rename.confirm"),
    validate: (text) => (text ? "" : t("shared.rename.empty")),
  });
  if (name === null || name === currentName) return false;
  try {
    const data = await api(`/api/tunnels/${encodeURIComponent(id)}`, { method: "PATCH", body: { name } });
    toast(t("shared.rename.done"));
    if (data.view) applyTunnelsList(data.view);
    else await refreshTunnelsState();
    return true;
  } catch (e) {
    showError(e);
    return false;
  }
}

// ---------------------------------------------------------------- domains and hostnames

const domainSelects = ["#mapping-domain", "#remote-domain"];

// Fills the domain selects of the mapping and remote panel forms from state.domains,
// keeping (or choosing) `selectedId` where it is offered.
export function fillDomainSelects(selectedId) {
  const has = state.domains.length > 0;
  for (const selector of domainSelects) {
    const select = $(selector);
    if (!select) continue;
    const keep = selectedId !== undefined && selectedId !== null && selectedId !== ""
      ? String(selectedId) : select.value;
    const options = has
      ? [el("option", { attrs: { value: "" }, text: t("shared.choose_domain") }),
        ...state.domains.map((d) => el("option", { attrs: { value: d.id }, data: { name: d.name }, text: d.name }))]
      : [el("option", { attrs: { value: "" }, text: t("shared.no_domain") })];
    select.replaceChildren(...options);
    if ($all("option", select).some((o) => o.value === keep)) select.value = keep;
  }
  updateHostPreviews();
}

// The domain name of a select's chosen option (its data-name), or empty.
export function selectedDomainName(select) {
  const option = select && select.selectedOptions && select.selectedOptions[0];
  return (option && option.dataset.name) || "";
}

// "app" + "example.com" → "app.example.com"; an empty or "@" subdomain gives the domain.
export function buildHostname(subdomain, domainName) {
  let sub = String(subdomain || "").trim().toLowerCase();
  if (sub.endsWith(".")) sub = sub.slice(0, -1);
  const domain = String(domainName || "").trim().toLowerCase();
  if (!domain) return "";
  if (!sub || sub === "@") return domain;
  return sub + "." + domain;
}

// The subdomain and the id of the longest bound domain that the hostname falls under.
export function splitHostname(hostname) {
  const host = String(hostname || "").toLowerCase();
  const none = { subdomain: "", domainId: "" };
  if (!host || state.domains.length === 0) return none;
  let best = null;
  for (const d of state.domains) {
    const name = String(d.name || "");
    if (!name) continue;
    if (host === name || host.endsWith("." + name)) {
      if (!best || name.length > best.name.length) best = d;
    }
  }
  if (!best) return none;
  if (host === best.name) return { subdomain: "", domainId: String(best.id) };
  return { subdomain: host.slice(0, host.length - best.name.length - 1), domainId: String(best.id) };
}

export function updateHostPreviews() {
  const mf = $("#mapping-form");
  const mh = buildHostname(mf.elements.subdomain.value, selectedDomainName($("#mapping-domain")));
  $("#mapping-host-preview").textContent = mh || "—";
  const rf = $("#remote-form");
  const rh = buildHostname(rf.elements.subdomain.value, selectedDomainName($("#remote-domain")));
  $("#remote-host-preview").textContent = rh ? "https://" + rh : "—";
}

// Loads state.domains when no panel has yet, then fills the selects.
export async function ensureDomainsLoaded() {
  if (state.domains.length === 0) {
    const data = await api("/api/domains");
    state.domains = Array.isArray(data) ? data : [];
  }
  fillDomainSelects();
}

// ---------------------------------------------------------------- sync

// POST /api/sync and toast its summary; a failure is toasted and passed on.
export async function syncFromCloud() {
  let data;
  try {
    data = await api("/api/sync", { method: "POST", body: {} });
  } catch (e) {
    showError(e);
    throw e;
  }
  toast(t("shared.synced", {
    domains: fmtNumber(data.domains_imported ?? 0),
    mappings: fmtNumber(data.mappings_imported ?? 0),
    tunnels: fmtNumber(data.tunnels_saved ?? 0),
  }));
  await refreshTunnelsState();
  return data;
}
