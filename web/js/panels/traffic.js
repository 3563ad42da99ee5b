// Traffic per hostname from GET /api/insight/traffic: a sparkline of the last 24 hours in
// each mapping row, a chart by status class and data sent in the mapping drawer, and the
// busiest hostnames on the overview. Traffic is extra: when it cannot be read, the list
// and the overview stand as they are.
import { $, $all, api, el } from "../core.js";
import { sparkline, trafficChart } from "../chart.js";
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

// One sparkline per mapping row on the page, drawn after each render of the table.
export function drawSparklines() {
  loadTraffic().then((answer) => {
    for (const row of $all("#mapping-list .mapping-row")) {
      const host = hostOf(answer, row.dataset.id);
      let box = $(".traffic-spark", row);
      if (!host || !host.hours) {
        if (box) box.remove();
        continue;
      }
      if (!box) {
        box = el("div", { class: "traffic-spark" });
        $(".item-title", row).append(box);
      }
      box.title = t("traffic.spark.title", {
        requests: fmtNumber(host.total_24h.requests), bytes: fmtBytes(host.total_24h.bytes),
      });
      sparkline(box, host.hours.requests);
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
    const zone = host && answer.zones.find((z) => z.zone_id === host.zone_id);
    if (zone && zone.error) section.append(el("p", { class: "hint warn", text: zone.error }));
    if (!host || (!host.hours && !host.days)) {
      section.append(el("p", { class: "muted", text: (zone && zone.hours_note) || t("traffic.none") }));
      return;
    }
    section.append(...[
      totalsLine(t("traffic.range.24h"), host.total_24h),
      totalsLine(t("traffic.range.7d"), host.total_7d),
      host.hours && chartOf(t("traffic.chart.hours"), host.hours),
      host.days && chartOf(t("traffic.chart.days"), host.days),
      !host.days && zone && zone.days_note && el("p", { class: "muted", text: zone.days_note }),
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
