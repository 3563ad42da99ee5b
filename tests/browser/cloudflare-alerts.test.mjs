// Cloudflare's tunnel health notifications from the console: the alerts panel's card saves
// the policy with an address and a webhook at the fake Cloudflare, shows the webhook URL
// masked, keeps it when it comes back unchanged, removes both behind the confirm dialog,
// and turns a token without the Notifications permission into steps to follow.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { TOKEN, answerDialog, expectToast, formError, launchBrowser, nav, setup, until } from "./harness.mjs";

const HOOK = "https://hooks.example.net/services/T0001/B0001/abcdefghijklmnopWXYZ";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

async function openCard(page) {
  await nav(page, "alerts");
  const card = page.locator("#alerts-cloudflare #cfalerts-card");
  await card.locator("#cfalerts-form").waitFor();
  return card;
}

test("the notification policy is saved, changed and removed from the alerts panel", async (t) => {
  const { fake, page, map } = await setup(t, browser, { domain: true });
  await map("app.example.com", "127.0.0.1:3000");
  const card = await openCard(page);
  assert.equal(await card.locator('[data-slot="cfalerts-state"]').textContent(), "未设置");
  assert.equal(await card.locator('[data-act="cfalerts-remove"]').isDisabled(), true);

  // The server refuses plain HTTP in the operator's words, next to the form.
  await page.fill("#cfalerts-emails", "Ops@Example.com");
  await page.fill("#cfalerts-webhook", "http://hooks.example.net/x");
  await card.locator('[data-act="cfalerts-save"]').click();
  await formError(page, "#cfalerts-form", "webhook 地址无效: http://hooks.example.net/x");
  assert.equal((await fake.cmd("alertPolicies")).policies.length, 0);

  await page.fill("#cfalerts-webhook", HOOK);
  await page.fill("#cfalerts-secret", "s3cret-value");
  await card.locator('[data-act="cfalerts-save"]').click();
  await expectToast(page, "Cloudflare 通知已保存");
  await card.locator('[data-slot="cfalerts-state"]').filter({ hasText: "已开启" }).waitFor();
  const [policy] = (await fake.cmd("alertPolicies")).policies;
  assert.equal(policy.alert_type, "tunnel_health_event");
  assert.deepEqual(policy.mechanisms.email, [{ id: "ops@example.com" }]);
  const [hook] = (await fake.cmd("webhookDestinations")).webhooks;
  assert.equal(hook.url, HOOK);
  assert.equal(hook.secret, "s3cret-value");
  // Shown back masked, and the secret field is empty again.
  assert.equal(await page.inputValue("#cfalerts-webhook"), "https://hooks.example.net/…WXYZ");
  assert.equal(await page.inputValue("#cfalerts-secret"), "");
  assert.match(await card.locator('[data-slot="cfalerts-webhook"]').textContent(), /^https:\/\/hooks\.example\.net\/…WXYZ/);
  // The panel's default tunnel, made with the first mapping, by its name.
  assert.equal(policy.filters.tunnel_id.length, 1);
  assert.match(await card.locator('[data-slot="cfalerts-tunnels"]').textContent(), /^quorvane-/);

  // A change of the addresses keeps the webhook as it is; paused stays paused.
  await page.fill("#cfalerts-emails", "oncall@example.org\nops@example.com");
  await page.uncheck("#cfalerts-enabled");
  await card.locator('[data-act="cfalerts-save"]').click();
  await expectToast(page, "Cloudflare 通知已保存");
  await card.locator('[data-slot="cfalerts-state"]').filter({ hasText: "已暂停" }).waitFor();
  const [changed] = (await fake.cmd("alertPolicies")).policies;
  assert.equal(changed.id, policy.id);
  assert.equal(changed.enabled, false);
  assert.deepEqual(changed.mechanisms.email, [{ id: "oncall@example.org" }, { id: "ops@example.com" }]);
  assert.deepEqual(changed.mechanisms.webhooks, [{ id: hook.id }]);
  assert.equal((await fake.cmd("webhookDestinations")).webhooks.length, 1);

  // Removing asks first; cancelled, nothing goes.
  await card.locator('[data-act="cfalerts-remove"]').click();
  await answerDialog(page, false);
  assert.equal((await fake.cmd("alertPolicies")).policies.length, 1);
  await card.locator('[data-act="cfalerts-remove"]').click();
  assert.match(await answerDialog(page, true), /通知策略/);
  await expectToast(page, "Cloudflare 通知已移除");
  await until(async () => (await fake.cmd("alertPolicies")).policies.length === 0, "the policy deleted");
  assert.equal((await fake.cmd("webhookDestinations")).webhooks.length, 0);
  await card.locator('[data-slot="cfalerts-state"]').filter({ hasText: "未设置" }).waitFor();
  assert.equal(await page.inputValue("#cfalerts-webhook"), "");
});

test("a token without the Notifications permission gets the steps to add it", async (t) => {
  const { fake, page, map } = await setup(t, browser, { domain: true });
  await map("app.example.com", "127.0.0.1:3000");
  await fake.cmd("denyPermission", { token: TOKEN, permission: "Notifications Write" });
  const card = await openCard(page);
  await page.fill("#cfalerts-emails", "ops@example.com");
  await page.fill("#cfalerts-webhook", HOOK);
  await card.locator('[data-act="cfalerts-save"]').click();
  const guide = card.locator('[data-slot="cfalerts-permission"]');
  await guide.waitFor();
  assert.match(await guide.textContent(), /Notifications Write/);
  await formError(page, "#cfalerts-form", "Notifications Write");
  assert.equal((await fake.cmd("alertPolicies")).policies.length, 0);
  assert.equal((await fake.cmd("webhookDestinations")).webhooks.length, 0);
});
