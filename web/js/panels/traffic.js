// Traffic per hostname from GET /api/insight/traffic: a sparkline of the last 24 hours in
// each mapping row, a chart by status class and data sent in the mapping drawer, and the
// busiest hostnames on the overview. Traffic is extra: when it cannot be read, the list
// and the overview stand as they are.
import { $, $all, api, el, tCount } from "../core.js";
import { sparkline, trafficChart } from "../chart.js";
import { serverText } from "../errors.js";
import { fmtNumber, t } from "../i18n.js";

// The server keeps its figures five minutes; a minute here spares repeated reads while
// the table re-renders.
const FRESH_MS = 60_000;
const cache = { answer: null, at: 0, pending: null };

export function loadTraffic() {
  if (cache.answer && Date.now() - cache.at < FRESH_MS) return Promise.resolve(cache.answer);
  if (!cache.pending) {
    cache.pending = api("/api/insight/traffic")
      .then((answer) => {
        cache.answer = answer;
        cache.at = Date.now();
        return answer;
      })
      .finally(() => { cache.pending = null; });
  }
  return cache.pending;
}

export function fmtBytes(value) {
  const units = ["B", "KB", "MB", "GB", "TB"];
  let n = Number(value) || 0;
  let unit = 0;
  while (n >= 1024 && unit < units.length - 1) {
    n /= 1024;
    unit += 1;
  }
  return fmtNumber(n, { maximumFractionDigits: unit === 0 ? 0 : 1 }) + " " + units[unit];
}

function hostOf(answer, mappingId) {
  return answer.hostnames.find((h) => String(h.mapping_id) === String(mappingId));
}

function zoneOf(answer, host) {
  return (host && answer.zones.find((z) => z.zone_id === host.zone_id)) || null;
}

// "5 minutes ago": how old the figures are now, counting the time this answer was kept here.
export function figuresAge(seconds) {
  const kept = cache.answer ? Math.max(0, (Date.now() - cache.at) / 1000) : 0;
  const age = Math.floor(Math.max(0, Number(seconds) || 0) + kept);
  if (age < 60) return t("traffic.stale.now");
  if (age < 3600) return tCount("traffic.stale.minutes", Math.floor(age / 60));
  if (age < 86400) return tCount("traffic.stale.hours", Math.floor(age / 3600));
  return tCount("traffic.stale.days", Math.floor(age / 86400));
}

// When the last query failed, the figures shown are the last good ones: the reason and
// their age, or null when the figures are current.
function staleNote(zone) {
  if (!zone || !zone.error) return null;
  const error = serverText(zone.error);
  if (zone.age_seconds === null || zone.age_seconds === undefined) return { error, age: "" };
  return { error, age: figuresAge(zone.age_seconds) };
}

// The row's mark beside its sparkline: the age in sight, the reason in words for a
// screen reader and on hover.
function rowStaleMark(row, note) {
  let mark = $(".traffic-stale", row);
  if (!note) {
    if (mark) mark.remove();
    return;
  }
  const next = el("span", { class: "traffic-stale", title: note.error },
    el("span", { attrs: { "aria-hidden": "true" }, text: t("traffic.stale.mark", { age: note.age }) }),
    el("span", { class: "sr-only", text: t("traffic.stale.text", { error: note.error, age: note.age }) }));
  if (mark) mark.replaceWith(next);
  else $(".traffic-spark", row).after(next);
}

// One sparkline per mapping row on the page, drawn after each render of the table.
export function drawSparklines() {
  loadTraffic().then((answer) => {
    for (const row of $all("#mapping-list .mapping-row")) {
      const host = hostOf(answer, row.dataset.id);
      let box = $(".traffic-spark", row);
      if (!host || !host.hours) {
        if (box) box.remove();
        rowStaleMark(row, null);
        continue;
      }
      if (!box) {
        box = el("div", { class: "traffic-spark" });
        $(".item-title", row).append(box);
      }
      const note = staleNote(zoneOf(answer, host));
      box.title = t("traffic.spark.title", {
        requests: fmtNumber(host.total_24h.requests), bytes: fmtBytes(host.total_24h.bytes),
      }) + (note ? "\n" + t("traffic.stale.text", note) : "");
      box.classList.toggle("stale", !!note);
      sparkline(box, host.hours.requests);
      rowStaleMark(row, note);
    }
  }).catch(() => {});
}

export function clearTrafficDetail() {
  const old = $("#mapping-drawer-body .traffic-detail");
  if (old) old.remove();
}

function totalsLine(label, total) {
  if (!total) return null;
  return el("p", { class: "traffic-total", text: t("traffic.total", {
    range: label, requests: fmtNumber(total.requests), bytes: fmtBytes(total.bytes),
  }) });
}

function chartOf(title, series) {
  const box = el("div", { class: "traffic-chart" });
  const figure = el("figure", { class: "traffic-figure" }, el("figcaption", { text: title }), box);
  requestAnimationFrame(() => trafficChart(box, series, {
    requests: t("traffic.requests"), bytes: t("traffic.bytes"), formatBytes: fmtBytes,
  }));
  return figure;
}

// The mapping's traffic below the edit form in the drawer.
export function showTrafficDetail(mapping) {
  clearTrafficDetail();
  const section = el("section", { class: "traffic-detail" },
    el("h3", { text: t("traffic.drawer.title") }));
  $("#mapping-drawer-body").append(section);
  loadTraffic().then((answer) => {
    const host = hostOf(answer, mapping.id);
    const zone = zoneOf(answer, host);
    const note = staleNote(zone);
    if (note) {
      section.append(el("p", { class: "hint warn traffic-error", text: note.error }));
      if (host && (host.hours || host.days) && note.age) {
        section.append(el("p", { class: "traffic-age muted", text: t("traffic.stale.figures", { age: note.age }) }));
      }
    }
    if (!host || (!host.hours && !host.days)) {
      section.append(el("p", { class: "muted", text: serverText(zone && zone.hours_note) || t("traffic.none") }));
      return;
    }
    section.append(...[
      totalsLine(t("traffic.range.24h"), host.total_24h),
      totalsLine(t("traffic.range.7d"), host.total_7d),
      host.hours && chartOf(t("traffic.chart.hours"), host.hours),
      host.days && chartOf(t("traffic.chart.days"), host.days),
      !host.days && zone && zone.days_note && el("p", { class: "muted", text: serverText(zone.days_note) }),
    ].filter(Boolean));
  }).catch((e) => section.append(el("p", { class: "hint warn", text: e.message })));
}

// The busiest hostnames of the last 24 hours, below the overview's counters.
export function showBusiest() {
  loadTraffic().then((answer) => {
    let card = $("#overview-traffic");
    if (!card) {
      card = el("div", { id: "overview-traffic", class: "card soft" });
      $("#overview-stats").after(card);
    }
    const items = answer.busiest.map((b) => {
      const host = answer.hostnames.find((h) => h.hostname === b.hostname);
      const box = el("div", { class: "traffic-spark" });
      const item = el("li", {}, el("span", { class: "mono", text: b.hostname }),
        el("span", { class: "muted", text: t("traffic.busiest.requests", { requests: fmtNumber(b.requests_24h) }) }),
        box);
      if (host && host.hours) requestAnimationFrame(() => sparkline(box, host.hours.requests));
      return item;
    });
    card.replaceChildren(el("strong", { text: t("traffic.busiest.title") }),
      items.length ? el("ol", { class: "traffic-busiest" }, ...items)
        : el("p", { class: "muted", text: t("traffic.busiest.none") }));
  }).catch(() => {});
}
