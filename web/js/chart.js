// The console's charts, drawn by uPlot (web/vendor/uPlot.esm.js, MIT licence beside it).
// uPlot builds its own nodes and canvas and sets only style properties, which the
// console's content policy allows; it writes no HTML strings.
import uPlot from "../vendor/uPlot.esm.js";

const CLASS_COLOURS = { "2xx": "#3dba7e", "3xx": "#4a90d9", "4xx": "#d4a017", "5xx": "#d9534f" };

// A theme colour for the canvas, which cannot read CSS variables itself.
function themeColour(name, fallback) {
  const value = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  return value || fallback;
}

// Replaces whatever chart `box` held; records how many points were drawn.
function mount(box, options, data) {
  if (box.chart) box.chart.destroy();
  box.replaceChildren();
  box.chart = new uPlot(options, data, box);
  box.dataset.points = String(box.chart.data[0].length);
  return box.chart;
}

// A small line of `values` without axes, for a table row.
export function sparkline(box, values, { width = 120, height = 28 } = {}) {
  const accent = themeColour("--accent", "#3dba7e");
  return mount(box, {
    width,
    height,
    class: "spark",
    legend: { show: false },
    cursor: { show: false },
    select: { show: false },
    scales: { x: { time: false } },
    axes: [{ show: false }, { show: false }],
    series: [{}, { stroke: accent, fill: accent + "33", width: 1.5, points: { show: false } }],
  }, [values.map((_, i) => i), values]);
}

// Requests by status class (or all requests when the classes are unknown) and data sent,
// over a series of the traffic answer ({start, step_seconds, requests, bytes, status}).
export function trafficChart(box, series, labels) {
  const start = Date.parse(series.start) / 1000;
  const xs = series.requests.map((_, i) => start + i * series.step_seconds);
  const data = [xs];
  const lines = [{}];
  const classes = series.status ? Object.keys(CLASS_COLOURS) : [];
  for (const name of classes) {
    data.push(series.status[name]);
    lines.push({ label: name, stroke: CLASS_COLOURS[name], scale: "req", width: 1.5 });
  }
  if (!series.status) {
    data.push(series.requests);
    lines.push({ label: labels.requests, stroke: themeColour("--accent", "#3dba7e"), scale: "req" });
  }
  data.push(series.bytes);
  lines.push({ label: labels.bytes, stroke: "#8a8f98", dash: [4, 4], scale: "bytes", width: 1 });
  const axisColour = themeColour("--muted", "#8a8f98");
  return mount(box, {
    width: Math.max(280, box.clientWidth || 480),
    height: 200,
    class: "traffic",
    series: lines,
    scales: { req: {}, bytes: {} },
    axes: [
      { stroke: axisColour },
      { scale: "req", stroke: axisColour },
      { scale: "bytes", side: 1, stroke: axisColour, grid: { show: false },
        values: (_, ticks) => ticks.map(labels.formatBytes) },
    ],
  }, data);
}
