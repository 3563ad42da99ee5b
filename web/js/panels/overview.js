// The overview panel. It leads with the state and what fixes it: the local connector, the
// services' health (each count a link to the mapping list filtered by that state), the
// drift count (a link to the drift card below) and the security card. Below them the
// three counters, the suggested steps (links to their panels; they fold away once done)
// and, from insight.js, the drift card itself.
//
// While the overview is shown its state is asked for again every few seconds, and sooner
// while services still wait for their first check; the page is redrawn only when the
// answer changed.
import { $, api, cloneTemplate, el, fillSlot, state, toast } from "../core.js";
import { fmtNumber, has, t } from "../i18n.js";
import { activePanel, registerPanel, routeHash } from "../router.js";
import { setPasswordBanner } from "../shell.js";
import { loadDrift, onDriftChange } from "./insight.js";
import { showBusiest } from "./traffic.js";

const REFRESH_MS = 5000;
const WAITING_REFRESH_MS = 1500;

// What the page shows now: the last overview answer (as text, to see a change) and the
// last drift summary ({ count, unchecked } or { failed: true }; null while checking).
const shown = { data: null, text: "", drift: null, timer: null, soon: null, busy: false };

// The key for `count` in the chosen language: "key.one" for one where the catalogue has
// it, "key.other" otherwise.
function plural(key, count) {
  const one = key + ".one";
  return t(count === 1 && has(one) ? one : key + ".other", { count: fmtNumber(count) });
}

function linkButton(href, text, primary) {
  return el("a", { class: "btn sm" + (primary ? " primary" : ""), href, text });
}

// A state card: its heading, the state in words with a mark of its tone ("ok", "bad",
// "warn" or "wait"), then an optional note and the parts that follow (links, lists).
function stateCard(id, title, tone, value, note, ...parts) {
  return el("article", { id, class: "state-card " + tone, attrs: { "aria-labelledby": id + "-title" } },
    el("h2", { id: id + "-title", class: "state-card-title", text: title }),
    el("p", { class: "state-card-value" },
      el("span", { class: "state-mark", attrs: { "aria-hidden": "true" } }),
      el("strong", { text: value })),
    note ? el("p", { class: "state-card-note", text: note }) : null,
    ...parts);
}

function actions(...links) {
  return el("div", { class: "state-card-actions" }, ...links);
}

// ---------------------------------------------------------------- the state cards

function connectorCard(data) {
  const c = data.connector || {};
  const title = t("overview.connector.title");
  if (c.running) {
    const note = c.managed_by === "external" ? "overview.connector.external" : "overview.connector.by_panel";
    return stateCard("overview-connector", title, "ok", t("overview.connector.online"), t(note),
      actions(linkButton(routeHash("tunnel"), t("overview.connector.view"))));
  }
  if (!data.credential_configured) {
    return stateCard("overview-connector", title, "bad", t("overview.connector.offline"),
      t("overview.connector.no_credential"),
      actions(linkButton(routeHash("credential"), t("overview.connector.configure"), true)));
  }
  return stateCard("overview-connector", title, "bad", t("overview.connector.offline"),
    t("overview.connector.stopped"),
    actions(linkButton(routeHash("tunnel"), t("overview.connector.start"), true)));
}

const SERVICE_STATES = ["up", "down", "unknown"];

function servicesCard(data) {
  const s = data.services || {};
  const n = (key) => Number(s[key]) || 0;
  const title = t("overview.services.title");
  const checked = n("up") + n("down") + n("unknown");
  if (checked === 0 && n("off") === 0) {
    return stateCard("overview-services", title, "wait", t("overview.services.none"), null,
      actions(linkButton(routeHash("mappings"), t("overview.services.add"), true)));
  }
  let tone = "ok";
  let value = t("overview.services.all_up");
  if (n("down") > 0) {
    tone = "bad";
    value = plural("overview.services.some_down", n("down"));
  } else if (n("unknown") > 0) {
    tone = "wait";
    value = t("overview.services.checking");
  } else if (checked === 0) {
    tone = "wait";
    value = t("overview.services.all_off");
  }
  const counts = el("ul", { class: "state-counts" }, ...SERVICE_STATES.map((key) => el("li", {},
    el("a", { class: "state-count " + key, href: routeHash("mappings", { state: key }), data: { state: key } },
      el("strong", { text: fmtNumber(n(key)) }), " ", el("span", { text: t("overview.services." + key) })))));
  const note = n("off") > 0 ? plural("overview.services.off", n("off")) : null;
  return stateCard("overview-services", title, tone, value, note, counts);
}

function driftCard(data) {
  const d = shown.drift;
  const title = t("overview.drift.title");
  // Without a credential there is nothing to compare with yet.
  if (!data.credential_configured) {
    return stateCard("overview-drift-state", title, "wait", t("overview.drift.unchecked"),
      t("overview.drift.no_credential"),
      actions(linkButton(routeHash("credential"), t("overview.connector.configure"))));
  }
  const view = () => actions(el("a", {
    class: "btn sm", href: routeHash("overview", { focus: "drift" }), text: t("overview.drift.view"),
    data: { act: "focus-drift" },
  }));
  if (!d) return stateCard("overview-drift-state", title, "wait", t("overview.drift.checking"), null);
  if (d.failed) return stateCard("overview-drift-state", title, "warn", t("overview.drift.failed"), null, view());
  if (d.count > 0) {
    return stateCard("overview-drift-state", title, "bad", plural("overview.drift.count", d.count),
      t("overview.drift.dirty_note"), view());
  }
  if (d.unchecked > 0) return stateCard("overview-drift-state", title, "warn", t("overview.drift.failed"), null, view());
  return stateCard("overview-drift-state", title, "ok", t("overview.drift.clean"), t("overview.drift.clean_note"));
}

// Each problem with the link that fixes it. With the remote panel on, a missing second
// factor is the remote panel's problem (the console is open to the internet).
function securityIssues(data) {
  const issues = [];
  const remote = !!(data.remote_panel && data.remote_panel.enabled);
  const online = !!(data.connector && data.connector.running);
  const totpHref = routeHash("account", { part: "totp" });
  if (data.must_change_password) {
    issues.push({ id: "password", text: "overview.security.password", href: routeHash("account"), fix: "overview.security.password_fix" });
  }
  if (!data.second_factor) {
    issues.push(remote
      ? { id: "remote-totp", text: "overview.security.remote_totp", href: totpHref, fix: "overview.security.totp_fix" }
      : { id: "totp", text: "overview.security.totp", href: totpHref, fix: "overview.security.totp_fix" });
  }
  if (remote && !online) {
    issues.push({ id: "remote-offline", text: "overview.security.remote_offline", href: routeHash("tunnel"), fix: "overview.security.remote_offline_fix" });
  }
  return issues;
}

function securityCard(data) {
  const issues = securityIssues(data);
  const title = t("overview.security.title");
  if (issues.length === 0) {
    return stateCard("overview-security", title, "ok", t("overview.security.ok"), t("overview.security.ok_note"));
  }
  const serious = issues.some((i) => i.id !== "totp");
  const list = el("ul", { class: "state-issues" }, ...issues.map((i) => el("li", { data: { issue: i.id } },
    el("span", { text: t(i.text) }), linkButton(i.href, t(i.fix)))));
  return stateCard("overview-security", title, serious ? "bad" : "warn",
    plural("overview.security.issues", issues.length), null, list);
}

function renderState() {
  const data = shown.data;
  if (!data) return;
  $("#overview-state").replaceChildren(connectorCard(data), servicesCard(data), driftCard(data), securityCard(data));
}

// ---------------------------------------------------------------- counters and steps

function stat(caption, value, note) {
  const card = cloneTemplate("tpl-stat");
  fillSlot(card, "caption", caption);
  fillSlot(card, "value", value);
  const noteEl = fillSlot(card, "note", note);
  if (!note) noteEl.remove();
  return card;
}

function renderStats(data) {
  $("#overview-stats").replaceChildren(
    stat(t("overview.stat.credential"), t(data.credential_configured ? "overview.stat.configured" : "overview.stat.unconfigured")),
    stat(t("overview.stat.domains"), fmtNumber(data.domain_count ?? 0)),
    stat(t("overview.stat.mappings"), fmtNumber(data.mapping_count ?? 0)));
}

// The four steps, each with the panel that does it and whether it is done. The fourth
// (the remote panel) is optional: it never keeps the list from folding away.
function steps(data) {
  const domains = Number(data.domain_count) || 0;
  const remote = data.remote_panel || {};
  return [
    {
      panel: "credential",
      done: !!data.credential_configured,
      text: t(data.credential_configured ? "overview.steps.credential.done" : "overview.steps.credential.todo"),
    },
    {
      panel: "domains",
      done: domains > 0,
      text: domains === 0
        ? t("overview.steps.domains.todo")
        : t("overview.steps.domains.done", { count: fmtNumber(domains) }),
    },
    { panel: "mappings", done: Number(data.mapping_count) > 0, text: t("overview.steps.mappings") },
    {
      panel: "remote",
      done: !!remote.enabled,
      optional: true,
      text: remote.enabled
        ? t("overview.steps.remote.done", { hostname: remote.hostname || "" })
        : t("overview.steps.remote.todo"),
    },
  ];
}

function renderSteps(data) {
  const box = $("#overview-steps");
  const wasOpen = !!$("details.steps-fold[open]", box);
  const list = steps(data);
  const ol = el("ol", { class: "steps" }, ...list.map((s) => el("li", { class: s.done ? "done" : "" },
    el("a", { href: routeHash(s.panel) }, s.text,
      s.done ? el("span", { class: "sr-only", text: t("overview.steps.done_mark") }) : null))));
  const listen = el("p", { class: "muted" }, t("overview.listen"), el("code", { text: data.listen }));
  const title = el("strong", { text: t("overview.steps.title") });
  if (list.every((s) => s.done || s.optional)) {
    const fold = el("details", { class: "steps-fold" },
      el("summary", {}, title, el("span", { text: "· " + t("overview.steps.all_done") })), ol);
    fold.open = wasOpen;
    box.replaceChildren(fold, listen);
  } else {
    box.replaceChildren(title, ol, listen);
  }
}

// ---------------------------------------------------------------- loading

function render(data) {
  shown.data = data;
  if (state.user) state.user.must_change_password = !!data.must_change_password;
  setPasswordBanner(!!data.must_change_password);
  renderState();
  renderStats(data);
  renderSteps(data);
}

async function fetchOverview() {
  const data = await api("/api/overview");
  const text = JSON.stringify(data);
  const changed = text !== shown.text;
  shown.text = text;
  return { data, changed };
}

function waiting(data) {
  return !!(data && data.services && Number(data.services.unknown) > 0);
}

function overviewShown() {
  return activePanel() === "overview" && !$("#view-app").classList.contains("hidden");
}

// Asks again while the overview is shown; redraws only what changed.
async function refresh() {
  if (shown.busy || !overviewShown()) return;
  shown.busy = true;
  try {
    const { data, changed } = await fetchOverview();
    if (changed) render(data);
    scheduleSoon(data);
  } catch (_) {
    // the page keeps what it shows; the next round tries again
  } finally {
    shown.busy = false;
  }
}

// Services waiting for their first check are looked at again shortly.
function scheduleSoon(data) {
  clearTimeout(shown.soon);
  shown.soon = waiting(data) ? setTimeout(refresh, WAITING_REFRESH_MS) : null;
}

// The drift card of the page, scrolled to and given the focus.
function focusDrift() {
  const card = $("#overview-drift");
  card.scrollIntoView({ block: "start" });
  card.focus({ preventScroll: true });
}

export async function loadOverview(params) {
  const { data } = await fetchOverview();
  shown.drift = null;
  render(data);
  scheduleSoon(data);
  if (!shown.timer) shown.timer = setInterval(refresh, REFRESH_MS);
  if (params && params.get("focus") === "drift") focusDrift();
  loadDrift().catch((e) => toast(e.message, true));
  showBusiest();
}

onDriftChange((summary) => {
  shown.drift = summary;
  renderState();
});

$("#overview-state").addEventListener("click", (event) => {
  const link = event.target.closest("a[data-act=focus-drift]");
  if (!link) return;
  event.preventDefault();
  focusDrift();
});

registerPanel("overview", loadOverview);
