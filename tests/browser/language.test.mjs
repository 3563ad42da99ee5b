// The console's languages: the first choice taken from the browser's language (Chinese
// when the console does not speak it), the switches on the login card, in the sidebar and
// in the account panel, the choice kept across a reload, <html lang> following it, the
// main job done in English with no Chinese left on the screen, and the server's Chinese
// messages shown in English.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import {
  ACCOUNT, FakeCloudflare, Panel, TOKEN, answerDialog, expectToast, launchBrowser, login, nav,
  newPage, seedPublishing, until,
} from "./harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

// A panel with a fake Cloudflare account behind it, and a page whose browser speaks `locale`.
async function world(t, locale) {
  const fake = await FakeCloudflare.start(t);
  await fake.seedAccount();
  const panel = await Panel.start(t, { fake });
  const page = await newPage(t, browser, { locale });
  return { fake, panel, page };
}

async function pageLanguage(page) {
  return page.evaluate(() => document.documentElement.lang);
}

// Han characters, CJK punctuation and full-width forms.
const CJK = /[\u3400-\u9fff\u3000-\u303f\uff00-\uffef]/;

// The lines of the page's visible text that hold a CJK character. The language switches
// name each language in its own words ("简体中文"), so their options are no failure; nor
// is the text of the elements matched by `pending` (parts that another change converts).
async function chineseLeft(page, pending = []) {
  return page.evaluate(({ source, pending }) => {
    const cjk = new RegExp(source);
    const allowed = new Set();
    for (const option of document.querySelectorAll(".lang-select option")) allowed.add(option.textContent.trim());
    for (const selector of pending) {
      for (const node of document.querySelectorAll(selector)) {
        for (const line of node.innerText.split("\n")) allowed.add(line.trim());
      }
    }
    return document.body.innerText.split("\n").map((line) => line.trim())
      .filter((line) => cjk.test(line) && !allowed.has(line));
  }, { source: CJK.source, pending });
}

async function assertNoChinese(page, where, pending = []) {
  const left = await chineseLeft(page, pending);
  assert.deepEqual(left, [], `${where}: Chinese text left on the screen: ${JSON.stringify(left)}`);
}

test("the first language follows the browser, Chinese when the console does not speak it", async (t) => {
  const fake = await FakeCloudflare.start(t);
  await fake.seedAccount();
  const panel = await Panel.start(t, { fake });
  const cases = [
    { locale: "en-US", lang: "en", login: "Log in", nav: "Domains" },
    { locale: "fr-FR", lang: "zh-CN", login: "登录", nav: "域名管理" },
    { locale: "zh-CN", lang: "zh-CN", login: "登录", nav: "域名管理" },
  ];
  for (const c of cases) {
    const page = await newPage(t, browser, { locale: c.locale });
    await page.goto(panel.base + "/");
    await page.locator("#view-login").waitFor({ state: "visible" });
    assert.equal(await pageLanguage(page), c.lang, c.locale);
    assert.equal((await page.textContent('#login-form button[type="submit"]')).trim(), c.login, c.locale);
    assert.equal(await page.inputValue("#login-language"), c.lang, c.locale);
    await login(page, panel);
    assert.equal(await page.locator('.nav-item[data-nav="domains"]').innerText(), c.nav, c.locale);
    assert.deepEqual(page.errors, [], c.locale);
  }
});

test("the sidebar switch changes the page at once, <html lang> follows and a reload keeps the choice", async (t) => {
  const { panel, page } = await world(t, "zh-CN");
  await login(page, panel);
  await nav(page, "credential");
  // A text drawn by the panel's code, not by the markup.
  await page.locator("#cred-status").filter({ hasText: "尚未配置" }).waitFor();
  assert.equal(await pageLanguage(page), "zh-CN");

  await page.selectOption("#side-language", "en");
  await page.locator("#cred-status").filter({ hasText: /^Not set up yet$/ }).waitFor();
  assert.equal(await pageLanguage(page), "en");
  assert.equal(await page.locator(".panel.active h1").innerText(), "Credentials");
  assert.equal(await page.locator('.nav-item[data-nav="account"]').innerText(), "Account");
  assert.equal(await page.getAttribute("#cred-token", "placeholder"), "Paste the API Token");
  assert.match(await page.textContent("#app-version"), /^Version /);
  // Every switch shows the choice.
  assert.equal(await page.inputValue("#account-language"), "en");
  assert.equal(await page.inputValue("#login-language"), "en");

  await page.reload();
  await page.locator('.panel[data-panel="credential"].active').waitFor();
  await page.locator("#cred-status").filter({ hasText: /^Not set up yet$/ }).waitFor();
  assert.equal(await pageLanguage(page), "en");
  assert.equal(await page.inputValue("#side-language"), "en");

  // The account panel's switch goes back to Chinese, the panel's own texts with it.
  await nav(page, "account");
  await page.locator("#totp-state").filter({ hasText: /^Off$/ }).waitFor();
  await page.selectOption("#account-language", "zh-CN");
  await page.locator("#totp-state").filter({ hasText: /^未启用$/ }).waitFor();
  assert.equal(await pageLanguage(page), "zh-CN");
  assert.equal(await page.locator(".panel.active h1").innerText(), "账户设置");
  assert.equal(await page.evaluate(() => localStorage.getItem("quorvane.lang")), "zh-CN");
  assert.deepEqual(page.errors, []);
});

test("the login card has its own switch", async (t) => {
  const { panel, page } = await world(t, "zh-CN");
  await page.goto(panel.base + "/");
  await page.locator("#view-login").waitFor({ state: "visible" });
  await page.selectOption("#login-language", "en");
  await page.locator('#login-form button[type="submit"]').filter({ hasText: /^Log in$/ }).waitFor();
  assert.equal(await page.getAttribute("#login-totp", "placeholder"), "6 digits from your authenticator, or a recovery code");
  assert.equal(await pageLanguage(page), "en");
  await assertNoChinese(page, "the login screen");
  await login(page, panel);
  assert.equal(await page.inputValue("#side-language"), "en");
  assert.deepEqual(page.errors, []);
});

// Parts whose Chinese is not yet a failure (none: every panel comes from the catalogues).
const PENDING = [];

test("in English, the main job leaves no Chinese on the screen", async (t) => {
  const { fake, panel, page } = await world(t, "en-US");
  await page.goto(panel.base + "/");
  await page.locator("#view-login").waitFor({ state: "visible" });
  await assertNoChinese(page, "login");
  await login(page, panel);
  await assertNoChinese(page, "overview", PENDING);
  assert.ok(await page.locator("#banner-password").isVisible(), "the default password banner");

  // The token.
  await nav(page, "credential");
  await assertNoChinese(page, "credentials");
  await page.fill("#cred-token", TOKEN);
  await page.click('#cred-form button[type="submit"]');
  await expectToast(page, "Token saved. Syncing from Cloudflare…");
  await expectToast(page, /^Sync done\. Domains: 1, mappings: 0, tunnels: \d+$/);
  await page.locator("#cred-status").filter({ hasText: /^Saved · checked / }).waitFor();
  await assertNoChinese(page, "credentials, saved");

  // A domain: the lookup note, the bind and the DNS detail with the server's hint. The
  // sync has bound example.com already; example.org is new to the account.
  await fake.cmd("addZone", { name: "example.org", account_id: ACCOUNT });
  await nav(page, "domains");
  await page.locator("#domain-list .item").filter({ hasText: "example.com" }).waitFor();
  await page.fill("#domain-name", "https://www.example.org/path");
  await page.locator("#domain-name-note")
    .filter({ hasText: "Will bind example.org: the site is in your Cloudflare account and will be bound as it is" })
    .waitFor();
  await page.click('#domain-form button[type="submit"]');
  await expectToast(page, "The domain is active in Cloudflare; you can add mappings now.");
  await page.locator("#domain-detail:not(.hidden) tbody").waitFor();
  await page.locator("#domain-list .item").filter({ hasText: "example.org" }).waitFor();
  await assertNoChinese(page, "domains, bound");

  // A mapping, through the form.
  await nav(page, "mappings");
  await page.fill("#mapping-subdomain", "app");
  await page.selectOption("#mapping-domain", { label: "example.com" });
  await page.fill("#mapping-service", "http://127.0.0.1:3000");
  await page.click("#mapping-submit-btn");
  await page.locator("#mapping-list .item").filter({ hasText: "app.example.com" }).waitFor();
  await until(async () => (await fake.record("app.example.com")) !== null, "the CNAME");
  await assertNoChinese(page, "mappings, the list", PENDING);

  // Every panel.
  for (const name of ["overview", "credential", "domains", "mappings", "remote", "cache", "tunnel", "account"]) {
    await nav(page, name);
    await until(async () => !(await page.locator(`.panel[data-panel="${name}"]`).getAttribute("aria-busy")),
      `the ${name} panel to load`);
    await assertNoChinese(page, "the " + name + " panel", PENDING);
  }
  // The connector panel tells the cloud's state in the server's words, in English.
  await nav(page, "tunnel");
  await page.locator("#tunnel-info .state-cell").first().waitFor();
  await assertNoChinese(page, "tunnel status", PENDING);

  // A confirmation dialog, in English.
  await nav(page, "domains");
  const item = page.locator("#domain-list .item").filter({ has: page.locator("[data-slot=\"name\"]", { hasText: /^example\.com$/ }) });
  await item.locator('button[data-act="unbind"]').click();
  await page.locator("dialog.dialog[open] .dialog-actions").filter({ hasText: /^CancelUnbind$/ }).waitFor();
  const question = await answerDialog(page, true);
  assert.match(question, /^Unbind example\.com\? Its 1 mapping will stop working\. The site stays in Cloudflare\.$/);
  await expectToast(page, "Domain unbound");
  assert.deepEqual(page.errors, []);
  assert.equal(page.unexpectedDialog, undefined);
});

test("in English, the server's messages are shown in English", async (t) => {
  const { panel, page } = await world(t, "en-US");
  await page.goto(panel.base + "/");
  await page.locator("#view-login").waitFor({ state: "visible" });

  // A refused login: the server's text, matched against its template.
  await page.fill("#login-username", "admin");
  await page.fill("#login-password", "not-the-password");
  await page.click('#login-form button[type="submit"]');
  await page.locator("#login-error").filter({ hasText: /^Wrong user name or password$/ }).waitFor();

  await login(page, panel);
  // A template with two values, filled in the same order.
  await nav(page, "domains");
  await page.fill("#domain-name", "co.uk");
  await page.locator("#domain-name-note")
    .filter({ hasText: /^co\.uk is a public suffix and cannot be bound: enter a registered domain under it, such as example\.co\.uk$/ })
    .waitFor();

  // A wrong current password, shown next to its form.
  await nav(page, "account");
  await page.fill("#account-current", "wrong-password");
  await page.fill("#account-new", "another-password");
  await page.click('#account-form button[type="submit"]');
  await page.locator("#account-form .form-error-text").filter({ hasText: /^The current password is wrong/ }).waitFor();
  await assertNoChinese(page, "account, refused");
  assert.deepEqual(page.errors, []);
});

// Failures of the domain refresh as the server words them, and the English guidance.
const failures = [
  {
    reply: { status: 400, json: { error: "云端错误: Invalid API Token" } },
    says: /^Cloudflare does not accept this API Token \(it is invalid, expired or deleted\)\. .* save it under Credentials\.$/,
  },
  {
    reply: { status: 400, json: { error: "刷新状态失败: 云端错误: Authentication error" } },
    says: /^刷新状态失败: Cloudflare refused the request: the API Token lacks a permission it needs\./,
    unknownAction: true,
  },
  {
    reply: { status: 400, json: { error: "同步隧道配置失败: PUT http://127.0.0.1:9/client/v4/accounts/6f1c/cfd_tunnel/t1/configurations: 应答过大（超过 8 MiB 上限）" } },
    says: /^Could not sync the tunnel configuration: Answer too large \(over the 8 MiB limit\)$/,
  },
  {
    reply: { status: 429, json: { error: "服务繁忙，请稍后再试" }, headers: { "Retry-After": "90" } },
    says: /^The server is busy: wait 90 seconds and try again\.$/,
  },
  {
    reply: { status: 409, json: { error: "duplicate: 主机名 a.example.com 已存在" } },
    says: /^The hostname a\.example\.com already exists\. Refresh and try again\.$/,
  },
  {
    reply: { status: 500, json: { error: "database disk image is malformed" } },
    says: /^The panel ran into an internal error \(see Details\)\./,
  },
];

test("in English, the guidance for a failure is English, with the server's words behind Details", async (t) => {
  const { panel, page } = await world(t, "en-US");
  const domainId = await seedPublishing(await panel.client());
  await login(page, panel);
  await nav(page, "domains");
  const refresh = page.locator(`#domain-list .item[data-id="${domainId}"] button[data-act="refresh"]`);
  await refresh.waitFor();
  const box = page.locator("#toast-box");
  for (const failure of failures) {
    await page.route(`**/api/domains/${domainId}/refresh`, (route) => route.fulfill({
      status: failure.reply.status,
      headers: failure.reply.headers || {},
      contentType: "application/json",
      body: JSON.stringify(failure.reply.json),
    }));
    await refresh.click();
    await box.locator("#toast.err").filter({ hasText: failure.says }).waitFor();
    assert.equal(await box.locator("summary").innerText(), "Details");
    // An action the server does not word (made up here) stays as it came.
    if (!failure.unknownAction) await assertNoChinese(page, String(failure.says));
    await page.unroute(`**/api/domains/${domainId}/refresh`);
    await box.locator("#toast-close").click();
    await box.waitFor({ state: "hidden" });
  }
  await refresh.click();
  await expectToast(page, "Status: Active");
  assert.deepEqual(page.errors, []);
  // The made-up answers above are not the panel's: the API document does not judge them.
  await Promise.allSettled(page.apiChecks);
  const made = page.apiMismatches.filter((m) => m.includes(`/api/domains/${domainId}/refresh`));
  for (const m of made) page.apiMismatches.splice(page.apiMismatches.indexOf(m), 1);
});
