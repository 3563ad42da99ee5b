// The overview leads with the state: the connector, the services' health, the drift and
// the security card, each with a link that lands on the view that fixes it; below them
// the counters and the suggested steps, which fold away once done.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { once } from "node:events";
import { createServer } from "node:http";
import {
  ADMIN_PASSWORD, TOKEN, freePort, launchBrowser, login, nav, setup, until,
} from "./harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

// A local HTTP service that answers everything with 200.
async function answeringService(t) {
  const server = createServer((req, res) => res.end("ok"));
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  t.after(() => new Promise((r) => server.close(r)));
  return server.address().port;
}

// Removes a CNAME record as someone in the Cloudflare dashboard would.
async function dashboardDelete(fake, name) {
  const record = await fake.record(name);
  assert.ok(record, name);
  const res = await fetch(`${fake.baseUrl}/client/v4/zones/${fake.zoneId}/dns_records/${record.id}`, {
    method: "DELETE",
    headers: { Authorization: "Bearer " + TOKEN },
  });
  assert.equal(res.status, 200);
}

function hashOf(page) {
  return new URL(page.url()).hash;
}

// Opens the overview afresh (a click on its own navigation button reloads it).
async function openOverview(page) {
  await nav(page, "overview");
  await page.locator("#overview-state .state-card").first().waitFor();
}

async function cardValue(page, id) {
  return (await page.locator(`#${id} .state-card-value`).textContent()).trim();
}

// A screenshot into $OVERVIEW_SHOTS when set, for looking at the page by eye.
async function shot(page, name) {
  if (process.env.OVERVIEW_SHOTS) await page.screenshot({ path: `${process.env.OVERVIEW_SHOTS}/${name}.png`, fullPage: true });
}

test("a down service, an offline connector and a drift item lead the overview, each a link to its view", async (t) => {
  const { fake, page, map } = await setup(t, browser, { domain: true });
  const answering = "http://127.0.0.1:" + (await answeringService(t));
  await map("up.example.com", answering);
  await map("also.example.com", answering);
  await map("down.example.com", "http://127.0.0.1:" + (await freePort()));
  await dashboardDelete(fake, "down.example.com");

  await openOverview(page);
  // The connector: offline, and the way to start it.
  const connector = page.locator("#overview-connector");
  assert.equal(await cardValue(page, "overview-connector"), "离线");
  assert.ok(await connector.evaluate((n) => n.classList.contains("bad")));
  const start = connector.getByRole("link", { name: "去启动连接器" });
  assert.equal(await start.getAttribute("href"), "#/tunnel");

  // The services: counted from the health checks once they ran (the page asks again).
  const services = page.locator("#overview-services");
  const count = async (state) => (await services.locator(`.state-count.${state} strong`).textContent()).trim();
  const counts = async () => [await count("up"), await count("down"), await count("unknown")].join(" ");
  await until(async () => (await counts()) === "2 1 0", "two services up, one down");
  assert.equal(await cardValue(page, "overview-services"), "1 个服务无应答");
  assert.ok(await services.evaluate((n) => n.classList.contains("bad")));

  // The drift: one missing CNAME record.
  const drift = page.locator("#overview-drift-state");
  await until(async () => (await cardValue(page, "overview-drift-state")) === "1 项差异", "the drift count");
  // The counters stay, below the state.
  assert.deepEqual(await page.locator("#overview-stats .stat-value").allTextContents(), ["已配置", "1", "3"]);
  const below = await page.evaluate(() => {
    const state = document.getElementById("overview-state").getBoundingClientRect();
    return document.getElementById("overview-stats").getBoundingClientRect().top >= state.bottom;
  });
  assert.ok(below, "the counters come after the state");
  await shot(page, "overview-state");

  // The drift link scrolls to the drift card and gives it the focus; the route stays.
  await drift.getByRole("link", { name: "查看差异" }).click();
  await until(() => page.evaluate(() => document.activeElement && document.activeElement.id === "overview-drift"), "the drift card focused");
  assert.equal(hashOf(page), "#/overview");
  await page.locator("#drift-list .drift-item").filter({ hasText: "down.example.com" }).waitFor();

  // Each count lands on the mapping list filtered by its state.
  const cases = [
    { state: "down", rows: ["down.example.com"] },
    { state: "up", rows: ["also.example.com", "up.example.com"] },
    { state: "unknown", rows: [] },
  ];
  for (const c of cases) {
    await openOverview(page);
    await until(async () => (await count(c.state)) === String(c.rows.length), `${c.state} count`);
    await services.locator(`.state-count.${c.state}`).click();
    await page.locator('.panel[data-panel="mappings"].active').waitFor();
    assert.equal(hashOf(page), "#/mappings?state=" + c.state);
    // The table takes the filter from the route once the panel's list has loaded.
    await until(async () => (await page.inputValue("#mapping-filter-state")) === c.state, `the ${c.state} filter`);
    if (c.rows.length === 0) {
      await page.locator("#mapping-list .table-empty").waitFor();
    } else {
      await until(async () => (await page.locator("#mapping-list .mapping-row").count()) === c.rows.length
        && (await page.locator("#mapping-list .mapping-row h2").allTextContents()).every((h, i) => h.includes(c.rows[i])),
      `the ${c.state} rows`);
    }
  }

  // The connector's link lands on the connector panel.
  await openOverview(page);
  await page.locator("#overview-connector a").click();
  await page.locator('.panel[data-panel="tunnel"].active').waitFor();
  assert.equal(hashOf(page), "#/tunnel");
  assert.deepEqual(page.errors, []);
});

test("the security card names each problem with the link that fixes it", async (t) => {
  const { panel, api, page, domainId } = await setup(t, browser, { domain: true });
  await openOverview(page);
  const card = page.locator("#overview-security");
  const issues = async () => card.locator("li").evaluateAll((items) => items.map((li) => [
    li.dataset.issue, li.querySelector("span").textContent, li.querySelector("a").getAttribute("href"),
  ]));
  assert.equal(await cardValue(page, "overview-security"), "2 项待处理");
  assert.deepEqual(await issues(), [
    ["password", "仍在使用默认密码", "#/account"],
    ["totp", "两步验证未开启", "#/account?part=totp"],
  ]);

  // The second factor's link opens the account panel at its second factor.
  await card.locator('li[data-issue="totp"] a').click();
  await page.locator('.panel[data-panel="account"].active').waitFor();
  assert.equal(hashOf(page), "#/account?part=totp");
  await until(() => page.locator("#totp-card").evaluate((n) => {
    const box = n.getBoundingClientRect();
    return box.top >= 0 && box.top < window.innerHeight;
  }), "the second-factor card in view");

  // With the remote panel on (after a new password) and no connector: two more problems.
  assert.equal((await api.put("/api/account", { username: "admin", current_password: ADMIN_PASSWORD, new_password: "second-pass-1" })).status, 200);
  const fresh = await panel.client("second-pass-1");
  const remote = await fresh.put("/api/remote-panel", { enabled: true, hostname: "panel.example.com", domain_id: domainId });
  assert.equal(remote.status, 200, JSON.stringify(remote.data));
  await login(page, panel, "second-pass-1");
  await openOverview(page);
  await until(async () => (await issues()).length === 2 && (await issues())[0][0] === "remote-totp", "the remote panel's problems");
  assert.deepEqual(await issues(), [
    ["remote-totp", "远程面板已对外开放，但未开启两步验证", "#/account?part=totp"],
    ["remote-offline", "远程面板已开启，但连接器离线，外网无法访问", "#/tunnel"],
  ]);
  assert.ok(await card.evaluate((n) => n.classList.contains("bad")));
  await card.locator('li[data-issue="remote-offline"] a').click();
  await page.locator('.panel[data-panel="tunnel"].active').waitFor();
  assert.equal(hashOf(page), "#/tunnel");
  assert.deepEqual(page.errors, []);
});

test("the suggested steps are links, a finished step says so, and the list folds away once done", async (t) => {
  const { api, page } = await setup(t, browser);
  await openOverview(page);
  // Without a credential the connector cannot start and nothing can be compared yet:
  // both cards send the operator to the credential.
  assert.equal(await cardValue(page, "overview-drift-state"), "未检查");
  assert.equal(await page.locator("#overview-drift-state a").getAttribute("href"), "#/credential");
  assert.equal(await page.locator("#overview-connector a").getAttribute("href"), "#/credential");
  assert.equal(await cardValue(page, "overview-services"), "还没有映射");
  const steps = page.locator("#overview-steps");
  const links = steps.locator("ol.steps li a");
  assert.deepEqual(await links.evaluateAll((as) => as.map((a) => a.getAttribute("href"))),
    ["#/credential", "#/domains", "#/mappings", "#/remote"]);
  assert.equal(await steps.locator("li.done").count(), 0);
  assert.equal(await steps.locator("details").count(), 0);
  assert.ok(await links.first().isVisible());

  await links.nth(1).click();
  await page.locator('.panel[data-panel="domains"].active').waitFor();
  assert.equal(hashOf(page), "#/domains");

  // Credential, domain and mapping done: the optional remote panel does not hold the list open.
  assert.equal((await api.put("/api/credential", { api_token: TOKEN })).status, 200);
  const bound = await api.post("/api/domains", { name: "example.com" });
  assert.equal(bound.status, 200);
  await openOverview(page);
  await until(async () => (await steps.locator("li.done").count()) === 2, "the credential and domain steps done");
  assert.equal(await steps.locator("details").count(), 0);
  const mapped = await api.post("/api/mappings", { hostname: "app.example.com", service: "http://127.0.0.1:3000", domain_id: bound.data.domain.id });
  assert.equal(mapped.status, 200, JSON.stringify(mapped.data));
  await openOverview(page);
  const fold = steps.locator("details.steps-fold");
  await fold.waitFor();
  assert.equal(await fold.evaluate((d) => d.open), false);
  assert.equal((await fold.locator("summary").textContent()).replace(/\s+/g, ""), "建议流程·全部完成");
  assert.ok(await links.first().isHidden());
  assert.match(await steps.textContent(), /监听地址：127\.0\.0\.1:\d+/);

  await fold.locator("summary").click();
  await links.first().waitFor({ state: "visible" });
  const done = await steps.locator("li.done a").evaluateAll((as) => as.map((a) => a.textContent));
  assert.deepEqual(done, [
    "1. 凭证与隧道将自动就绪（已完成）",
    "2. 域名已同步/绑定 1 个（已完成）",
    "3. 在「映射管理」同步或添加 hostname → 本地服务（已完成）",
  ]);
  // The mark is for screen readers; the eye sees the tick.
  assert.ok(await steps.locator("li.done .sr-only").first().evaluate((n) => n.getBoundingClientRect().width <= 1));
  assert.deepEqual(page.errors, []);
});

test("in English the overview and the rows' actions are named in English, with the hostname", async (t) => {
  const { page, map } = await setup(t, browser, { domain: true });
  await map("app.example.com", "http://127.0.0.1:3000");
  await nav(page, "mappings");
  const row = page.locator("#mapping-list .mapping-row").filter({ hasText: "app.example.com" });
  const names = () => row.evaluate((r) => [...r.querySelectorAll("[aria-label]")].map((n) => n.getAttribute("aria-label")));
  await row.waitFor();
  assert.deepEqual(await names(), [
    "选择 app.example.com", "编辑 app.example.com", "诊断 app.example.com", "更多操作 app.example.com",
    "禁用 app.example.com", "关闭代理 app.example.com", "清理缓存 app.example.com", "打开 app.example.com",
    "删除 app.example.com",
  ]);

  await page.evaluate(() => localStorage.setItem("quorvane.lang", "en"));
  await page.reload();
  await page.locator("#view-app").waitFor({ state: "visible" });
  await row.waitFor();
  assert.deepEqual(await names(), [
    "Select app.example.com", "Edit app.example.com", "Diagnose app.example.com", "More actions for app.example.com",
    "Disable app.example.com", "Turn off proxy app.example.com", "Purge cache app.example.com", "Open app.example.com",
    "Delete app.example.com",
  ]);
  await openOverview(page);
  assert.equal(await cardValue(page, "overview-connector"), "Offline");
  assert.equal(await page.locator("#overview-connector-title").textContent(), "Connector");
  await until(async () => /^(Checking|All up|1 service not answering)$/.test(await cardValue(page, "overview-services")), "the services in English");
  assert.deepEqual(await page.locator("#overview-stats .stat-caption").allTextContents(), ["Credential", "Bound domains", "Mappings"]);
  assert.deepEqual(page.errors, []);
});
