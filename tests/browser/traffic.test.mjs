// Traffic per hostname in the console: a sparkline in each mapping row, the charts by
// status class and data sent in the drawer, and the busiest hostnames on the overview,
// drawn by uPlot under the console's content policy.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { ROOT, launchBrowser, nav, setup } from "./harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

function row(page, hostname) {
  return page.locator("#mapping-list .mapping-row").filter({ hasText: hostname });
}

test("the console serves the uPlot files the package ships, with its licence", () => {
  const dist = join(ROOT, "tests", "browser", "node_modules", "uplot", "dist");
  for (const file of ["uPlot.esm.js", "uPlot.min.css"]) {
    assert.ok(readFileSync(join(ROOT, "web", "vendor", file)).equals(readFileSync(join(dist, file))), file);
  }
  assert.match(readFileSync(join(ROOT, "web", "vendor", "LICENSE-uPlot.txt"), "utf8"), /MIT License/);
});

test("rows, drawer and overview draw the traffic charts with every point, and nothing is blocked", async (t) => {
  const { fake, page, map } = await setup(t, browser, { domain: true });
  const blocked = [];
  page.on("console", (m) => { if (m.type() === "error") blocked.push(m.text()); });
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener("securitypolicyviolation",
      (e) => window.__violations.push(e.violatedDirective + " " + e.blockedURI));
  });
  await map("busy.example.com", "http://127.0.0.1:9");
  await map("quiet.example.com", "http://127.0.0.1:9");
  await fake.cmd("addTraffic", {
    zone_id: fake.zoneId,
    buckets: [
      { host: "busy.example.com", hours_ago: 1, status: 200, requests: 50, bytes: 5000 },
      { host: "busy.example.com", hours_ago: 3, status: 503, requests: 5, bytes: 100 },
      { host: "quiet.example.com", hours_ago: 2, status: 200, requests: 3, bytes: 10 },
      { host: "quiet.example.com", hours_ago: 30, status: 404, requests: 4, bytes: 10 },
    ],
  });
  await page.reload();

  await nav(page, "mappings");
  for (const host of ["busy.example.com", "quiet.example.com"]) {
    const spark = row(page, host).locator(".traffic-spark");
    await spark.locator("canvas").waitFor();
    assert.equal(await spark.getAttribute("data-points"), "24", host);
  }
  assert.match(await row(page, "busy.example.com").locator(".traffic-spark").getAttribute("title"), /55/);

  await row(page, "busy.example.com").locator("[data-act=edit]").click();
  const charts = page.locator("#mapping-drawer-body .traffic-detail .traffic-chart");
  await charts.nth(1).locator("canvas").waitFor();
  assert.equal(await charts.nth(0).getAttribute("data-points"), "24");
  assert.equal(await charts.nth(1).getAttribute("data-points"), "7");
  const legend = await charts.nth(0).locator(".u-legend").textContent();
  for (const name of ["2xx", "3xx", "4xx", "5xx", "发送数据量"]) assert.ok(legend.includes(name), legend);
  assert.match(await page.locator("#mapping-drawer-body .traffic-total").first().textContent(), /55 次请求/);

  await nav(page, "overview");
  const busiest = page.locator("#overview-traffic li");
  await busiest.nth(1).waitFor();
  assert.match(await busiest.nth(0).textContent(), /busy\.example\.com/);
  await busiest.nth(0).locator(".traffic-spark canvas").waitFor();
  assert.equal(await busiest.nth(0).locator(".traffic-spark").getAttribute("data-points"), "24");

  assert.deepEqual(await page.evaluate(() => window.__violations), []);
  assert.deepEqual(blocked, []);
  assert.deepEqual(page.errors, []);
});
