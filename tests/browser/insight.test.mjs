// Service health dots, the overview's drift list with its repairs, and the diagnosis
// view, against real local listeners and the fake Cloudflare changed behind the panel.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { once } from "node:events";
import { createServer } from "node:http";
import {
  TOKEN, answerDialog, expectToast, freePort, launchBrowser, nav, setup, until,
} from "./harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

// A local HTTP service that answers everything with 200.
async function answeringService(t) {
  const server = createServer((req, res) => res.end("ok"));
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  t.after(() => new Promise((r) => server.close(r)));
  return server.address().port;
}


// The fake's own API, as someone in the Cloudflare dashboard would use it.
async function dashboardDelete(fake, name) {
  const record = await fake.record(name);
  assert.ok(record, name);
  const res = await fetch(`${fake.baseUrl}/client/v4/zones/${fake.zoneId}/dns_records/${record.id}`, {
    method: "DELETE",
    headers: { Authorization: "Bearer " + TOKEN },
  });
  assert.equal(res.status, 200);
}

// A screenshot into $INSIGHT_SHOTS when set, for looking at the views by eye.
async function shot(page, name) {
  if (process.env.INSIGHT_SHOTS) await page.screenshot({ path: `${process.env.INSIGHT_SHOTS}/${name}.png`, fullPage: true });
}

function row(page, hostname) {
  return page.locator("#mapping-list .item").filter({ hasText: hostname });
}

test("each mapping row shows its service's health as a coloured dot with the detail", async (t) => {
  const { page, map } = await setup(t, browser, { domain: true });
  await map("up.example.com", "http://127.0.0.1:" + (await answeringService(t)));
  await map("down.example.com", "http://127.0.0.1:" + (await freePort()));

  await nav(page, "mappings");
  await row(page, "up.example.com").locator(".health-dot.up").waitFor();
  await row(page, "down.example.com").locator(".health-dot.down").waitFor();
  assert.match(await row(page, "down.example.com").locator(".health-detail").textContent(), /连接被拒绝/);
  assert.match(await row(page, "up.example.com").locator(".health-dot").getAttribute("title"), /^服务在线：HTTP 200/);
  assert.match(await row(page, "down.example.com").locator(".health-dot").getAttribute("title"), /^服务无应答：连接被拒绝/);
  await shot(page, "health");
  assert.deepEqual(page.errors, []);
});

test("the overview lists drift, repairs all, and deletes an orphan only when asked", async (t) => {
  const { fake, page, map } = await setup(t, browser, { domain: true });
  const m = await map("a.example.com", "http://127.0.0.1:3000");
  await dashboardDelete(fake, "a.example.com");
  await fake.cmd("addRecord", {
    zone_id: fake.zoneId, type: "CNAME", name: "stale.example.com", content: m.tunnel_id + ".cfargotunnel.com", proxied: true,
  });

  await nav(page, "overview");
  const list = page.locator("#drift-list");
  await list.locator(".drift-item").filter({ hasText: "a.example.com 缺少指向隧道的 CNAME 记录" }).waitFor();
  await list.locator(".drift-item").filter({ hasText: "stale.example.com" }).waitFor();
  assert.equal(await list.locator(".drift-item").count(), 2);
  await shot(page, "drift");

  // "Repair all" leaves the orphan alone.
  await page.click("#btn-drift-repair-all");
  await expectToast(page, "已修复 1 项");
  await until(async () => (await list.locator(".drift-item").count()) === 1, "one item left");
  assert.ok(await fake.record("a.example.com"));
  assert.ok(await fake.record("stale.example.com"));
  assert.ok(await page.locator("#btn-drift-repair-all").isHidden());

  // Declining the question deletes nothing; accepting it deletes that one record.
  await list.locator(".drift-item button").click();
  assert.match(await answerDialog(page, false), /^删除 stale\.example\.com 的 CNAME 记录？/);
  assert.ok(await fake.record("stale.example.com"));
  await list.locator(".drift-item button").click();
  await answerDialog(page, true);
  await expectToast(page, "已修复 1 项");
  await list.locator(".drift-clean").filter({ hasText: "面板与云端一致" }).waitFor();
  assert.equal(await fake.record("stale.example.com"), null);
  assert.equal(page.unexpectedDialog, undefined);
  assert.deepEqual(page.errors, []);
});

test("the diagnosis view walks the checks and gives the first failure's hint", async (t) => {
  const { fake, page, map } = await setup(t, browser, { domain: true });
  const ok = await map("ok.example.com", "http://127.0.0.1:" + (await answeringService(t)));
  await map("dead.example.com", "http://127.0.0.1:" + (await freePort()));
  await fake.cmd("addConnector", { tunnel_id: ok.tunnel_id });

  await nav(page, "mappings");
  const box = page.locator("#mapping-diagnosis");
  await row(page, "ok.example.com").locator('button[data-act="diagnose"]').click();
  await box.locator(".hint").filter({ hasText: "全部检查通过" }).waitFor();
  assert.equal(await box.locator(".diag-check.pass").count(), 6);

  await row(page, "dead.example.com").locator('button[data-act="diagnose"]').click();
  await box.locator(".mono").filter({ hasText: "dead.example.com" }).waitFor();
  const failed = box.locator(".diag-check.fail");
  assert.equal(await failed.count(), 1);
  assert.equal(await failed.getAttribute("data-check"), "local_service");
  assert.match(await failed.textContent(), /502/);
  assert.equal(await box.locator(".diag-hint").textContent(), "启动本地服务，或核对映射中的服务地址。");
  await shot(page, "diagnosis");

  await box.locator('[data-act="close-diagnosis"]').click();
  assert.ok(await box.isHidden());
  assert.deepEqual(page.errors, []);
});
