// The account panel's export and import card: a connector's config.yml chosen in the file
// picker is previewed as a table (nothing changes), then applied by the confirm button and
// published; the export downloads the configuration document without the token, and with
// it only after the password is typed again.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import {
  ADMIN_PASSWORD, TOKEN, expectToast, formError, launchBrowser, nav, setup, until,
} from "./harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const CONFIG_YML = `tunnel: my-tunnel
credentials-file: /etc/cloudflared/creds.json
ingress:
  - hostname: grafana.example.com
    service: http://127.0.0.1:3000
    originRequest:
      noTLSVerify: true
  - hostname: web.example.com
    service: http://127.0.0.1:8080
  - hostname: app.other.org
    service: http://127.0.0.1:9000
  - service: http_status:404
`;

test("a config.yml is previewed as a table, then imported and published on confirmation", async (t) => {
  const { fake, page, map } = await setup(t, browser, { domain: true });
  await map("web.example.com", "127.0.0.1:7000");
  await nav(page, "account");
  const card = page.locator("#portable-card");
  await card.getByRole("heading", { name: "导入与导出" }).waitFor();

  await page.setInputFiles("#import-file", {
    name: "config.yml", mimeType: "text/yaml", buffer: Buffer.from(CONFIG_YML),
  });
  await card.getByRole("button", { name: "预览导入" }).click();
  await card.getByText("预览（尚未改动任何内容）：新建 1，修改 1，不变 0，拒绝 1").waitFor();
  const rows = card.locator("#import-table tbody tr");
  assert.equal(await rows.count(), 3);
  const cells = async (i) => (await rows.nth(i).locator("td").allTextContents()).map((s) => s.trim());
  assert.deepEqual((await cells(0)).slice(0, 3), ["grafana.example.com", "http://127.0.0.1:3000", "新建"]);
  assert.deepEqual(await cells(1), ["web.example.com", "http://127.0.0.1:8080", "修改", "将修改：服务"]);
  assert.deepEqual((await cells(2)).slice(0, 3), ["app.other.org", "http://127.0.0.1:9000", "拒绝"]);
  assert.match((await cells(2))[3], /未找到主机名 app\.other\.org 对应的已绑定域名/);
  // The preview changed nothing at Cloudflare.
  assert.equal(await fake.record("grafana.example.com"), null);

  await card.getByRole("button", { name: "确认导入" }).click();
  await expectToast(page, "导入完成：新建 1 个，修改 1 个");
  await card.getByText("已导入：新建 1，修改 1，不变 0，拒绝 1").waitFor();
  assert.equal(await card.getByRole("button", { name: "确认导入" }).isVisible(), false);
  await until(async () => (await fake.record("grafana.example.com")) !== null, "the CNAME of grafana");
  const [tunnel] = await fake.tunnels();
  assert.deepEqual((await fake.ingress(tunnel.id)).sort(), [
    ["", "http_status:404"],
    ["grafana.example.com", "http://127.0.0.1:3000"],
    ["web.example.com", "http://127.0.0.1:8080"],
  ]);
});

test("the export downloads the document without the token, and with it only for the password", async (t) => {
  const { page, map } = await setup(t, browser, { domain: true });
  await map("web.example.com", "127.0.0.1:7000");
  await nav(page, "account");
  const [download] = await Promise.all([
    page.waitForEvent("download"),
    page.locator("#portable-card").getByRole("button", { name: "下载导出文件" }).click(),
  ]);
  assert.match(download.suggestedFilename(), /^quorvane-export-\d{8}T\d{6}\.json$/);
  const text = await readFile(await download.path(), "utf8");
  const doc = JSON.parse(text);
  assert.equal(doc.format, "quorvane-export");
  assert.equal(doc.version, 1);
  assert.deepEqual(doc.mappings.map((m) => [m.hostname, m.service]), [["web.example.com", "http://127.0.0.1:7000"]]);
  assert.ok(!text.includes(TOKEN), "the token is in the export");
  await expectToast(page, "已下载导出文件");

  const secrets = page.locator("#export-secrets-form");
  await secrets.getByLabel("当前密码（导出含密钥的文件时需要）").fill("not-the-password");
  await secrets.getByRole("button", { name: "下载含密钥的导出文件" }).click();
  await formError(page, "#export-secrets-form", "当前密码不正确");
  await secrets.getByLabel("当前密码（导出含密钥的文件时需要）").fill(ADMIN_PASSWORD);
  const [withSecrets] = await Promise.all([
    page.waitForEvent("download"),
    secrets.getByRole("button", { name: "下载含密钥的导出文件" }).click(),
  ]);
  const full = JSON.parse(await readFile(await withSecrets.path(), "utf8"));
  assert.equal(full.secrets.api_token, TOKEN);
  await expectToast(page, "已下载含密钥的导出文件，请妥善保管");
  assert.equal(await page.locator("#export-password").inputValue(), "", "the password stays in the field");
});

test("a document's logins, alert webhooks and cache settings have their own rows in the preview", async (t) => {
  const { page } = await setup(t, browser, { domain: true });
  await nav(page, "account");
  const doc = {
    format: "quorvane-export",
    version: 1,
    mappings: [{ hostname: "wiki.example.com", service: "http://127.0.0.1:3000",
      protection: { emails: ["alice@example.com"], domains: [], session_duration: "24h" } }],
    alerts: { webhooks: [{ name: "ops", preset: "ntfy", url: "https://ntfy.sh/…", params: {}, events: ["service_down"] }] },
    cache: [{ domain: "example.com", mode: "long", edge_ttl_hours: 24, dev_mode: false }],
  };
  const card = page.locator("#portable-card");
  await page.setInputFiles("#import-file", {
    name: "export.json", mimeType: "application/json", buffer: Buffer.from(JSON.stringify(doc)),
  });
  await card.getByRole("button", { name: "预览导入" }).click();
  const rows = card.locator("#import-table tbody tr");
  await until(async () => (await rows.count()) === 3, "three rows");
  const cells = async (i) => (await rows.nth(i).locator("td").allTextContents()).map((s) => s.trim());
  assert.deepEqual(await cells(0), ["wiki.example.com", "http://127.0.0.1:3000", "新建", "带登录保护。"]);
  assert.deepEqual((await cells(1)).slice(0, 3), ["ops", "告警 webhook", "拒绝"]);
  assert.match((await cells(1))[3], /地址不在文件中/);
  assert.deepEqual(await cells(2), ["example.com", "缓存设置（long）", "新建", ""]);
});
