// The console's addresses: every panel and its query in the URL (#/mappings?q=a), reload,
// Back and Forward, a bookmark opened without a session, a session that ends in the
// middle of work, the start-up that asks for the session first, and panels that show
// that they are loading instead of a wrong empty state while an answer is slow.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { ADMIN_PASSWORD, expectToast, launchBrowser, nav, newPage, Panel, setup, until } from "./harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const PANELS = ["overview", "credential", "domains", "mappings", "remote", "cache", "tunnel", "account"];

async function expectPanel(page, name) {
  await page.locator(`#view-app .panel[data-panel="${name}"].active`).waitFor({ state: "visible" });
  assert.equal(await page.locator(".panel.active").count(), 1);
  assert.equal(await page.locator(".nav-item.active").getAttribute("data-nav"), name);
  // The loader has finished: the panel no longer says it is loading.
  await page.locator(`.panel[data-panel="${name}"]:not(.loading)`).waitFor();
}

function hashOf(page) {
  return new URL(page.url()).hash;
}

// Fills and sends the login form that is on screen.
async function logInOnScreen(page, password = ADMIN_PASSWORD) {
  await page.locator("#view-login").waitFor({ state: "visible" });
  await page.fill("#login-username", "admin");
  await page.fill("#login-password", password);
  await page.click('#login-form button[type="submit"]');
  await page.locator("#view-app").waitFor({ state: "visible" });
}

// Replaces a panel's loader by one that records the query it was called with.
async function spyOnLoader(page, name) {
  await page.evaluate(async (panel) => {
    const router = await import("/js/router.js");
    window.__loads = [];
    router.registerPanel(panel, (params) => { window.__loads.push(params.toString()); });
  }, name);
}

const loads = (page) => page.evaluate(() => window.__loads);

test("every panel opens from its address, a reload keeps the panel and its query, an unknown route opens the overview", async (t) => {
  const { panel, page } = await setup(t, browser, { domain: true });
  for (const name of PANELS) {
    await page.goto(`${panel.base}/#/${name}?q=grafana&state=down`);
    await expectPanel(page, name);
    await page.reload();
    await expectPanel(page, name);
    assert.equal(hashOf(page), `#/${name}?q=grafana&state=down`);
  }
  // The loader gets the query, on arrival and after a reload.
  await spyOnLoader(page, "credential");
  await page.goto(`${panel.base}/#/credential?page=3&q=%E5%9F%9F%20a`);
  await until(async () => (await loads(page)).length === 1, "the loader");
  assert.deepEqual(await loads(page), ["page=3&q=%E5%9F%9F+a"]);
  await expectPanel(page, "credential");

  for (const bad of ["#/nowhere?q=1", "#/", "#mappings", "#/Mappings", "#/panel.active"]) {
    await page.goto(`${panel.base}/${bad}`);
    await page.reload();
    await expectPanel(page, "overview");
    assert.equal(hashOf(page), "#/overview");
  }
  assert.deepEqual(page.errors, []);
});

test("navigation clicks make history entries that Back and Forward walk; query changes replace or push", async (t) => {
  const { page } = await setup(t, browser);
  await expectPanel(page, "overview");
  assert.equal(hashOf(page), "#/overview");
  const before = await page.evaluate(() => history.length);
  for (const name of ["domains", "cache", "account"]) await nav(page, name);
  assert.equal(await page.evaluate(() => history.length), before + 3);
  // A second click on the active panel reloads it without a new entry.
  await nav(page, "account");
  assert.equal(await page.evaluate(() => history.length), before + 3);

  await page.goBack();
  await expectPanel(page, "cache");
  await page.goBack();
  await expectPanel(page, "domains");
  await page.goForward();
  await expectPanel(page, "cache");
  assert.equal(hashOf(page), "#/cache");
  await page.goBack();
  await page.goBack();
  await expectPanel(page, "overview");

  // setRouteParams: typing replaces the query, a page change pushes it; the loader runs
  // again only when Back or Forward change the route.
  await nav(page, "credential");
  await spyOnLoader(page, "credential");
  const length = await page.evaluate(() => history.length);
  await page.evaluate(async () => {
    const router = await import("/js/router.js");
    router.setRouteParams({ q: "g" });
    router.setRouteParams({ q: "gr" });
    router.setRouteParams(new URLSearchParams("q=gr&page=2"), { push: true });
  });
  assert.equal(hashOf(page), "#/credential?q=gr&page=2");
  assert.equal(await page.evaluate(() => history.length), length + 1);
  assert.deepEqual(await loads(page), []);
  assert.equal(await page.evaluate(async () => (await import("/js/router.js")).routeParams().get("page")), "2");
  await page.goBack();
  await until(async () => (await loads(page)).length === 1, "the loader after Back");
  assert.deepEqual(await loads(page), ["q=gr"]);
  assert.equal(hashOf(page), "#/credential?q=gr");
  await page.goForward();
  await until(async () => (await loads(page)).length === 2, "the loader after Forward");
  assert.deepEqual(await loads(page), ["q=gr", "q=gr&page=2"]);
  assert.deepEqual(page.errors, []);
});

test("a bookmarked address opened without a session lands there after the login", async (t) => {
  const panel = await Panel.start(t);
  const page = await newPage(t, browser);
  await page.goto(`${panel.base}/#/mappings?q=grafana&state=down`);
  await page.locator("#view-login").waitFor({ state: "visible" });
  assert.ok(await page.locator("#view-app").isHidden());
  await logInOnScreen(page);
  await expectPanel(page, "mappings");
  assert.equal(hashOf(page), "#/mappings?q=grafana&state=down");
  assert.deepEqual(page.errors, []);
});

test("a session that ends in the middle of work shows the login and returns to the same route and input", async (t) => {
  const { page } = await setup(t, browser, { domain: true });
  await nav(page, "domains");
  await page.locator("#domain-list .item").first().waitFor();
  await page.fill("#domain-name", "example.org");

  // The session ends behind the console's back (another tab logs out, or it expires).
  // The answer is read: an API answer is never cached, so a body nobody reads never
  // finishes loading.
  await page.evaluate(() => fetch("/api/logout", { method: "POST", body: "{}" }).then((r) => r.text()));
  // A background refresh may meet the ended session first and show the login before the
  // click lands; the button's handler runs either way.
  await page.locator("#btn-sync-domains").dispatchEvent("click");
  await page.locator("#view-login").waitFor({ state: "visible" });
  assert.ok(await page.locator("#view-app").isHidden());
  assert.equal(await page.locator("#login-error").textContent(), "登录已失效，请重新登录后再继续。");
  await expectToast(page, "登录已失效，请重新登录后再继续。");
  assert.equal(await page.inputValue("#login-username"), "admin");
  assert.equal(hashOf(page), "#/domains");

  await logInOnScreen(page);
  await expectPanel(page, "domains");
  assert.equal(hashOf(page), "#/domains");
  assert.equal(await page.inputValue("#domain-name"), "example.org");
  assert.equal(await page.locator("#login-error").textContent(), "");

  // A failed login is no ended session: it stays on the login form with its own message.
  await page.click("#btn-logout");
  await page.locator("#view-login").waitFor({ state: "visible" });
  await page.fill("#login-username", "admin");
  await page.fill("#login-password", "wrong-password");
  await page.click('#login-form button[type="submit"]');
  await page.locator("#login-error").filter({ hasText: "用户名或密码错误" }).waitFor();
  assert.deepEqual(page.errors, []);
});

// Holds the page's requests to `path` until the returned function is called.
async function holdRequests(page, path) {
  let release;
  const gate = new Promise((resolve) => { release = resolve; });
  let seen = 0;
  await page.route((url) => url.pathname === path, async (route) => {
    seen++;
    await gate;
    await route.continue().catch(() => {});
  });
  return { release, seen: () => seen };
}

// Records whether the element ever shows `text` from now on.
async function watchText(page, selector, text) {
  await page.evaluate(([sel, wrong]) => {
    window.__wrong = window.__wrong || {};
    const node = document.querySelector(sel);
    const check = () => {
      const shown = node.tagName === "SELECT"
        ? Array.from(node.options).map((o) => o.textContent).join("\n") : node.textContent;
      if (shown.includes(wrong)) window.__wrong[sel] = shown;
    };
    check();
    new MutationObserver(check).observe(node, { childList: true, characterData: true, subtree: true });
  }, [selector, text]);
}

test("while a slow answer is pending the panel shows it is loading, never a wrong empty state", async (t) => {
  const { panel, page } = await setup(t, browser, { domain: true });
  const cases = [
    { name: "domains", path: "/api/domains", watch: [["#domain-list", "还没有绑定域名"]], done: "#domain-list .item" },
    {
      name: "mappings", path: "/api/domains",
      watch: [["#mapping-domain", "请先在「域名管理」添加"], ["#mapping-list", "请先在「域名管理」绑定或同步域名"]],
      done: "#mapping-domain option[data-name]",
    },
    {
      name: "remote", path: "/api/domains",
      watch: [["#remote-domain", "请先在「域名管理」添加"], ["#remote-status", "请先在「域名管理」绑定或同步域名"]],
      done: "#remote-domain option[data-name]",
    },
    { name: "cache", path: "/api/cache", watch: [["#cache-zone", "请先绑定域名"]], done: "#cache-zone option[data-name]" },
    { name: "overview", path: "/api/overview", watch: [], done: "#overview-stats .stat" },
  ];
  for (const c of cases) {
    await page.unrouteAll();
    await page.goto("about:blank");
    const held = await holdRequests(page, c.path);
    await page.goto(`${panel.base}/#/${c.name}`);
    await until(() => held.seen() > 0, `the request for ${c.path}`);
    await page.locator(`.panel[data-panel="${c.name}"].active.loading[aria-busy="true"]`).waitFor();
    assert.ok(await page.locator(`.panel[data-panel="${c.name}"] .page-head`).isVisible());
    for (const [selector, text] of c.watch) await watchText(page, selector, text);
    held.release();
    await page.locator(c.done).first().waitFor({ state: "attached" });
    await expectPanel(page, c.name);
    assert.deepEqual(await page.evaluate(() => window.__wrong || {}), {}, c.name);
  }
  await page.unrouteAll();
  assert.deepEqual(page.errors, []);
});

test("what the operator types while the panel is loading stays when the answer comes", async (t) => {
  const { page } = await setup(t, browser);
  const held = await holdRequests(page, "/api/credential");
  await page.click('.nav-item[data-nav="credential"]');
  await until(() => held.seen() > 0, "the request for the credential");
  await page.fill("#cred-token", "typed-before-the-answer");
  held.release();
  await page.locator('.panel[data-panel="credential"]:not([aria-busy])').waitFor();
  await page.locator("#cred-status").filter({ hasText: /\S/ }).waitFor();
  assert.equal(await page.inputValue("#cred-token"), "typed-before-the-answer");
  await page.unrouteAll();
  assert.deepEqual(page.errors, []);
});

test("the start-up asks for the session without waiting for the version and shows that it is loading", async (t) => {
  const panel = await Panel.start(t);
  const page = await newPage(t, browser);
  const health = await holdRequests(page, "/api/health");
  await page.goto(`${panel.base}/#/account`);
  await page.locator("#view-login").waitFor({ state: "visible" });
  assert.ok(health.seen() > 0);
  assert.equal(await page.locator("#login-version").textContent(), "版本 —");
  health.release();
  await page.locator("#login-version").filter({ hasText: "版本 v" + panel.version }).waitFor();

  // While the session answer is pending the page says it is loading instead of staying blank.
  await page.unrouteAll();
  const me = await holdRequests(page, "/api/me");
  await page.reload();
  await until(() => me.seen() > 0, "the session request");
  await page.locator("#view-boot").waitFor({ state: "visible" });
  assert.ok(await page.locator("#view-login").isHidden());
  me.release();
  await page.locator("#view-login").waitFor({ state: "visible" });
  assert.ok(await page.locator("#view-boot").isHidden());
  await page.unrouteAll();
  await logInOnScreen(page);
  await expectPanel(page, "account");
  assert.deepEqual(page.errors, []);
});
