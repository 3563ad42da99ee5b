// The console's shell: login and logout, version lines, the password banner, the
// account panel, navigation, keyboard focus, labels and the phone-width layout.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import {
  ADMIN_PASSWORD, FakeCloudflare, Panel, expectToast, formError, launchBrowser, login, nav, newPage, seedPublishing, until,
} from "./harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

test("login, password banner, account change, reload with the session and logout", async (t) => {
  const panel = await Panel.start(t);
  const page = await newPage(t, browser);

  await page.goto(panel.base + "/");
  await page.locator("#view-login").waitFor({ state: "visible" });
  assert.ok(await page.locator("#view-app").isHidden());
  await page.locator("#login-version").filter({ hasText: "版本 v" + panel.version }).waitFor();
  assert.match(await page.locator(".login-card .hint").textContent(), /admin/);
  assert.doesNotMatch(await page.locator(".login-card .hint").textContent(), new RegExp(ADMIN_PASSWORD));

  // A wrong password keeps the login view, says why and gives the button back.
  await page.fill("#login-username", "admin");
  await page.fill("#login-password", "wrong-password");
  await page.click('#login-form button[type="submit"]');
  await page.locator("#login-error").filter({ hasText: "用户名或密码错误" }).waitFor();
  assert.equal((await page.locator('#login-form button[type="submit"]').textContent()).trim(), "登录");
  assert.ok(await page.locator("#view-app").isHidden());

  await page.fill("#login-password", ADMIN_PASSWORD);
  await page.click('#login-form button[type="submit"]');
  await expectToast(page, "登录成功");
  await page.locator('.panel[data-panel="overview"].active').waitFor();
  await page.locator("#banner-password").waitFor({ state: "visible" });
  assert.equal(await page.locator("#app-version").textContent(), "版本 v" + panel.version);
  await page.locator("#overview-stats .stat").first().waitFor();
  assert.deepEqual(await page.locator("#overview-stats .stat-value").allTextContents(), ["未配置", "0", "0"]);
  assert.match(await page.locator("#overview-steps").textContent(), /监听地址：127\.0\.0\.1:\d+/);

  // Account: a wrong current password is refused, then the password is changed.
  await nav(page, "account");
  assert.equal(await page.inputValue("#account-username"), "admin");
  await page.fill("#account-current", "not-it");
  await page.fill("#account-new", "second-pass-1");
  await page.click('#account-form button[type="submit"]');
  await formError(page, "#account-form", "当前密码不正确");
  assert.ok(await page.locator("#banner-password").isVisible());
  await page.fill("#account-current", ADMIN_PASSWORD);
  await page.fill("#account-new", "123");
  await page.click('#account-form button[type="submit"]');
  await formError(page, "#account-form", "新密码至少 6 位");
  await page.fill("#account-new", "second-pass-1");
  await page.click('#account-form button[type="submit"]');
  await expectToast(page, "账户已更新");
  await page.locator("#account-msg").filter({ hasText: "已保存" }).waitFor();
  await page.locator("#banner-password").waitFor({ state: "hidden" });

  // A reload with the session cookie skips the login view and stays on the panel.
  assert.match(page.url(), /#\/account$/);
  await page.reload();
  await page.locator('#view-app .panel[data-panel="account"].active').waitFor({ state: "visible" });
  assert.ok(await page.locator("#view-login").isHidden());
  assert.ok(await page.locator("#banner-password").isHidden());

  // A deliberate logout forgets the route: the next login starts at the overview.
  await page.click("#btn-logout");
  await page.locator("#view-login").waitFor({ state: "visible" });
  assert.doesNotMatch(page.url(), /#/);
  await login(page, panel, "second-pass-1");
  await page.locator('.panel[data-panel="overview"].active').waitFor();
  assert.equal(page.unexpectedDialog, undefined);
  assert.deepEqual(page.errors, []);
});

test("navigation shows one panel at a time; an expired session fails with 未登录 and asks for the login again", async (t) => {
  const panel = await Panel.start(t);
  const page = await newPage(t, browser);
  await login(page, panel);
  const names = ["overview", "credential", "domains", "mappings", "remote", "cache", "tunnel", "account"];
  for (const name of names) {
    await nav(page, name);
    assert.equal(await page.locator(".panel.active").count(), 1);
    assert.equal(await page.locator(".nav-item.active").getAttribute("data-nav"), name);
  }
  // The session ends behind the console's back (another tab logs out).
  // The answer is read: an API answer is never cached, so a body nobody reads never
  // finishes loading.
  await page.evaluate(() => fetch("/api/logout", { method: "POST", body: "{}" }).then((r) => r.text()));
  // The login view takes over with the message and keeps the route for the next login.
  await page.click('.nav-item[data-nav="overview"]');
  await expectToast(page, "登录已失效，请重新登录后再继续。");
  await page.locator("#view-login").waitFor({ state: "visible" });
  assert.equal(await page.locator("#login-error").textContent(), "登录已失效，请重新登录后再继续。");
  assert.equal(new URL(page.url()).hash, "#/overview");
  await page.fill("#login-password", ADMIN_PASSWORD);
  await page.click('#login-form button[type="submit"]');
  await page.locator('#view-app .panel[data-panel="overview"].active').waitFor({ state: "visible" });
});

test("keyboard focus is visible and every form field has a label", async (t) => {
  const panel = await Panel.start(t);
  const page = await newPage(t, browser);
  await page.goto(panel.base + "/");
  await page.locator("#view-login").waitFor({ state: "visible" });
  // The login view puts the cursor in the user name by itself.
  await until(() => page.evaluate(() => document.activeElement && document.activeElement.id === "login-username"),
    "focus on the user name field");
  const ring = async () => page.evaluate(() => {
    const s = getComputedStyle(document.activeElement);
    return (s.outlineStyle !== "none" && parseFloat(s.outlineWidth) > 0) || s.boxShadow !== "none";
  });
  assert.ok(await ring(), "focused input shows a ring");

  await login(page, panel);
  await page.focus('.nav-item[data-nav="overview"]');
  await page.keyboard.press("Tab");
  const focused = await page.evaluate(() => document.activeElement.dataset.nav);
  assert.equal(focused, "credential");
  assert.ok(await ring(), "focused navigation button shows a ring");
  await page.keyboard.press("Enter");
  await page.locator('.panel[data-panel="credential"].active').waitFor();

  const unlabelled = await page.evaluate(() =>
    Array.from(document.querySelectorAll("input, select, textarea"))
      .filter((el) => el.type !== "hidden" && (!el.labels || el.labels.length === 0))
      .map((el) => el.id || el.name));
  assert.deepEqual(unlabelled, []);
});

test("at phone width the sidebar stacks, tables scroll inside their card and no panel overflows the page", async (t) => {
  const fake = await FakeCloudflare.start(t);
  await fake.seedAccount();
  await fake.cmd("addRecord", {
    zone_id: fake.zoneId, type: "TXT", name: "_very-long-verification-record-name.example.com",
    content: "v=spf1 include:_spf.example.net include:_spf.mail.example.org ip4:192.0.2.0/24 -all",
  });
  const panel = await Panel.start(t, { fake });
  const api = await panel.client();
  const domainId = await seedPublishing(api);
  await api.post("/api/mappings", {
    hostname: "a-rather-long-service-name-for-the-dashboard.example.com",
    service: "http://127.0.0.1:3000/with/a/long/path/that/keeps/going", domain_id: domainId,
  });
  const page = await newPage(t, browser, { width: 390, height: 844 });
  await login(page, panel);
  // Both boxes in one go, once the web fonts are in, so that no reflow falls in between.
  const [sidebarBottom, mainTop] = await page.evaluate(async () => {
    await document.fonts.ready;
    return [document.querySelector(".sidebar").getBoundingClientRect().bottom,
      document.querySelector(".main").getBoundingClientRect().top];
  });
  assert.ok(mainTop >= sidebarBottom - 1, `main column (${mainTop}) below the sidebar (${sidebarBottom})`);
  for (const name of ["overview", "credential", "domains", "mappings", "remote", "cache", "tunnel", "account"]) {
    await nav(page, name);
    if (name === "domains") {
      await page.locator('#domain-list .item button[data-act="dns"]').first().click();
      await page.locator("#domain-detail table").waitFor();
      const wrap = await page.locator("#domain-detail .table-wrap").evaluate((el) => [el.scrollWidth, el.clientWidth]);
      assert.ok(wrap[0] > wrap[1], "the DNS table scrolls inside its card");
    }
    if (name === "mappings") await page.locator("#mapping-list .item").first().waitFor();
    const width = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(width <= 390, `${name} is ${width}px wide`);
  }
});
