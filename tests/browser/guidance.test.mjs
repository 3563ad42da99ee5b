// The console's guidance: every API failure shown as a Chinese sentence with the raw text
// behind "详情", the console's own dialogs (Esc, backdrop, focus), the unbind question
// naming the mappings, the domain field reducing a pasted URL and asking before a new
// zone, the cache panel showing each zone's own settings, and the second factor's
// enrolment.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import {
  ACCOUNT, Panel, TOKEN, answerDialog, expectToast, formError, launchBrowser, login, nav, newPage,
  setup, until,
} from "./harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

// What must never reach the screen: a URL, markup, or a run of English words (the
// panel's own terms such as "API Token" aside).
function assertReadable(text) {
  assert.doesNotMatch(text, /:\/\//, "no URL: " + text);
  assert.doesNotMatch(text, /[<>]/, "no markup: " + text);
  const rest = text.replace(/API Token|HTTP \d{3}/g, "");
  assert.doesNotMatch(rest, /[a-z]{2,}\s+[a-z]{2,}/i, "no English: " + text);
}

const html502 = "<html><head><title>502 Bad Gateway</title></head><body><h1>502 Bad Gateway</h1>" +
  "<p>cloudflare</p></body></html>";

// Each failure the domain refresh can meet, what the console says, and a piece of the raw
// answer that only "详情" shows.
const failures = [
  {
    what: "a 502 with an HTML page",
    reply: { status: 502, contentType: "text/html", body: html502 },
    says: /^Cloudflare 返回了错误页面（HTTP 502），面板暂时无法应答。请稍后重试/,
    raw: "502 Bad Gateway",
  },
  {
    what: "Cloudflare's error page passed on by the panel",
    reply: { status: 400, json: { error: "云端接口异常 (502): " + html502.slice(0, 200) + "…" } },
    says: /^Cloudflare 返回了错误页面（HTTP 502），而不是正常的接口应答.*请稍后重试。$/,
    raw: "<h1>502 Bad Gateway</h1>",
  },
  {
    what: "English text of Cloudflare refusing the token's rights",
    reply: { status: 400, json: { error: "刷新状态失败: 云端错误: Authentication error" } },
    says: /^刷新状态失败：Cloudflare 拒绝了请求：API Token 缺少所需的权限。.*区域读取、DNS 编辑、区域设置编辑、缓存清除，以及账户下的隧道编辑/,
    raw: "Authentication error",
  },
  {
    what: "a refused token",
    reply: { status: 400, json: { error: "云端错误: Invalid API Token" } },
    says: /^Cloudflare 不接受这个 API Token.*授予区域读取、DNS 编辑.*「凭证管理」保存。$/,
    raw: "Invalid API Token",
  },
  {
    what: "Cloudflare unreachable, with the request's URL",
    reply: {
      status: 400,
      json: { error: "解析隧道失败: POST http://127.0.0.1:9/client/v4/accounts/6f1c/cfd_tunnel: Empty reply from server" },
    },
    says: /^解析隧道失败：无法连接 Cloudflare：.*请检查这台服务器的网络和代理设置后重试。$/,
    raw: "/client/v4/accounts/6f1c/cfd_tunnel",
  },
  {
    what: "a message of the panel naming the address it called",
    reply: {
      status: 400,
      json: { error: "同步隧道配置失败: PUT http://127.0.0.1:9/client/v4/accounts/6f1c/cfd_tunnel/t1/configurations: 应答过大（超过 8 MiB 上限）" },
    },
    says: /^同步隧道配置失败：应答过大（超过 8 MiB 上限）$/,
    raw: "/client/v4/accounts/6f1c/cfd_tunnel/t1/configurations",
  },
  {
    what: "no answer from the panel at all",
    reply: { abort: true },
    says: /^无法连接到面板：浏览器没有收到面板的应答。/,
    raw: "POST /api/domains/",
  },
  {
    what: "a throttle with Retry-After",
    reply: { status: 429, json: { error: "服务繁忙，请稍后再试" }, headers: { "Retry-After": "90" } },
    says: /^服务繁忙：请等待 90 秒后再试。$/,
    raw: "→ 429",
  },
  {
    what: "a conflict with the server's tag in front",
    reply: { status: 409, json: { error: "duplicate: 主机名 a.example.com 已存在" } },
    says: /^主机名 a\.example\.com 已存在。请刷新后再试。$/,
    raw: "duplicate: 主机名",
  },
  {
    what: "a store failure in English",
    reply: { status: 500, json: { error: "database disk image is malformed" } },
    says: /^面板内部出错，原因见详情。/,
    raw: "database disk image is malformed",
  },
];

test("every API failure is shown as guidance, with the raw answer only behind 详情", async (t) => {
  const { page, domainId } = await setup(t, browser, { domain: true });
  await nav(page, "domains");
  const refresh = page.locator(`#domain-list .item[data-id="${domainId}"] button[data-act="refresh"]`);
  await refresh.waitFor();
  const box = page.locator("#toast-box");
  for (const failure of failures) {
    await page.route(`**/api/domains/${domainId}/refresh`, (route) => {
      const r = failure.reply;
      if (r.abort) return route.abort("failed");
      return route.fulfill({
        status: r.status,
        headers: r.headers || {},
        contentType: r.json ? "application/json" : r.contentType,
        body: r.json ? JSON.stringify(r.json) : r.body,
      });
    });
    await refresh.click();
    await box.locator("#toast.err").filter({ hasText: failure.says }).waitFor();
    const shown = await box.innerText();
    assert.match(shown, /详情/, failure.what);
    assertReadable(shown.replace(/详情|×/g, ""));
    assert.ok(!shown.includes(failure.raw), `${failure.what}: the raw text is folded away`);
    await box.locator("summary").click();
    await until(async () => (await box.locator(".error-raw").innerText()).includes(failure.raw), `${failure.what}: 详情`);
    await page.unroute(`**/api/domains/${domainId}/refresh`);
    // An error stays until it is closed.
    await box.locator("#toast-close").click();
    await box.waitFor({ state: "hidden" });
  }

  // A success still fades by itself; an error outlives that time.
  await refresh.click();
  await expectToast(page, "状态：已生效");
  await box.waitFor({ state: "hidden" });
  await page.route(`**/api/domains/${domainId}/refresh`, (route) => route.abort("failed"));
  await refresh.click();
  await box.locator("#toast.err").waitFor();
  await page.waitForTimeout(4000);
  assert.ok(await box.isVisible(), "the error toast is still shown");
  assert.deepEqual(page.errors, []);
  // The made-up answers above are not the panel's: the API document does not judge them.
  await Promise.allSettled(page.apiChecks);
  const made = page.apiMismatches.filter((m) => m.includes(`/api/domains/${domainId}/refresh`));
  for (const m of made) page.apiMismatches.splice(page.apiMismatches.indexOf(m), 1);
});

test("a refused token is explained next to the credential form with the permissions it needs", async (t) => {
  const { page } = await setup(t, browser);
  await nav(page, "credential");
  await page.fill("#cred-token", "not-a-token");
  await page.click('#cred-form button[type="submit"]');
  const said = await formError(page, "#cred-form", /^Token 校验失败：Cloudflare 不接受这个 API Token/);
  assert.match(said, /授予区域读取、DNS 编辑、区域设置编辑、缓存清除，以及账户下的隧道编辑权限/);
  assertReadable(await page.locator("#cred-form .form-error").innerText());
  await page.locator("#cred-form .form-error summary").click();
  assert.match(await page.locator("#cred-form .error-raw").innerText(), /Invalid API Token/);
  // Typing again takes the guidance away.
  await page.fill("#cred-token", TOKEN);
  await page.locator("#cred-form .form-error").waitFor({ state: "detached" });
});

// The dialog is open, modal, and holds the focus.
async function focusInDialog(page) {
  return page.evaluate(() => !!document.activeElement && !!document.activeElement.closest("dialog[open]"));
}

test("the console's dialogs take the focus, cancel on Esc and on the backdrop, and give it back", async (t) => {
  const { page, fake } = await setup(t, browser, { domain: true });
  await nav(page, "cache");
  await page.locator('#cache-zone option[value]').filter({ hasText: "example.com" }).waitFor({ state: "attached" });
  const purge = page.locator("#btn-purge-all");
  const dialog = page.locator("dialog.dialog[open]");
  const refocused = () => page.evaluate(() => document.activeElement && document.activeElement.id === "btn-purge-all");

  // Esc cancels.
  await purge.focus();
  await page.keyboard.press("Enter");
  await dialog.waitFor();
  assert.match(await dialog.locator(".dialog-text").textContent(), /^清理 example\.com 的全部云端缓存？/);
  assert.ok(await focusInDialog(page), "the focus moved into the dialog");
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "取消", "a dangerous action starts on cancel");
  for (let i = 0; i < 4; i++) {
    await page.keyboard.press("Tab");
    assert.ok(await focusInDialog(page), "Tab stays inside the dialog");
  }
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  await until(refocused, "the focus back on the button");

  // A click on the backdrop cancels.
  await purge.click();
  await dialog.waitFor();
  await page.mouse.click(5, 5);
  await dialog.waitFor({ state: "detached" });
  await until(refocused, "the focus back on the button");
  assert.deepEqual((await fake.cmd("purges", { zone_id: fake.zoneId })).purges, []);

  // Confirming runs the action.
  await purge.click();
  await answerDialog(page, true);
  await expectToast(page, "已提交整站缓存清理");
  assert.deepEqual((await fake.cmd("purges", { zone_id: fake.zoneId })).purges, [{ purge_everything: true }]);
  assert.equal(page.unexpectedDialog, undefined);
  assert.deepEqual(page.dialogLog, [], "no browser dialog was used");
});

test("unbinding a domain names it and the number of its mappings", async (t) => {
  const { page, api, map, domainId } = await setup(t, browser, { domain: true });
  for (const host of ["a.example.com", "b.example.com", "c.example.com"]) await map(host, "http://127.0.0.1:8080");
  await nav(page, "domains");
  const unbind = page.locator(`#domain-list .item[data-id="${domainId}"] button[data-act="unbind"]`);
  await unbind.click();
  assert.equal(await answerDialog(page, false), "解除绑定 example.com？该域名下 3 条映射将失效。面板不会删除云端站点。");
  await until(() => page.evaluate(() => document.activeElement && document.activeElement.dataset.act === "unbind"),
    "the focus back on the unbind button");
  assert.equal((await api.get("/api/domains")).data.length, 1);
  await unbind.click();
  await answerDialog(page, true);
  await expectToast(page, "已解除");
  assert.equal((await api.get("/api/domains")).data.length, 0);
});

test("the domain field reduces a pasted URL and asks before creating a zone", async (t) => {
  const { page, api, fake } = await setup(t, browser);
  assert.equal((await api.put("/api/credential", { api_token: TOKEN })).status, 200);
  await nav(page, "domains");
  const note = page.locator("#domain-name-note");

  // A URL of a zone the account has: reduced as typed, bound without a question.
  await page.fill("#domain-name", "https://www.example.com/path?q=1");
  await note.filter({ hasText: "将绑定 example.com：云端账户中已有该站点，将直接绑定" }).waitFor();
  await page.click('#domain-form button[type="submit"]');
  await page.locator("#domain-list .item").filter({ hasText: "example.com" }).waitFor();
  assert.deepEqual((await api.get("/api/domains")).data.map((d) => d.name), ["example.com"]);

  // A name that is no domain is refused as typed.
  await page.fill("#domain-name", "com");
  await note.filter({ hasText: /公共后缀/ }).waitFor();

  // A subdomain of a zone the account lacks: asked first; no means nothing is created.
  await page.fill("#domain-name", "shop.new-site.org");
  await note.filter({ hasText: "将绑定 new-site.org：云端账户中还没有该站点，绑定时会新建" }).waitFor();
  await page.click('#domain-form button[type="submit"]');
  assert.match(await answerDialog(page, false), /^云端账户中还没有 new-site\.org。绑定会在 Cloudflare 账户中新建该站点/);
  assert.equal((await fake.cmd("zones")).zones.filter((z) => z.name === "new-site.org").length, 0);
  assert.equal((await api.get("/api/domains")).data.length, 1);
  await page.click('#domain-form button[type="submit"]');
  await answerDialog(page, true);
  await page.locator("#domain-list .item").filter({ hasText: "new-site.org" }).waitFor();
  const zones = (await fake.cmd("zones")).zones.filter((z) => z.name === "new-site.org");
  assert.equal(zones.length, 1);
  assert.equal(zones[0].account_id || ACCOUNT, ACCOUNT);
});

test("the cache panel shows the selected zone's own settings and refuses another site's URL", async (t) => {
  const { page, api, fake } = await setup(t, browser, { domain: true });
  const otherZone = (await fake.cmd("addZone", { name: "example.org", account_id: ACCOUNT })).id;
  assert.equal((await api.post("/api/domains", { name: "example.org" })).status, 200);
  const saved = await api.put("/api/cache", {
    zone_id: fake.zoneId, domain_name: "example.com", mode: "long", edge_ttl_hours: 0, dev_mode: true,
  });
  assert.equal(saved.status, 200, JSON.stringify(saved.data));

  await nav(page, "cache");
  await page.selectOption("#cache-zone", fake.zoneId);
  await until(async () => (await page.inputValue("#cache-mode")) === "long", "example.com's mode");
  assert.equal(await page.isChecked('#cache-form input[name="dev_mode"]'), true);
  assert.equal(await page.locator("#cache-zone-note").textContent(), "显示的是 example.com 已保存的策略。");

  // The other zone has none saved: the defaults, said so, never example.com's.
  await page.selectOption("#cache-zone", otherZone);
  assert.equal(await page.inputValue("#cache-mode"), "standard");
  assert.equal(await page.isChecked('#cache-form input[name="dev_mode"]'), false);
  assert.match(await page.locator("#cache-zone-note").textContent(), /^example\.org 还没有保存过缓存策略/);
  await page.selectOption("#cache-mode", "short");
  await page.click('#cache-form button[type="submit"]');
  await expectToast(page, "缓存策略已保存");
  const stored = (await api.get("/api/cache")).data.settings;
  assert.equal(stored.find((s) => s.zone_id === otherZone).mode, "short");
  assert.equal(stored.find((s) => s.zone_id === fake.zoneId).mode, "long");
  await page.selectOption("#cache-zone", fake.zoneId);
  assert.equal(await page.inputValue("#cache-mode"), "long");

  // A URL of another site is refused before anything is sent.
  await page.fill("#cache-url", "https://other.net/app.css");
  await page.click('#cache-purge-url button[type="submit"]');
  await formError(page, "#cache-purge-url", /^other\.net 不属于所选域名 example\.com：/);
  assert.deepEqual((await fake.cmd("purges", { zone_id: fake.zoneId })).purges, []);
  await page.fill("#cache-url", "https://cdn.example.com/app.css");
  await page.click('#cache-purge-url button[type="submit"]');
  await expectToast(page, "已按 URL 清理");
  assert.deepEqual((await fake.cmd("purges", { zone_id: fake.zoneId })).purges, [{ files: ["https://cdn.example.com/app.css"] }]);
});

test("enrolment offers 确认启用 beside the QR code and asks before making a new secret", async (t) => {
  const panel = await Panel.start(t);
  const page = await newPage(t, browser);
  await login(page, panel);
  await nav(page, "account");
  await page.click("#btn-totp-enroll");
  const form = page.locator("#totp-confirm-form");
  await form.waitFor({ state: "visible" });
  assert.ok(await page.locator("#totp-start").isHidden());
  const actions = form.locator(".totp-enrol .actions button");
  assert.deepEqual(await actions.allTextContents(), ["确认启用", "重新生成"]);
  assert.match(await actions.nth(0).getAttribute("class"), /\bprimary\b/);
  assert.doesNotMatch(await actions.nth(1).getAttribute("class"), /\bprimary\b/);
  const first = await page.locator("#totp-secret").textContent();

  await page.click("#btn-totp-regenerate");
  assert.match(await answerDialog(page, false), /^重新生成两步验证的密钥？已扫描的旧二维码将作废/);
  assert.equal(await page.locator("#totp-secret").textContent(), first);
  await page.click("#btn-totp-regenerate");
  await answerDialog(page, true);
  await until(async () => (await page.locator("#totp-secret").textContent()) !== first, "a new secret");
  assert.ok(await form.isVisible());
  assert.deepEqual(page.errors, []);
});
