// The remote panel and the cache panels from the console, checked at the fake Cloudflare.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import {
  ADMIN_PASSWORD, answerDialog, expectToast, launchBrowser, login, nav, setup, until,
} from "./harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

test("the remote panel is refused before the password change, then switched on and off", async (t) => {
  const { fake, panel, api, page, domainId } = await setup(t, browser, { domain: true });
  const taken = await api.post("/api/mappings", { hostname: "taken.example.com", service: "http://127.0.0.1:3000", domain_id: domainId });
  assert.equal(taken.status, 200);

  await nav(page, "remote");
  await page.locator("#remote-status").filter({ hasText: "未开启。请选择已绑定域名与子域名后保存。" }).waitFor();
  assert.equal(await page.inputValue("#remote-subdomain"), "panel");
  assert.equal(await page.isChecked("#remote-enabled"), false);
  await page.selectOption("#remote-domain", { label: "example.com" });
  assert.equal(await page.locator("#remote-host-preview").textContent(), "https://panel.example.com");

  // Still the initial password: the server refuses and says why.
  await page.check("#remote-enabled");
  await page.click('#remote-form button[type="submit"]');
  await expectToast(page, "请先修改默认密码，再开启远程面板管理");
  assert.equal(await fake.record("panel.example.com"), null);

  // A new password ends every other session, the console's among them: log in again.
  assert.equal((await api.put("/api/account", { username: "admin", current_password: ADMIN_PASSWORD, new_password: "second-pass-1" })).status, 200);
  await login(page, panel, "second-pass-1");

  // A hostname of an ordinary mapping is caught in the page once the mappings are known.
  await nav(page, "mappings");
  await page.locator("#mapping-list .item").filter({ hasText: "taken.example.com" }).waitFor();
  await nav(page, "remote");
  await page.locator("#remote-status").filter({ hasText: "未开启" }).waitFor();
  await page.selectOption("#remote-domain", { label: "example.com" });
  await page.fill("#remote-subdomain", "taken");
  await page.check("#remote-enabled");
  await page.click('#remote-form button[type="submit"]');
  await expectToast(page, "主机名 taken.example.com 已被普通映射占用，请换一个子域名");

  await page.fill("#remote-subdomain", "Panel");
  await page.click('#remote-form button[type="submit"]');
  await expectToast(page, "远程面板已开启");
  const link = page.locator('#remote-status a[href="https://panel.example.com"]');
  await link.waitFor();
  assert.equal(await link.getAttribute("target"), "_blank");
  assert.match(await link.getAttribute("rel"), /noopener/);
  await page.locator("#remote-status").filter({ hasText: "请确保本机隧道进程在线。" }).waitFor();
  const cname = await fake.record("panel.example.com");
  assert.ok(cname && cname.proxied);
  assert.equal(await page.inputValue("#remote-subdomain"), "panel");

  await nav(page, "overview");
  await page.locator("#overview-steps").filter({ hasText: "4. 远程面板已开启：https://panel.example.com" }).waitFor();

  await nav(page, "remote");
  await page.locator("#remote-status a").waitFor();
  await page.uncheck("#remote-enabled");
  await page.click('#remote-form button[type="submit"]');
  await expectToast(page, "远程面板已关闭");
  await page.locator("#remote-status").filter({ hasText: "未开启。请选择已绑定域名与子域名后保存。" }).waitFor();
  assert.equal(await fake.record("panel.example.com"), null);
  // The hostname is kept for the next time.
  assert.equal(await page.inputValue("#remote-subdomain"), "panel");
  assert.equal(page.unexpectedDialog, undefined);
});

test("cache: a policy saved (with the TTL the mode gives), a warning shown, whole-zone and URL purges", async (t) => {
  const { fake, page } = await setup(t, browser, { domain: true });
  const sent = [];
  page.on("request", (r) => {
    if (new URL(r.url()).pathname === "/api/cache" && r.method() === "PUT") sent.push(JSON.parse(r.postData()));
  });
  await nav(page, "cache");
  await page.locator("#cache-zone option").filter({ hasText: "example.com" }).waitFor({ state: "attached" });
  assert.equal(await page.inputValue("#cache-mode"), "standard");

  await page.click('#cache-form button[type="submit"]');
  await expectToast(page, "缓存策略已保存");
  await until(() => sent.length === 1, "the first save");
  assert.deepEqual(sent[0], { zone_id: fake.zoneId, domain_name: "example.com", mode: "standard", edge_ttl_hours: 4, dev_mode: false });

  await page.selectOption("#cache-mode", "long");
  await page.check('#cache-form input[name="dev_mode"]');
  await page.click('#cache-form button[type="submit"]');
  await expectToast(page, "缓存策略已保存");
  await until(() => sent.length === 2, "the second save");
  assert.equal(sent[1].edge_ttl_hours, 0);
  const zone = (await fake.cmd("zones")).zones.find((z) => z.id === fake.zoneId);
  assert.equal(zone.development_mode, true);
  assert.equal(zone.browser_cache_ttl, 86400);
  assert.equal(await page.locator("#cache-msg").textContent(), "");

  // A refused browser TTL still saves, and the console shows the service's word.
  await fake.cmd("fault", { method: "PATCH", path: "/zones/*/settings/browser_cache_ttl", status: 400, code: 1007, message: "Invalid value for zone setting browser_cache_ttl", times: 1 });
  await page.selectOption("#cache-mode", "short");
  await page.click('#cache-form button[type="submit"]');
  await expectToast(page, "缓存策略已保存");
  // Cloudflare's English stays behind "详情".
  const warning = page.locator("#cache-msg.warn-text");
  await warning.filter({ hasText: /^已保存，但设置浏览器缓存 TTL 失败：Cloudflare 拒绝了这次操作，原因见详情。/ }).waitFor();
  assert.doesNotMatch(await warning.innerText(), /Invalid value/);
  await warning.locator("summary").click();
  assert.match(await warning.locator(".error-raw").innerText(), /Invalid value for zone setting browser_cache_ttl/);

  // The stored policy comes back on the next visit.
  await nav(page, "overview");
  await nav(page, "cache");
  await until(async () => (await page.inputValue("#cache-mode")) === "short", "the stored mode");
  assert.equal(await page.isChecked('#cache-form input[name="dev_mode"]'), true);

  await page.click("#btn-purge-all");
  assert.match(await answerDialog(page, false), /^清理 example\.com 的全部云端缓存？/);
  assert.deepEqual((await fake.cmd("purges", { zone_id: fake.zoneId })).purges, []);
  await page.click("#btn-purge-all");
  await answerDialog(page, true);
  await expectToast(page, "已提交整站缓存清理");
  assert.deepEqual((await fake.cmd("purges", { zone_id: fake.zoneId })).purges, [{ purge_everything: true }]);

  await page.fill("#cache-url", "https://example.com/app.css");
  await page.click('#cache-purge-url button[type="submit"]');
  await expectToast(page, "已按 URL 清理");
  assert.deepEqual((await fake.cmd("purges", { zone_id: fake.zoneId })).purges.at(-1), { files: ["https://example.com/app.css"] });
  assert.equal(await page.inputValue("#cache-url"), "");
  assert.equal(page.unexpectedDialog, undefined);
});
