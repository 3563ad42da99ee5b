// GET /metrics read by a Prometheus text parser, as a scraper would: who may read it,
// that every family is well formed, and figures that match a known workload. No browser:
// the panel and the fake Cloudflare API only.
import { test } from "node:test";
import assert from "node:assert/strict";
import prom2javascript from "prom2javascript";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { FakeCloudflare, Panel, ROOT, seedPublishing } from "./harness.mjs";

const CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

// A panel with example.com bound, and a read-only API token for the scraper.
async function world(t) {
  const fake = await FakeCloudflare.start(t);
  await fake.seedAccount();
  const panel = await Panel.start(t, { fake });
  const api = await panel.client();
  const domainId = await seedPublishing(api);
  const made = await api.post("/api/tokens", { name: "prometheus", scope: "read" });
  assert.equal(made.status, 200, JSON.stringify(made.data));
  return { fake, panel, api, domainId, token: made.data.token };
}

async function scrapeText(panel, token) {
  const res = await fetch(panel.base + "/metrics", { headers: { Authorization: "Bearer " + token } });
  assert.equal(res.status, 200);
  assert.equal(res.headers.get("content-type"), CONTENT_TYPE);
  return res.text();
}

// The families of an exposition by name ({type, help, data: [{labels, value}]}, histogram
// series with buckets, count and sum), as the parser reads them; it throws on a malformed line.
async function parse(text) {
  const families = await prom2javascript.getMetricsFromIterator(text.split("\n")[Symbol.iterator]());
  return new Map(Object.entries(families));
}

async function scrape(panel, token) {
  return parse(await scrapeText(panel, token));
}

function sameLabels(labels = {}, wanted) {
  const keys = Object.keys(wanted);
  return Object.keys(labels).length === keys.length && keys.every((k) => labels[k] === wanted[k]);
}

// The value of the family's sample with exactly `labels`; 0 when there is none.
function value(families, name, labels = {}) {
  const family = families.get(name);
  assert.ok(family, `no family ${name}`);
  const sample = family.data.find((m) => sameLabels(m.labels, labels));
  return sample ? Number(sample.value) : 0;
}

test("a stranger gets 401; a read token gets well-formed families", async (t) => {
  const { panel, token } = await world(t);
  for (const auth of [undefined, "Bearer qv_" + "A".repeat(43), "Bearer nonsense"]) {
    const res = await fetch(panel.base + "/metrics", { headers: auth ? { Authorization: auth } : {} });
    assert.equal(res.status, 401, String(auth));
    assert.deepEqual(await res.json(), { error: "未登录" });
  }

  const byName = await scrape(panel, token);
  const types = Object.fromEntries([...byName].map(([name, f]) => [name, f.type]));
  assert.deepEqual(types, {
    quorvane_http_requests_total: "counter",
    quorvane_http_request_duration_seconds: "histogram",
    quorvane_cloudflare_requests_total: "counter",
    quorvane_cloudflare_request_failures_total: "counter",
    quorvane_services: "gauge",
    quorvane_connector_running: "gauge",
    quorvane_mappings: "gauge",
    quorvane_domains: "gauge",
    quorvane_process_resident_memory_bytes: "gauge",
    quorvane_process_start_time_seconds: "gauge",
    quorvane_uptime_seconds: "gauge",
    quorvane_build_info: "gauge",
  });
  for (const [name, family] of byName) assert.ok(family.help.length > 0, `${name} has help`);
  // The seeding requests are there, each route pattern a histogram series of its own whose
  // buckets grow with their bound and end in +Inf, which is the count.
  const histogram = byName.get("quorvane_http_request_duration_seconds").data;
  assert.ok(histogram.some((h) => h.labels.route === "/api/domains"), JSON.stringify(histogram));
  assert.equal(new Set(histogram.map((h) => h.labels.route)).size, histogram.length);
  for (const series of histogram) {
    const bounds = Object.keys(series.buckets).sort((a, b) => Number(a) - Number(b));
    assert.equal(bounds.at(-1), "+Inf");
    const counts = bounds.map((b) => Number(series.buckets[b]));
    for (let i = 1; i < counts.length; i++) assert.ok(counts[i] >= counts[i - 1], JSON.stringify(series));
    assert.equal(counts.at(-1), Number(series.count));
    assert.ok(Number(series.sum) >= 0);
  }
  assert.equal(value(byName, "quorvane_build_info", { version: panel.version }), 1);
  assert.ok(value(byName, "quorvane_process_resident_memory_bytes") > 1 << 20);
  const started = value(byName, "quorvane_process_start_time_seconds");
  assert.ok(started <= Date.now() / 1000 && started > Date.now() / 1000 - 600, String(started));
  assert.ok([0, 1].includes(value(byName, "quorvane_connector_running")));

  // The sample dashboard asks only for what the panel exports, through its one input.
  const dashboard = JSON.parse(readFileSync(join(ROOT, "docs", "grafana-dashboard.json"), "utf8"));
  assert.deepEqual(dashboard.__inputs.map((i) => [i.name, i.pluginId]), [["DS_PROMETHEUS", "prometheus"]]);
  const exprs = dashboard.panels.flatMap((p) => p.targets.map((x) => x.expr));
  assert.ok(exprs.length >= 8);
  for (const panelDef of dashboard.panels) assert.equal(panelDef.datasource.uid, "${DS_PROMETHEUS}");
  for (const expr of exprs) {
    for (const [name] of expr.matchAll(/quorvane_[a-z_]+/g)) {
      const family = name.replace(/_(bucket|sum|count)$/, "");
      assert.ok(byName.has(family), `the dashboard asks for ${name}, which the panel does not export`);
    }
  }
});

test("the figures follow a known workload", async (t) => {
  const { fake, panel, api, domainId, token } = await world(t);
  for (const [hostname, service] of [["a.example.com", "http_status:404"], ["b.example.com", "http://127.0.0.1:9"]]) {
    const made = await api.post("/api/mappings", { hostname, service, domain_id: domainId });
    assert.equal(made.status, 200, JSON.stringify(made.data));
  }
  const reads = 5;
  for (let i = 0; i < reads; i++) assert.equal((await api.get(`/api/domains/${domainId}`)).status, 200);

  const before = await scrape(panel, token);
  const zoneRead = { method: "GET", operation: "/zones/{id}" };
  await fake.cmd("fault", { method: "GET", path: "/zones/*", status: 500, code: 10001, message: "boom", times: 1 });
  assert.equal((await api.post(`/api/domains/${domainId}/refresh`)).status, 400);
  const after = await scrape(panel, token);

  const detail = { route: "/api/domains/{id}", method: "GET", status: "200" };
  assert.equal(value(after, "quorvane_http_requests_total", detail), reads);
  assert.equal(value(after, "quorvane_http_requests_total", { route: "/api/mappings", method: "POST", status: "200" }), 2);
  assert.equal(
    value(after, "quorvane_http_requests_total", { route: "/api/domains/{id}/refresh", method: "POST", status: "400" }),
    1,
  );
  // Paths never become labels.
  for (const sample of after.get("quorvane_http_requests_total").data) {
    assert.doesNotMatch(sample.labels.route, /\/\d+(\/|$)/, sample.labels.route);
  }
  const failures = (f) => value(f, "quorvane_cloudflare_request_failures_total", zoneRead);
  assert.equal(failures(after) - failures(before), 1);
  const calls = (f) => value(f, "quorvane_cloudflare_requests_total", zoneRead);
  assert.equal(calls(after) - calls(before), 1);
  assert.equal(value(after, "quorvane_mappings"), 2);
  assert.equal(value(after, "quorvane_domains"), 1);
  const services = ["up", "down", "unknown"].map((state) => value(after, "quorvane_services", { state }));
  assert.equal(services.reduce((a, b) => a + b), 2, JSON.stringify(services));
});
