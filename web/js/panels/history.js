// Health history from GET /api/insight/history: the uptime of the last 24 hours and 7 days
// in each mapping row (one request for the whole table), and in the mapping drawer a bar
// of the five-minute buckets of the last day, or of the week hour by hour. History is
// extra: when it cannot be read, the list stands as it is.
import { $, $all, api, el, fmtTime } from "../core.js";
import { fmtNumber, t } from "../i18n.js";

// The server adds to a bucket at every check round; a minute here spares repeated reads
// while the table re-renders (each keystroke of the search draws the page again).
const FRESH_MS = 60_000;
const BUCKET_SECONDS = 300;
const RANGES = {
  // Every five-minute bucket of the day.
  "24h": { hours: 24, group: 1 },
  // The week's 2016 buckets would be thinner than a pixel: one cell per hour instead.
  "7d": { hours: 24 * 7, group: 12 },
};
const cache = { byId: null, at: 0, pending: null };

function loadSummary() {
  if (cache.byId && Date.now() - cache.at < FRESH_MS) return Promise.resolve(cache.byId);
  if (!cache.pending) {
    cache.pending = api("/api/insight/history")
      .then((answer) => {
        cache.byId = new Map((answer.mappings || []).map((m) => [String(m.mapping_id), m]));
        cache.at = Date.now();
        return cache.byId;
      })
      .finally(() => { cache.pending = null; });
  }
  return cache.pending;
}

// 0.9953 → "99.5%"; null (no check could tell) → "—".
export function fmtUptime(share) {
  if (share === null || share === undefined || !Number.isFinite(Number(share))) return "—";
  return fmtNumber(Number(share) * 100, { maximumFractionDigits: 1 }) + "%";
}

function uptimeLine(item) {
  const day = fmtUptime(item && item.uptime_24h);
  const week = fmtUptime(item && item.uptime_7d);
  return el("p", { class: "uptime" },
    el("span", { text: t("history.uptime.label") }), " ",
    el("span", { class: "uptime-24h", text: t("history.uptime.day", { value: day }) }), " · ",
    el("span", { class: "uptime-7d", text: t("history.uptime.week", { value: week }) }));
}

// The uptime line below the health line of every row on the page, after each render.
export function drawUptime() {
  loadSummary().then((byId) => {
    for (const row of $all("#mapping-list .mapping-row")) {
      const line = uptimeLine(byId.get(row.dataset.id));
      const old = $(".uptime", row);
      // Right below the health line (a disabled mapping has none: below its service).
      const anchor = $(".health-detail", row) || $('.item-title [data-slot="service"]', row);
      if (old) old.replaceWith(line);
      else if (anchor) anchor.after(line);
      else $(".item-title", row).append(line);
    }
  }).catch(() => {});
}

// ---------------------------------------------------------------- the drawer's bar

// The slots of a range, oldest first, each {start (Unix seconds), up, down, unknown,
// slowest}, filled from the answer's buckets; slots without a bucket stay at zero.
export function slotsOf(buckets, range, nowSeconds) {
  const { hours, group } = RANGES[range];
  const span = BUCKET_SECONDS * group;
  const count = (hours * 3600) / span;
  const last = Math.floor(nowSeconds / span) * span;
  const first = last - (count - 1) * span;
  const slots = Array.from({ length: count }, (_, i) => ({
    start: first + i * span, up: 0, down: 0, unknown: 0, slowest: null,
  }));
  for (const b of buckets || []) {
    const index = Math.floor((Date.parse(b.start) / 1000 - first) / span);
    if (index < 0 || index >= count) continue;
    const slot = slots[index];
    slot.up += Number(b.up) || 0;
    slot.down += Number(b.down) || 0;
    slot.unknown += Number(b.unknown) || 0;
    if (b.slowest_ms !== null && b.slowest_ms !== undefined) {
      slot.slowest = Math.max(slot.slowest ?? 0, Number(b.slowest_ms));
    }
  }
  return slots;
}

// As the server judges a bucket: any failed check makes it down; "none" when no check ran.
function slotState(slot) {
  if (slot.down > 0) return "down";
  if (slot.up > 0) return "up";
  return slot.unknown > 0 ? "unknown" : "none";
}

function slotTitle(slot, stateName, range) {
  const from = fmtTime(new Date(slot.start * 1000).toISOString());
  const lines = [t("history.bar.when." + range, { time: from }), t("history.state." + stateName)];
  if (stateName !== "none") {
    lines.push(t("history.bar.checks", { up: fmtNumber(slot.up), down: fmtNumber(slot.down),
      unknown: fmtNumber(slot.unknown) }));
  }
  if (slot.slowest !== null) lines.push(t("history.bar.slowest", { ms: fmtNumber(slot.slowest) }));
  return lines.join("\n");
}

// What the bar shows, in words, for those who cannot see it.
function barSummary(slots, range, uptime) {
  const counts = { up: 0, down: 0, unknown: 0, none: 0 };
  for (const s of slots) counts[slotState(s)] += 1;
  return t("history.bar.summary." + range, {
    uptime: fmtUptime(uptime), up: fmtNumber(counts.up), down: fmtNumber(counts.down),
    unknown: fmtNumber(counts.unknown + counts.none),
  });
}

function historyBar(slots, range, uptime) {
  const summary = barSummary(slots, range, uptime);
  const bar = el("div", {
    class: "history-bar range-" + range,
    attrs: { role: "img", "aria-label": summary },
    data: { buckets: slots.length },
  });
  bar.append(...slots.map((slot) => {
    const stateName = slotState(slot);
    return el("span", { class: "history-cell " + stateName, title: slotTitle(slot, stateName, range) });
  }));
  return [bar, el("p", { class: "history-summary muted", text: summary })];
}

export function clearHistoryDetail() {
  const old = $("#mapping-drawer-body .history-detail");
  if (old) old.remove();
}

async function fillRange(section, mapping, range) {
  const body = $(".history-body", section);
  for (const button of $all("[data-range]", section)) {
    button.setAttribute("aria-pressed", String(button.dataset.range === range));
  }
  body.replaceChildren(el("p", { class: "muted", text: t("history.loading") }));
  try {
    const hours = RANGES[range].hours;
    const answer = await api(`/api/insight/history?mapping_id=${encodeURIComponent(mapping.id)}&hours=${hours}`);
    if (!section.isConnected) return;
    const item = (answer.mappings || [])[0] || {};
    const slots = slotsOf(item.buckets, range, Date.now() / 1000);
    const uptime = range === "24h" ? item.uptime_24h : item.uptime_7d;
    body.replaceChildren(...historyBar(slots, range, uptime),
      item.buckets && item.buckets.length ? "" : el("p", { class: "muted", text: t("history.none") }));
  } catch (e) {
    body.replaceChildren(el("p", { class: "hint warn", text: e.message }));
  }
}

// The mapping's health history in the drawer, the last day first.
export function showHistoryDetail(mapping) {
  clearHistoryDetail();
  const switcher = el("div", { class: "history-range", attrs: { role: "group", "aria-label": t("history.range.label") } },
    ...Object.keys(RANGES).map((range) => el("button", {
      class: "btn sm ghost",
      text: t("history.range." + range),
      attrs: { type: "button", "aria-pressed": "false" },
      data: { range },
    })));
  const section = el("section", { class: "history-detail" },
    el("div", { class: "history-head" }, el("h3", { text: t("history.drawer.title") }), switcher),
    el("div", { class: "history-body" }),
    el("p", { class: "history-legend muted" },
      ...["up", "down", "unknown"].map((s) => el("span", { class: "history-key " + s, text: t("history.state." + s) }))));
  switcher.addEventListener("click", (event) => {
    const button = event.target.closest("button[data-range]");
    if (button) fillRange(section, mapping, button.dataset.range);
  });
  $("#mapping-drawer-body").append(section);
  fillRange(section, mapping, "24h");
}
