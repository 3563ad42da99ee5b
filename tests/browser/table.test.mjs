// The mapping table with many mappings: search, filters, sort, paging, bulk actions
// checked at the fake Cloudflare, the drawer that leaves the list where it was, and the
// mapping form's checks as the operator types.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { once } from "node:events";
import { createServer } from "node:http";
import { ACCOUNT, expectToast, freePort, launchBrowser, nav, newPage, login, setup, until } from "./harness.mjs";

let browser;
// One local service answering 200 to everything: the mappings to it are checked as up.
let upService = "";
const answering = createServer((req, res) => res.end("ok"));
before(async () => {
  browser = await launchBrowser();
  answering.listen(0, "127.0.0.1");
  await once(answering, "listening");
  upService = "http://127.0.0.1:" + answering.address().port;
});
after(async () => {
  await browser.close();
  await new Promise((r) => answering.close(r));
});


// Creates the mappings through the API, four at a time; without a service of their own
// they point at the answering one.
async function seedMappings(api, domainId, wanted) {
  const queue = wanted.slice();
  const worker = async () => {
    for (let one = queue.shift(); one; one = queue.shift()) {
      const res = await api.post("/api/mappings", {
        hostname: one.hostname,
        service: one.service || upService,
        domain_id: one.domainId || domainId,
        enabled: one.enabled !== false,
        proxied: true,
      });
      assert.equal(res.status, 200, JSON.stringify(res.data));
    }
  };
  await Promise.all([worker(), worker(), worker(), worker()]);
}

const rows = (page) => page.locator("#mapping-list .mapping-row");
const hostnames = (page) => page.locator("#mapping-list .mapping-row h2").allTextContents();
const row = (page, hostname) => rows(page).filter({ has: page.locator("h2", { hasText: new RegExp("^" + hostname.replace(/\./g, "\\.") + "$") }) });

async function expectTotal(page, n) {
  await page.locator("#mapping-total").filter({ hasText: new RegExp(`^共 ${n} 条$`) }).waitFor();
}

// The console's own confirmation: its text, then confirm or cancel.
async function answerDialog(page, confirm) {
  const dialog = page.locator("dialog.dialog[open]");
  await dialog.waitFor();
  const text = await dialog.locator(".dialog-text").textContent();
  await dialog.locator(confirm ? '.dialog-actions button[type="submit"]' : ".dialog-actions .btn.ghost").click();
  await dialog.waitFor({ state: "detached" });
  return text;
}

test("the table searches, filters by state, domain and tunnel, sorts and pages, with only one page in the document", async (t) => {
  const { fake, api, page, domainId } = await setup(t, browser, { domain: true });
  await fake.cmd("addZone", { name: "example.org", account_id: ACCOUNT });
  const org = await api.post("/api/domains", { name: "example.org" });
  assert.equal(org.status, 200, JSON.stringify(org.data));
  const dead = await freePort();
  const wanted = [];
  for (let i = 0; i < 50; i++) wanted.push({ hostname: `app-${String(i).padStart(2, "0")}.example.com` });
  wanted.push({ hostname: "grafana.example.com", service: `http://127.0.0.1:${dead}` });
  wanted.push({ hostname: "dead.example.com", service: `http://127.0.0.1:${dead}/x` });
  wanted.push({ hostname: "off-1.example.com", enabled: false }, { hostname: "off-2.example.com", enabled: false });
  wanted.push({ hostname: "www.example.org", domainId: org.data.domain.id });
  wanted.push({ hostname: "api.example.org", domainId: org.data.domain.id });
  await seedMappings(api, domainId, wanted);
  // The last change: whole-second stamps, so the edit comes a second after the seeding.
  await new Promise((r) => setTimeout(r, 1100));
  const listed = (await api.get("/api/mappings")).data;
  const app07 = listed.find((m) => m.hostname === "app-07.example.com");
  assert.equal((await api.put(`/api/mappings/${app07.id}`, { service: upService + "/v2" })).status, 200);

  await nav(page, "mappings");
  await expectTotal(page, 56);
  assert.equal(await rows(page).count(), 50, "one page of 50 rows, not 56");
  assert.equal((await hostnames(page))[0], "api.example.org");
  assert.equal(await page.locator("#mapping-page-label").textContent(), "第 1 / 2 页");
  await page.click("#mapping-page-next");
  await page.locator("#mapping-page-label").filter({ hasText: "第 2 / 2 页" }).waitFor();
  assert.deepEqual((await hostnames(page)).slice(-2), ["off-2.example.com", "www.example.org"]);
  assert.equal(await rows(page).count(), 6);
  assert.ok(await page.locator("#mapping-page-next").isDisabled());
  // A page is a history entry: Back returns to the first, Forward to the second.
  assert.equal(new URL(page.url()).hash, "#/mappings?page=2");
  await page.goBack();
  await page.locator("#mapping-page-label").filter({ hasText: "第 1 / 2 页" }).waitFor();
  await page.goForward();
  await page.locator("#mapping-page-label").filter({ hasText: "第 2 / 2 页" }).waitFor();
  // A smaller page keeps the first row shown on the page shown: row 51 is on page 3 of 25.
  await page.selectOption("#mapping-page-size", "25");
  await page.locator("#mapping-page-label").filter({ hasText: "第 3 / 3 页" }).waitFor();
  assert.equal((await hostnames(page))[0], "app-49.example.com");
  await page.click("#mapping-page-prev");
  await page.locator("#mapping-page-label").filter({ hasText: "第 2 / 3 页" }).waitFor();
  assert.equal(await rows(page).count(), 25);
  await page.selectOption("#mapping-page-size", "100");
  await page.locator("#mapping-page-label").filter({ hasText: "第 1 / 1 页" }).waitFor();
  assert.equal(await rows(page).count(), 56);

  // Search, as typed: the hostname, then a part of a service.
  await page.fill("#mapping-search", "grafana");
  await expectTotal(page, 1);
  assert.deepEqual(await hostnames(page), ["grafana.example.com"]);
  await page.fill("#mapping-search", `${dead}/x`);
  await expectTotal(page, 1);
  assert.deepEqual(await hostnames(page), ["dead.example.com"]);
  await page.fill("#mapping-search", "");
  await expectTotal(page, 56);

  // Each state, once the checks are in.
  const cases = [["down", 2], ["off", 2], ["up", 52]];
  for (const [value, count] of cases) {
    await page.selectOption("#mapping-filter-state", value);
    await expectTotal(page, count);
  }
  await page.selectOption("#mapping-filter-state", "down");
  assert.deepEqual(await hostnames(page), ["dead.example.com", "grafana.example.com"]);
  await page.selectOption("#mapping-filter-state", "off");
  assert.ok(await rows(page).locator(".health-dot.off").count() === 2);
  await page.selectOption("#mapping-filter-state", "");

  // Domain.
  await page.selectOption("#mapping-filter-domain", { label: "example.org" });
  await expectTotal(page, 2);
  assert.deepEqual(await hostnames(page), ["api.example.org", "www.example.org"]);
  await page.selectOption("#mapping-filter-domain", "");

  // Sort: problems first by state; the last edited first by last change.
  await page.selectOption("#mapping-sort", "state");
  await until(async () => (await hostnames(page))[0] === "dead.example.com", "the down mappings first");
  assert.equal((await hostnames(page))[1], "grafana.example.com");
  assert.deepEqual((await hostnames(page)).slice(-2), ["off-1.example.com", "off-2.example.com"]);
  await page.selectOption("#mapping-sort", "changed");
  await until(async () => (await hostnames(page))[0] === "app-07.example.com", "the last edited mapping first");
  await page.selectOption("#mapping-sort", "hostname");

  // Waiting for a check and the tunnel filter, with the answers changed on the way.
  await page.route("**/api/insight/services", async (route) => {
    const response = await route.fetch();
    const data = await response.json();
    for (const s of data.services) if (s.mapping_id === app07.id) Object.assign(s, { state: "unknown", checked_at: null, latency_ms: null, detail: "" });
    await route.fulfill({ response, json: data });
  });
  await page.selectOption("#mapping-filter-state", "unknown");
  await expectTotal(page, 1);
  assert.deepEqual(await hostnames(page), ["app-07.example.com"]);
  await page.selectOption("#mapping-filter-state", "");
  await page.unroute("**/api/insight/services");

  assert.ok(await page.locator("#mapping-filter-tunnel").isHidden(), "one tunnel: no tunnel filter");
  await page.route("**/api/mappings", async (route) => {
    const response = await route.fetch({ headers: { ...route.request().headers(), "if-none-match": "" } });
    const data = await response.json();
    for (const m of data) if (m.hostname.endsWith(".example.org")) m.tunnel_id = "other-tunnel";
    await route.fulfill({ status: 200, headers: { "content-type": "application/json" }, json: data });
  });
  await nav(page, "overview");
  await nav(page, "mappings");
  await page.locator("#mapping-filter-tunnel").waitFor();
  await page.selectOption("#mapping-filter-tunnel", "other-tunnel");
  await expectTotal(page, 2);
  assert.deepEqual(await hostnames(page), ["api.example.org", "www.example.org"]);
  await page.unroute("**/api/mappings");
  assert.deepEqual(page.errors, []);
});

test("bulk disable of a searched set takes exactly those hostnames out of the ingress and DNS", async (t) => {
  const { fake, api, page, domainId } = await setup(t, browser, { domain: true });
  const wanted = [];
  for (let i = 1; i <= 5; i++) wanted.push({ hostname: `grafana-${i}.example.com` });
  for (let i = 1; i <= 7; i++) wanted.push({ hostname: `app-${i}.example.com` });
  await seedMappings(api, domainId, wanted);
  const [tunnel] = await fake.tunnels();

  await nav(page, "mappings");
  await expectTotal(page, 12);
  await page.fill("#mapping-search", "grafana");
  await expectTotal(page, 5);
  // The search is in the address, and a reload shows the same list.
  assert.equal(new URL(page.url()).hash, "#/mappings?q=grafana");
  await page.reload();
  await expectTotal(page, 5);
  assert.equal(await page.inputValue("#mapping-search"), "grafana");
  await page.check("#mapping-select-all");
  await page.locator("#mapping-bulk-count").filter({ hasText: "已选 5 条" }).waitFor();

  // Cancelled: nothing is sent.
  await page.click('#mapping-bulk button[data-bulk="disable"]');
  assert.match(await answerDialog(page, false), /停用所选的 5 条映射/);
  assert.equal((await api.get("/api/mappings")).data.filter((m) => !m.enabled).length, 0);

  await page.click('#mapping-bulk button[data-bulk="disable"]');
  await answerDialog(page, true);
  await expectToast(page, "已停用 5 条映射");
  const after = (await api.get("/api/mappings")).data;
  assert.deepEqual(after.filter((m) => !m.enabled).map((m) => m.hostname).sort(),
    wanted.slice(0, 5).map((s) => s.hostname).sort());
  const ingress = (await fake.ingress(tunnel.id)).map(([h]) => h);
  assert.deepEqual(ingress.filter((h) => h.startsWith("grafana")), []);
  assert.equal(ingress.filter((h) => h.startsWith("app-")).length, 7);
  for (let i = 1; i <= 5; i++) assert.equal(await fake.record(`grafana-${i}.example.com`), null);
  assert.ok(await fake.record("app-1.example.com"));
  await rows(page).locator(".tag.off", { hasText: "已关闭" }).nth(4).waitFor();
  assert.ok(await page.locator("#mapping-bulk").isHidden());
  assert.equal(await page.locator("#mapping-select-all").isChecked(), false);
  assert.deepEqual(page.errors, []);
});

test("edit and diagnosis open in a drawer and the list keeps its scroll position and selection", async (t) => {
  const { api, page, domainId } = await setup(t, browser, { domain: true });
  const wanted = [];
  for (let i = 0; i < 60; i++) wanted.push({ hostname: `svc-${String(i).padStart(2, "0")}.example.com` });
  await seedMappings(api, domainId, wanted);

  await nav(page, "mappings");
  await expectTotal(page, 60);
  await page.selectOption("#mapping-page-size", "100");
  await until(async () => (await rows(page).count()) === 60, "all 60 rows on one page");
  const target = row(page, "svc-45.example.com");
  await row(page, "svc-44.example.com").locator(".row-select").check();
  await target.scrollIntoViewIfNeeded();
  await page.evaluate(() => window.scrollBy(0, 120));
  // The click would scroll a half-hidden button into view itself, which is not the
  // drawer moving the row; where that is depends on the fonts the machine has.
  await target.locator('button[data-act="edit"]').scrollIntoViewIfNeeded();
  const scrolled = await page.evaluate(() => window.scrollY);
  assert.ok(scrolled > 1000, "the page is scrolled down: " + scrolled);
  // Where the row is on the screen: the drawer may narrow the list beside it, but the
  // row the operator works on stays where it was.
  const at = async () => Math.round((await target.boundingBox()).y);
  const where = await at();
  const stays = async () => assert.ok(Math.abs((await at()) - where) <= 2, `the row moved from ${where} to ${await at()}`);

  await target.locator('button[data-act="edit"]').click();
  const drawer = page.locator("#mapping-drawer");
  await drawer.waitFor();
  assert.equal(await drawer.locator("#mapping-subdomain").inputValue(), "svc-45");
  await stays();
  // Beside the list, not over it: the row's buttons stay clear of the drawer.
  const drawerBox = await drawer.boundingBox();
  const menuBox = await target.locator('button[data-act="menu"]').boundingBox();
  assert.ok(menuBox.x + menuBox.width <= drawerBox.x, "the drawer covers the row's buttons");
  await page.keyboard.press("Escape");
  await drawer.waitFor({ state: "hidden" });
  await stays();
  assert.equal(await page.evaluate(() => document.activeElement.dataset.act), "edit");

  await target.locator('button[data-act="diagnose"]').click();
  await page.locator("#mapping-drawer #mapping-diagnosis .mono", { hasText: "svc-45.example.com" }).waitFor();
  await stays();
  await page.locator('#mapping-drawer [data-act="close-diagnosis"]').click();
  await drawer.waitFor({ state: "hidden" });

  // A saved edit rebuilds the rows; the page stays where it was, the selection too.
  await target.locator('button[data-act="edit"]').click();
  await page.fill("#mapping-service", upService + "/v2");
  await page.click("#mapping-submit-btn");
  await expectToast(page, "映射已更新");
  await drawer.waitFor({ state: "hidden" });
  await target.locator(".meta", { hasText: upService + "/v2" }).waitFor();
  await stays();
  assert.ok(await row(page, "svc-44.example.com").locator(".row-select").isChecked());
  assert.equal(await page.locator("#mapping-bulk-count").textContent(), "已选 1 条");
  // The add form is back above the list.
  assert.equal(await page.locator("#mapping-drawer #mapping-form").count(), 0);
  assert.equal((await page.textContent("#mapping-submit-btn")).trim(), "添加映射");

  // The row menu works with the keyboard and Esc closes it.
  await target.locator('button[data-act="menu"]').focus();
  await page.keyboard.press("Enter");
  const menu = target.locator(".row-menu");
  await menu.waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.dataset.act), "toggle");
  await page.keyboard.press("ArrowDown");
  assert.equal(await page.evaluate(() => document.activeElement.dataset.act), "proxy");
  await page.keyboard.press("Escape");
  await menu.waitFor({ state: "hidden" });
  assert.equal(await page.evaluate(() => document.activeElement.dataset.act), "menu");
  await stays();
  assert.deepEqual(page.errors, []);
});

test("on a phone the drawer is a full-screen sheet", async (t) => {
  const { panel, api, domainId } = await setup(t, browser, { domain: true });
  await seedMappings(api, domainId, [{ hostname: "app.example.com" }]);
  const page = await newPage(t, browser, { width: 390, height: 844 });
  await login(page, panel);
  await nav(page, "mappings");
  await row(page, "app.example.com").locator('button[data-act="edit"]').click();
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState === "finished"));
  const box = await page.locator("#mapping-drawer").boundingBox();
  assert.deepEqual([box.x, box.y, box.width, box.height], [0, 0, 390, 844]);
});

test("a bad hostname or service is refused as it is typed and nothing is sent", async (t) => {
  const { fake, api, page } = await setup(t, browser, { domain: true });
  await nav(page, "mappings");
  await page.locator("#mapping-list").filter({ hasText: "还没有映射" }).waitFor();
  await page.selectOption("#mapping-domain", { label: "example.com" });
  const cases = [
    ["#mapping-subdomain", "bad two", "#mapping-host-error", /^主机名/],
    ["#mapping-service", "http://127.0.0.1:abc", "#mapping-service-error", /^端口须为 1–65535 之间的数字$/],
  ];
  for (const [field, value, box, reason] of cases) {
    await page.locator(field).pressSequentially(value);
    await page.locator(box).filter({ hasText: reason }).waitFor();
    assert.equal(await page.locator(field).getAttribute("aria-invalid"), "true");
  }
  await page.click("#mapping-submit-btn");
  await until(async () => (await page.evaluate(() => document.activeElement.id)) === "mapping-subdomain", "the focus on the bad field");
  assert.equal((await api.get("/api/mappings")).data.length, 0);
  assert.equal(await fake.requestCount("POST", `/client/v4/zones/${fake.zoneId}/dns_records`), 0);

  await page.fill("#mapping-subdomain", "good");
  await page.locator("#mapping-host-error").waitFor({ state: "hidden" });
  await page.fill("#mapping-service", "http://127.0.0.1:8080");
  await page.locator("#mapping-service-error").waitFor({ state: "hidden" });
  await page.click("#mapping-submit-btn");
  await expectToast(page, "映射已创建并同步到云端");
  assert.equal((await api.get("/api/mappings")).data.length, 1);
});

test("publishing the bare domain asks first, and a second click after an add publishes nothing", async (t) => {
  const { api, page } = await setup(t, browser, { domain: true });
  await nav(page, "mappings");
  await page.locator("#mapping-list").filter({ hasText: "还没有映射" }).waitFor();
  await page.fill("#mapping-subdomain", "app");
  await page.selectOption("#mapping-domain", { label: "example.com" });
  await page.fill("#mapping-service", "http://127.0.0.1:3000");
  await page.click("#mapping-submit-btn");
  await expectToast(page, "映射已创建并同步到云端");
  await row(page, "app.example.com").waitFor();

  // The same button again: the service is empty now, so it is refused there.
  await page.click("#mapping-submit-btn");
  await page.locator("#mapping-service-error").filter({ hasText: "请填写本地服务地址" }).waitFor();
  assert.equal(await page.locator("dialog.dialog").count(), 0);
  assert.deepEqual((await api.get("/api/mappings")).data.map((m) => m.hostname), ["app.example.com"]);

  // With a service, the empty subdomain is the bare domain: asked, refused, then asked and confirmed.
  await page.fill("#mapping-service", "http://127.0.0.1:4000");
  await page.click("#mapping-submit-btn");
  assert.match(await answerDialog(page, false), /根域名 example\.com/);
  assert.equal((await api.get("/api/mappings")).data.length, 1);
  await page.click("#mapping-submit-btn");
  await answerDialog(page, true);
  await expectToast(page, "映射已创建并同步到云端");
  assert.deepEqual((await api.get("/api/mappings")).data.map((m) => m.hostname).sort(), ["app.example.com", "example.com"]);
});

test("a mapping whose domain was unbound is marked, can be filtered and is named by the drift card", async (t) => {
  const { fake, api, page, domainId } = await setup(t, browser, { domain: true });
  await fake.cmd("addZone", { name: "example.org", account_id: ACCOUNT });
  const org = (await api.post("/api/domains", { name: "example.org" })).data.domain;
  await seedMappings(api, domainId, [
    { hostname: "app.example.com" },
    { hostname: "www.example.org", domainId: org.id },
  ]);
  assert.equal((await api.del(`/api/domains/${org.id}`)).status, 200);
  await nav(page, "mappings");
  await expectTotal(page, 2);
  await row(page, "www.example.org").locator(".tag.orphan", { hasText: "域名未绑定" }).waitFor();
  assert.equal(await row(page, "app.example.com").locator(".tag.orphan").count(), 0);
  await page.selectOption("#mapping-filter-domain", "orphan");
  await expectTotal(page, 1);
  assert.deepEqual(await hostnames(page), ["www.example.org"]);

  // The drift card names it as its own kind, offers no repair but the way to the mapping.
  await nav(page, "overview");
  const item = page.locator("#drift-list .drift-item", { hasText: "域名已解绑" });
  await item.waitFor();
  assert.equal(await item.locator("button[data-act=repair]").count(), 0);
  await item.getByRole("link", { name: "查看映射" }).click();
  await expectTotal(page, 1);
  assert.deepEqual(await hostnames(page), ["www.example.org"]);
});
