// The account panel's API tokens and the audit log page: a token made in the console is
// shown once, works for a script (fetch from this test), is revoked behind the console's
// confirm dialog, and the audit page lists the changes with working filters.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { answerDialog, expectToast, launchBrowser, nav, setup, until } from "./harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

async function withToken(panel, token, method, path, body) {
  const res = await fetch(panel.base + path, {
    method,
    headers: { Authorization: "Bearer " + token, "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: res.status, data: await res.json() };
}

test("a token is made, shown once, used by a script and revoked in the account panel", async (t) => {
  const { panel, page } = await setup(t, browser);
  await nav(page, "account");
  const card = page.locator("#tokens-card");
  await card.getByText("还没有 API 令牌").waitFor();

  await page.fill("#token-name", "ci-deploy");
  await page.selectOption("#token-scope", "full");
  await page.selectOption("#token-expiry", "30");
  await page.click('#token-form button[type="submit"]');
  await expectToast(page, "令牌已创建");
  const secret = page.locator("#token-secret-value");
  await secret.waitFor({ state: "visible" });
  const token = (await secret.textContent()).trim();
  assert.match(token, /^qv_[A-Za-z0-9_-]{43}$/);
  const row = page.locator("#token-list tr", { hasText: "ci-deploy" });
  await row.getByText("从未使用").waitFor();
  await row.getByText("完全").waitFor();

  // A script holds it now; the console shows it no more once the panel is left.
  const read = await withToken(panel, token, "GET", "/api/mappings");
  assert.equal(read.status, 200);
  const write = await withToken(panel, token, "PUT", "/api/remote-panel", { enabled: false });
  assert.equal(write.status, 200, JSON.stringify(write.data));
  await nav(page, "overview");
  await nav(page, "account");
  await until(async () => !(await page.locator("#token-secret").isVisible()), "the secret to be hidden");
  assert.ok(!(await page.content()).includes(token), "the token is on the page after leaving it");
  await row.getByText("从未使用").waitFor({ state: "detached" });

  await row.getByRole("button", { name: "撤销令牌 ci-deploy" }).click();
  assert.match(await answerDialog(page, true), /^撤销令牌「ci-deploy」？/);
  await expectToast(page, "令牌已撤销");
  await card.getByText("还没有 API 令牌").waitFor();
  const refused = await withToken(panel, token, "GET", "/api/mappings");
  assert.equal(refused.status, 401);
  assert.equal(refused.data.error, "未登录");
});

test("the audit page lists the changes and filters them by object, actor and result", async (t) => {
  const { panel, page, api } = await setup(t, browser);
  const made = await api.post("/api/tokens", { name: "nightly", scope: "read" });
  assert.equal(made.status, 200);
  const refused = await withToken(panel, made.data.token, "POST", "/api/mappings", {});
  assert.equal(refused.status, 403);
  await api.post("/api/tokens", { name: "" });

  await nav(page, "audit");
  const rows = page.locator("#audit-list tbody tr");
  await until(async () => (await rows.count()) >= 4, "the audit rows");
  await page.locator("#audit-list tr", { hasText: "token:nightly" }).getByText("失败 403").waitFor();
  await page.locator("#audit-total").filter({ hasText: /^共 \d+ 条$/ }).waitFor();

  await page.selectOption("#audit-actor", "token:nightly");
  await until(async () => (await rows.count()) === 1, "one row of token:nightly");
  assert.match(page.url(), /#\/audit\?actor=token%3Anightly/);
  await page.selectOption("#audit-actor", "");
  await page.selectOption("#audit-kind", "tokens");
  await page.selectOption("#audit-outcome", "failed");
  await until(async () => (await rows.count()) === 1, "the one failed token change");
  await rows.first().getByText("POST /api/tokens").waitFor();
  await rows.first().getByText("失败 400").waitFor();

  // The selection is in the address: a reload shows the same rows.
  await page.reload();
  await page.locator('.panel[data-panel="audit"].active').waitFor();
  await until(async () => (await rows.count()) === 1, "the same row after a reload");
  assert.equal(await page.inputValue("#audit-kind"), "tokens");
  await page.click("#audit-reset");
  await until(async () => (await rows.count()) >= 4, "every row again");
});
