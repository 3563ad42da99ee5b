// Tunnels from the console: the multi-tunnel picker and drill-down of the mappings
// panel, and the managed tunnel list (rename, delete).
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import {
  ACCOUNT, FakeCloudflare, answerDialog, Panel, expectToast, launchBrowser, login, nav, newPage, seedPublishing, until,
} from "./harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

test("several tunnels: the picker, drilling into one, renaming and deleting the other", async (t) => {
  const fake = await FakeCloudflare.start(t);
  await fake.seedAccount();
  const panel = await Panel.start(t, { fake });
  const api = await panel.client();
  const domainId = await seedPublishing(api);
  const home = await api.post("/api/mappings", { hostname: "home.example.com", service: "http://127.0.0.1:3000", domain_id: domainId });
  assert.equal(home.status, 200, JSON.stringify(home.data));
  const localId = home.data.tunnel_id;
  const oldId = (await fake.cmd("addTunnel", { account_id: ACCOUNT, name: "old-laptop" })).id;
  const old = await api.post("/api/mappings", {
    hostname: "old.example.com", service: "http://127.0.0.1:5000", domain_id: domainId, tunnel_id: oldId,
  });
  assert.equal(old.status, 200, JSON.stringify(old.data));

  const page = await newPage(t, browser);
  const mappingRequests = [];
  page.on("request", (r) => { if (new URL(r.url()).pathname === "/api/mappings") mappingRequests.push(r.method()); });
  await login(page, panel);
  await page.locator("#nav-tunnels").waitFor({ state: "visible" });

  // Picker mode: only the tunnel list, and no request for mappings.
  await nav(page, "mappings");
  const picker = page.locator("#mapping-tunnel-picker");
  await picker.locator(".item").nth(1).waitFor();
  assert.equal(await page.locator("#mappings-desc").textContent(), "检测到多条隧道，请选择一条后再管理映射");
  assert.ok(await page.locator("#mapping-workspace").isHidden());
  assert.deepEqual(mappingRequests, []);
  const oldItem = picker.locator(".item").filter({ hasText: "old-laptop" });
  assert.deepEqual(await oldItem.locator(".tag").allTextContents(), ["其他", "离线", "1 条映射"]);
  const localItem = picker.locator(".item").filter({ hasText: "（本机）" });
  assert.equal(await localItem.locator(".tag").first().textContent(), "本机");

  // Drilled into the other tunnel: its mappings only, and new ones go to it.
  await oldItem.locator('button[data-act="manage"]').click();
  await page.locator("#mapping-context-bar").filter({ hasText: "当前隧道：old-laptop" }).waitFor();
  assert.equal(await page.locator("#mappings-desc").textContent(), "正在管理所选隧道的映射；添加将写入当前隧道");
  await page.locator("#mapping-list .item").filter({ hasText: "old.example.com" }).waitFor();
  assert.equal(await page.locator("#mapping-list .item").count(), 1);
  await page.fill("#mapping-subdomain", "legacy");
  await page.selectOption("#mapping-domain", { label: "example.com" });
  await page.fill("#mapping-service", "http://127.0.0.1:5001");
  await page.click("#mapping-submit-btn");
  await expectToast(page, "映射已创建并同步到云端");
  await page.locator("#mapping-list .item").filter({ hasText: "legacy.example.com" }).waitFor();
  assert.deepEqual(await fake.ingress(oldId), [
    ["legacy.example.com", "http://127.0.0.1:5001"], ["old.example.com", "http://127.0.0.1:5000"], ["", "http_status:404"]]);
  assert.deepEqual(await fake.ingress(localId), [["home.example.com", "http://127.0.0.1:3000"], ["", "http_status:404"]]);

  // The choice survives a visit elsewhere; the back button returns to the picker.
  await nav(page, "overview");
  await nav(page, "mappings");
  await page.locator("#mapping-context-bar").filter({ hasText: "old-laptop" }).waitFor();
  await page.click("#btn-mapping-back");
  await picker.locator(".item").nth(1).waitFor();

  // The managed list: the local tunnel cannot be deleted; rename and delete the other.
  await nav(page, "tunnels");
  const list = page.locator("#tunnels-manage-list");
  const other = list.locator(".item").filter({ hasText: "old-laptop" });
  await other.waitFor();
  assert.equal(await list.locator(".item").filter({ hasText: "（本机）" }).locator('button[data-act="delete"]').count(), 0);
  await list.locator(".item").filter({ hasText: "（本机）" }).filter({ hasText: "本机隧道不可删除" }).waitFor();
  await other.locator('button[data-act="rename"]').click();
  assert.match(await answerDialog(page, "  spare-box  "), /^为隧道 old-laptop 输入新名称/);
  await expectToast(page, "隧道名称已更新");
  const renamed = list.locator(".item").filter({ hasText: "spare-box" });
  await renamed.waitFor();
  assert.equal((await fake.tunnels()).find((x) => x.id === oldId).name, "spare-box");

  await renamed.locator('button[data-act="view"]').click();
  await page.locator("#mapping-context-bar").filter({ hasText: "当前隧道：spare-box" }).waitFor();
  await nav(page, "tunnels");

  await renamed.locator('button[data-act="delete"]').click();
  assert.match(await answerDialog(page, false), /^删除隧道 spare-box？它的 2 条映射及其 DNS 记录将一并删除/);
  assert.equal((await fake.tunnels()).length, 2);
  await renamed.locator('button[data-act="delete"]').click();
  await answerDialog(page, true);
  await expectToast(page, "隧道已删除");
  // One tunnel left: the entry disappears and the console moves to the connector panel.
  await page.locator("#nav-tunnels").waitFor({ state: "hidden" });
  await page.locator('.panel[data-panel="tunnel"].active').waitFor();
  assert.equal(await fake.record("old.example.com"), null);
  assert.equal(await fake.record("legacy.example.com"), null);

  await nav(page, "mappings");
  await page.locator("#mapping-list .item").filter({ hasText: "home.example.com" }).waitFor();
  assert.ok(await page.locator("#mapping-context-bar").isHidden());
  assert.ok(await picker.isHidden());
  assert.equal(page.unexpectedDialog, undefined);
});
