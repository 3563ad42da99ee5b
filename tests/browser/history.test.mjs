// The console's health history (uptime per row, the drawer's bar of buckets), the
// connectors of each tunnel with the command that adds one more, and traffic rows whose
// last query failed (the reason and the age of the figures shown).
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
  ACCOUNT, FakeCloudflare, Panel, launchBrowser, login, nav, newPage, seedPublishing, setup, until,
} from "./harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const BUCKET = 300;

function row(page, hostname) {
  return page.locator("#mapping-list .mapping-row").filter({ hasText: hostname });
}

// Writes health buckets straight into the panel's store, as its check rounds would have:
// [mapping id, seconds ago, up, down, unknown, slowest ms or null].
function seedBuckets(panel, buckets) {
  const now = Math.floor(Date.now() / 1000);
  const values = buckets.map(([id, ago, up, down, unknown, slowest]) =>
    `(${id}, ${Math.floor((now - ago) / BUCKET) * BUCKET}, ${up}, ${down}, ${unknown}, ${slowest ?? "NULL"})`);
  execFileSync("sqlite3", ["-cmd", ".timeout 10000", join(panel.dataDir, "quorvane.db"),
    "INSERT INTO health_buckets(mapping_id, start, up, down, unknown, slowest_ms) VALUES " + values.join(", ") + ";"]);
}

async function cellCounts(bar) {
  return bar.evaluate((node) => {
    const counts = { cells: 0, up: 0, down: 0, unknown: 0, none: 0 };
    for (const cell of node.querySelectorAll(".history-cell")) {
      counts.cells += 1;
      for (const name of ["up", "down", "unknown", "none"]) if (cell.classList.contains(name)) counts[name] += 1;
    }
    return counts;
  });
}

test("rows show the uptime of 24 hours and 7 days, and the drawer a bar of every bucket", async (t) => {
  const { panel, page, api, domainId } = await setup(t, browser, { domain: true });
  // Disabled mappings are not checked, so the seeded buckets are all their history.
  const disabled = async (hostname) => {
    const res = await api.post("/api/mappings", { hostname, service: "http://127.0.0.1:9", domain_id: domainId, enabled: false });
    assert.equal(res.status, 200, JSON.stringify(res.data));
    return res.data;
  };
  const steady = await disabled("steady.example.com");
  const fresh = await disabled("fresh.example.com");
  seedBuckets(panel, [
    [steady.id, 600, 3, 1, 0, 900], // ten minutes ago: one failed check makes it down
    [steady.id, 2 * 3600, 4, 0, 2, 250], // two hours ago: up, slowest answer 250 ms
    [steady.id, 3 * 86400, 0, 4, 0, null], // three days ago: down
  ]);
  await page.reload();
  await nav(page, "mappings");

  // 24 h: 7 of 8 checks that could tell; 7 d: 7 of 12. No history at all: "—".
  await until(async () => (await row(page, "steady.example.com").locator(".uptime").count()) === 1, "uptime line");
  const steadyRow = row(page, "steady.example.com");
  assert.equal(await steadyRow.locator(".uptime-24h").textContent(), "24 小时 87.5%");
  assert.equal(await steadyRow.locator(".uptime-7d").textContent(), "7 天 58.3%");
  assert.equal(await row(page, "fresh.example.com").locator(".uptime").textContent(), "可用率 24 小时 — · 7 天 —");

  await steadyRow.locator("[data-act=edit]").click();
  const section = page.locator("#mapping-drawer-body .history-detail");
  const day = section.locator(".history-bar.range-24h");
  await day.waitFor();
  assert.equal(await day.getAttribute("data-buckets"), "288");
  assert.deepEqual(await cellCounts(day), { cells: 288, up: 1, down: 1, unknown: 0, none: 286 });
  assert.match(await day.getAttribute("aria-label"), /^最近 24 小时（每格 5 分钟）：可用率 87\.5%；在线 1 格，无应答 1 格/);
  const slowTitles = await day.locator(".history-cell.up").evaluateAll((cells) => cells.map((c) => c.title));
  assert.match(slowTitles[0], /最慢响应 250 毫秒/);
  assert.match(await day.locator(".history-cell.down").getAttribute("title"), /最慢响应 900 毫秒/);
  assert.equal(await section.locator('[data-range="24h"]').getAttribute("aria-pressed"), "true");

  await section.locator('[data-range="7d"]').click();
  const week = section.locator(".history-bar.range-7d");
  await week.waitFor();
  assert.equal(await week.getAttribute("data-buckets"), "168");
  assert.deepEqual(await cellCounts(week), { cells: 168, up: 1, down: 2, unknown: 0, none: 165 });
  assert.match(await week.getAttribute("aria-label"), /可用率 58\.3%/);
  assert.equal(await section.locator('[data-range="7d"]').getAttribute("aria-pressed"), "true");

  // The whole table asks once for every row's uptime.
  const asked = [];
  page.on("request", (r) => { if (r.url().includes("/api/insight/history")) asked.push(r.url()); });
  await page.reload();
  await nav(page, "mappings");
  await row(page, "fresh.example.com").locator(".uptime").waitFor();
  assert.deepEqual(asked.map((u) => new URL(u).search), [""]);
  assert.deepEqual(page.errors, []);
});

test("each tunnel lists its connectors, marks this machine's, and gives the command for one more", async (t) => {
  const { fake, panel, page, map, api } = await setup(t, browser, { domain: true });
  await map("app.example.com", "http://127.0.0.1:9");
  const local = (await api.get("/api/tunnel")).data;
  const tunnelId = local.tunnel.id;
  const mine = "1b2c3d4e-0000-4000-8000-00000000000a";
  await fake.cmd("addConnector", {
    tunnel_id: tunnelId, id: mine, version: "2025.1.0", run_at: "2025-01-02T03:04:05Z",
    conns: [{ colo_name: "FRA", origin_ip: "203.0.113.7" }, { colo_name: "AMS", origin_ip: "203.0.113.7" }],
  });
  await fake.cmd("addConnector", {
    tunnel_id: tunnelId, id: "9f8e7d6c-0000-4000-8000-00000000000b", version: "2024.12.1",
    conns: [{ colo_name: "SIN", origin_ip: "198.51.100.20" }],
  });
  writeFileSync(join(panel.dataDir, "cloudflared.log"), `INF Generated Connector ID: ${mine}\n`);
  const other = (await fake.cmd("addTunnel", { account_id: ACCOUNT, name: "old-server" })).id;
  await page.addInitScript(() => {
    window.__copied = [];
    Object.defineProperty(navigator, "clipboard", {
      value: { writeText: async (text) => { window.__copied.push(text); } },
    });
  });
  await page.reload();

  // The local connector panel shows this machine's tunnel with both connectors.
  await nav(page, "tunnel");
  const here = page.locator("#tunnel-info .connectors");
  await here.locator(".connector-item").nth(1).waitFor();
  assert.equal(await here.locator(".connector-count").textContent(), "2 个连接器在运行");

  await nav(page, "tunnels");
  const item = (id) => page.locator(`#tunnels-manage-list .item[data-id="${id}"] .connectors`);
  const ours = item(tunnelId);
  await ours.locator(".connector-item").nth(1).waitFor();
  const first = ours.locator(`.connector-item[data-connector="${mine}"]`);
  const text = await first.textContent();
  for (const part of ["本机", "来源地址 203.0.113.7", "版本 2025.1.0", "数据中心 AMS, FRA", "连接时间 2025-01-"]) {
    assert.ok(text.includes(part), `${part} in ${text}`);
  }
  const second = await ours.locator(".connector-item").filter({ hasNotText: "本机" }).textContent();
  assert.match(second, /198\.51\.100\.20.*2024\.12\.1.*SIN/);
  assert.equal(await ours.locator(".tag.on").count(), 1, "only one connector is this machine");

  // The command shows a placeholder; the copy button fetches the token only when pressed.
  assert.equal(await ours.locator(".connector-command").textContent(), "cloudflared tunnel run --token <令牌>");
  assert.ok(!(await page.content()).includes(local.token), "the token is not in the page");
  await ours.locator("[data-act=copy-command]").click();
  await until(async () => (await page.evaluate(() => window.__copied.length)) === 1, "the copied command");
  assert.deepEqual(await page.evaluate(() => window.__copied), [`cloudflared tunnel run --token ${local.token}`]);

  // Another machine's tunnel: no connector, the placeholder and where the token is found.
  const theirs = item(other);
  await theirs.locator(".connector-count").waitFor();
  assert.equal(await theirs.locator(".connector-count").textContent(), "没有连接器在运行");
  assert.equal(await theirs.locator("[data-act=copy-command]").count(), 0);
  assert.match(await theirs.locator(".connector-add .hint").textContent(), /Zero Trust/);
  assert.deepEqual(page.errors, []);
});

test("a failed traffic query shows its reason and the age of the last good figures", async (t) => {
  const clockDir = mkdtempSync(join(tmpdir(), "quorv-clock-"));
  t.after(() => rmSync(clockDir, { recursive: true, force: true }));
  const clockFile = join(clockDir, "now");
  const start = Math.floor(Date.now() / 1000);
  writeFileSync(clockFile, String(start));
  const fake = await FakeCloudflare.start(t);
  await fake.seedAccount();
  const panel = await Panel.start(t, { fake, env: { QUORV_TEST_CLOCK_FILE: clockFile } });
  const api = await panel.client();
  const domainId = await seedPublishing(api);
  const made = await api.post("/api/mappings", { hostname: "busy.example.com", service: "http://127.0.0.1:9", domain_id: domainId });
  assert.equal(made.status, 200, JSON.stringify(made.data));
  await fake.cmd("addTraffic", {
    zone_id: fake.zoneId,
    buckets: [{ host: "busy.example.com", hours_ago: 1, status: 200, requests: 40, bytes: 4000 }],
  });
  assert.equal((await api.get("/api/insight/traffic")).status, 200);

  // Six minutes on, the cached figures are due again and the query fails.
  await fake.cmd("fault", { method: "POST", path: "/graphql", status: 500, code: 10000, message: "analytics unavailable" });
  writeFileSync(clockFile, String(start + 360));
  const answer = (await api.get("/api/insight/traffic")).data;
  const zone = answer.zones[0];
  assert.ok(zone.error, JSON.stringify(zone));
  assert.equal(zone.age_seconds, 360);

  for (const [lang, age] of [["zh-CN", "6 分钟前"], ["en", "6 minutes ago"]]) {
    const page = await newPage(t, browser);
    if (lang === "en") await page.addInitScript(() => localStorage.setItem("quorvane.lang", "en"));
    await login(page, panel);
    await nav(page, "mappings");
    const mark = row(page, "busy.example.com").locator(".traffic-stale");
    await mark.waitFor();
    assert.equal(await mark.locator("[aria-hidden]").textContent(), "⚠ " + age);
    const reason = await mark.getAttribute("title");
    if (lang === "zh-CN") assert.equal(reason, zone.error);
    else assert.ok(reason.length > 0 && !/[\u4e00-\u9fff]/.test(reason), reason);
    assert.ok((await mark.locator(".sr-only").textContent()).includes(reason));
    assert.ok((await row(page, "busy.example.com").locator(".traffic-spark").getAttribute("title")).includes(age));

    await row(page, "busy.example.com").locator("[data-act=edit]").click();
    const detail = page.locator("#mapping-drawer-body .traffic-detail");
    await detail.locator(".traffic-age").waitFor();
    assert.equal(await detail.locator(".traffic-error").textContent(), reason);
    assert.ok((await detail.locator(".traffic-age").textContent()).includes(age));
    // The last good figures are still drawn.
    await detail.locator(".traffic-chart canvas").first().waitFor();
    assert.deepEqual(page.errors, []);
  }
});
