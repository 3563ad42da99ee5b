// The alerts panel's webhooks card: a webhook added with its preset's own field, the test
// button and its result (delivered to a receiver in this test, or refused with 500), an
// edit that keeps the stored URL, a refused URL, and deletion behind the confirm dialog.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { answerDialog, expectToast, formError, launchBrowser, nav, setup, until } from "./harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

// Keeps every post; "/fail" answers 500, anything else 200.
async function receiver(t) {
  const posts = [];
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (chunk) => { body += chunk; });
    req.on("end", () => {
      posts.push({ path: req.url, body });
      res.writeHead(req.url === "/fail" ? 500 : 200, { "Content-Type": "application/json" });
      res.end("{}");
    });
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  t.after(() => new Promise((done) => server.close(done)));
  return { posts, url: (path) => `http://127.0.0.1:${server.address().port}${path}` };
}

test("a webhook is added, tested, edited and deleted in the alerts panel", async (t) => {
  const { page } = await setup(t, browser);
  const hooks = await receiver(t);
  await nav(page, "alerts");
  const card = page.locator("#webhooks-card");
  await card.getByText("还没有 Webhook，可在下方添加。").waitFor();

  // Telegram needs its chat_id; the field shows with the preset.
  const chat = page.locator("#webhook-param-chat-id");
  assert.equal(await chat.isVisible(), false);
  await page.selectOption("#webhook-preset", "telegram");
  await chat.waitFor({ state: "visible" });
  await page.fill("#webhook-name", "tg");
  await page.fill("#webhook-url", hooks.url("/bot123456:SECRETSECRET/sendMessage"));
  await page.click('#webhook-form button[type="submit"]');
  await formError(page, "#webhook-form", "该类型需要填写 chat_id");
  await chat.fill("-1001234");
  await page.click('#webhook-form button[type="submit"]');
  await expectToast(page, "Webhook 已保存");
  const row = page.locator("#webhook-list tr", { hasText: "tg" });
  await row.getByText("Telegram").waitFor();
  await row.getByText("尚未发送").waitFor();
  assert.match(await row.locator(".webhook-url").textContent(), /^http:\/\/127\.0\.0\.1:\d+\/…sage$/);
  assert.ok(!(await page.content()).includes("SECRET"), "the URL's secret is on the page");

  // The test button sends now and shows the result.
  await row.getByRole("button", { name: "向 tg 发送测试告警" }).click();
  await expectToast(page, "测试告警已送达 tg");
  await row.getByText("成功").waitFor();
  // The panel's own alerts (the connector is not running here) may reach the receiver too;
  // the test alert is the one that names its webhook.
  const testPosts = (name) => hooks.posts.filter((p) => JSON.stringify(JSON.parse(p.body)).includes(`Webhook ${name} 已能收到`));
  assert.equal(testPosts("tg").length, 1);
  assert.equal(testPosts("tg")[0].path, "/bot123456:SECRETSECRET/sendMessage");
  const sent = JSON.parse(testPosts("tg")[0].body);
  assert.equal(sent.chat_id, "-1001234");

  // A receiver that answers 500: the test says so, in the toast and in the row.
  await page.selectOption("#webhook-preset", "slack");
  assert.equal(await chat.isVisible(), false);
  await page.fill("#webhook-name", "broken");
  await page.fill("#webhook-url", hooks.url("/fail"));
  await page.click('#webhook-form button[type="submit"]');
  await expectToast(page, "Webhook 已保存");
  const broken = page.locator("#webhook-list tr", { hasText: "broken" });
  await broken.getByRole("button", { name: "向 broken 发送测试告警" }).click();
  assert.equal(await expectToast(page, "测试告警未送达 broken：对方返回 HTTP 500"), true);
  await broken.getByText("失败").waitFor();
  await broken.getByText("对方返回 HTTP 500").waitFor();

  // A URL that is not http(s) to a host is refused with the server's words.
  await page.fill("#webhook-name", "bad");
  await page.fill("#webhook-url", "https://user:pass@example.com/hook");
  await page.click('#webhook-form button[type="submit"]');
  await formError(page, "#webhook-form", /Webhook 地址无效/);
  await page.fill("#webhook-url", "");
  await page.fill("#webhook-name", "");

  // Edited without a new URL: the stored one stays and still receives.
  await row.getByRole("button", { name: "编辑 tg" }).click();
  assert.equal(await page.inputValue("#webhook-name"), "tg");
  assert.equal(await page.inputValue("#webhook-url"), "");
  assert.equal(await chat.inputValue(), "-1001234");
  await page.fill("#webhook-name", "tg-ops");
  await page.click('#webhook-form button[type="submit"]');
  await expectToast(page, "Webhook 已保存");
  const renamed = page.locator("#webhook-list tr", { hasText: "tg-ops" });
  await renamed.getByRole("button", { name: "向 tg-ops 发送测试告警" }).click();
  await expectToast(page, "测试告警已送达 tg-ops");
  await until(async () => testPosts("tg-ops").length === 1, "the test post of the renamed webhook");
  assert.equal(testPosts("tg-ops")[0].path, "/bot123456:SECRETSECRET/sendMessage");

  await renamed.getByRole("button", { name: "删除 tg-ops" }).click();
  assert.match(await answerDialog(page, true), /^删除 Webhook「tg-ops」？/);
  await expectToast(page, "Webhook 已删除");
  await renamed.waitFor({ state: "detached" });
  await broken.waitFor();
});
