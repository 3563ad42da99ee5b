// The login in front of a hostname from the console: the drawer's section turns it on,
// changes and turns it off at the fake Cloudflare, the list marks protected rows with a
// lock, and a token without the Access permission gets the permission named.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { TOKEN, expectToast, formError, launchBrowser, nav, setup, until } from "./harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

test("a mapping is put behind a login from its drawer and the list shows the lock", async (t) => {
  const { fake, page, map } = await setup(t, browser, { domain: true });
  await map("app.example.com", "127.0.0.1:3000");
  await map("open.example.com", "127.0.0.1:3001");
  await nav(page, "mappings");
  const item = page.locator("#mapping-list .item").filter({ hasText: "app.example.com" });
  await item.waitFor();
  assert.equal(await page.locator("#mapping-list .protected-lock").count(), 0);

  await item.locator('button[data-act="edit"]').click();
  const section = page.locator("#mapping-protection");
  await section.locator("form").waitFor();
  assert.equal(await section.locator("h3").textContent(), "登录保护 未开启");
  assert.equal(await page.inputValue("#protection-session"), "24h");
  assert.equal(await section.locator('[data-act="protection-off"]').isDisabled(), true);

  // A bad address is refused by the server in the operator's words, next to the form.
  await page.fill("#protection-emails", "alice");
  await section.locator('[data-act="protection-save"]').click();
  await formError(page, "#mapping-protection form", "邮箱地址无效: alice");
  assert.equal((await fake.cmd("accessApps")).apps.length, 0);

  await page.fill("#protection-emails", "Alice@example.com\nbob@example.com");
  await page.fill("#protection-domains", "team.example.org");
  await page.selectOption("#protection-session", "6h");
  await section.locator('[data-act="protection-save"]').click();
  await expectToast(page, "登录保护已保存");
  await section.locator("h3").filter({ hasText: "已开启" }).waitFor();
  const [app] = (await fake.cmd("accessApps")).apps;
  assert.equal(app.domain, "app.example.com");
  assert.equal(app.session_duration, "6h");
  const [policy] = (await fake.cmd("accessPolicies")).policies;
  assert.deepEqual(policy.include, [
    { email: { email: "alice@example.com" } }, { email: { email: "bob@example.com" } },
    { email_domain: { domain: "team.example.org" } },
  ]);
  assert.equal(await page.inputValue("#protection-emails"), "alice@example.com\nbob@example.com");

  // The list reloads with the lock on the protected row only.
  await item.locator(".protected-lock").waitFor();
  assert.equal(await page.locator("#mapping-list .protected-lock").count(), 1);
  assert.equal(await item.locator(".protected-lock").getAttribute("title"),
    "访问该主机名需先通过邮箱一次性 PIN 登录（Cloudflare Access）");

  await section.locator('[data-act="protection-off"]').click();
  await expectToast(page, "登录保护已关闭");
  await until(async () => (await fake.cmd("accessApps")).apps.length === 0, "the application deleted");
  assert.equal((await fake.cmd("accessPolicies")).policies.length, 0);
  await page.locator("#mapping-list .protected-lock").waitFor({ state: "detached" });
});

test("a token without the Access permission is told which permission to add", async (t) => {
  const { fake, page, map } = await setup(t, browser, { domain: true });
  await map("app.example.com", "127.0.0.1:3000");
  await fake.cmd("denyPermission", { token: TOKEN, permission: "Access: Apps and Policies Write" });
  await nav(page, "mappings");
  const item = page.locator("#mapping-list .item").filter({ hasText: "app.example.com" });
  await item.locator('button[data-act="edit"]').click();
  await page.locator("#mapping-protection form").waitFor();
  await page.fill("#protection-emails", "alice@example.com");
  await page.locator('#mapping-protection [data-act="protection-save"]').click();
  const text = await formError(page, "#mapping-protection form", /Access: Apps and Policies Write/);
  assert.match(text, /API Token 缺少 Cloudflare Access 权限/);
  assert.equal((await fake.cmd("accessApps")).apps.length, 0);
  assert.equal((await fake.cmd("accessPolicies")).policies.length, 0);
  assert.equal(await page.locator("#mapping-list .protected-lock").count(), 0);
});
