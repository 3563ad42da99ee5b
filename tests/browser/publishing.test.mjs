// Credential, domains and mappings from the console, checked at the fake Cloudflare:
// the token saved then synced, a domain bound with its DNS detail, a mapping added,
// edited, unproxied, purged, disabled and deleted; busy buttons and hostile hostnames.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import {
  TOKEN, answerDialog, expectToast, formError, launchBrowser, nav, seedPublishing, setup, until,
} from "./harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

test("a credential is verified, saved, and followed by a sync", async (t) => {
  const { panel, api, page } = await setup(t, browser);
  await nav(page, "credential");
  await page.locator("#cred-status").filter({ hasText: "尚未配置" }).waitFor();
  assert.equal(await page.getAttribute("#cred-token", "placeholder"), "粘贴 API Token");

  // An empty field is caught before anything is sent; a token the service refuses is toasted.
  await page.locator("#cred-token").evaluate((el) => { el.required = false; });
  await page.click('#cred-form button[type="submit"]');
  await expectToast(page, "请填写要覆盖的 API Token");
  await page.fill("#cred-token", "not-a-token");
  await page.click('#cred-form button[type="submit"]');
  assert.match(await formError(page, "#cred-form", /^Token 校验失败：Cloudflare 不接受这个 API Token/),
    /区域读取、DNS 编辑、区域设置编辑、缓存清除，以及账户下的隧道编辑/);

  await page.fill("#cred-token", "  " + TOKEN + "  ");
  await page.click('#cred-form button[type="submit"]');
  await expectToast(page, "凭证已保存，正在同步云端…");
  await expectToast(page, /^同步完成：域名 1，映射 0，隧道 0$/);
  await page.locator("#cred-status").filter({ hasText: /^已配置 · 校验于 \d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/ }).waitFor();
  assert.equal(await page.locator("#cred-source").textContent(), "当前 Token 已配置");
  const placeholder = await page.getAttribute("#cred-token", "placeholder");
  assert.match(placeholder, /^已配置：.+（重新输入可覆盖）$/);
  assert.ok(!placeholder.includes(TOKEN), "the placeholder shows the token masked");
  assert.equal(await page.inputValue("#cred-token"), "");
  const stored = await api.get("/api/credential");
  assert.equal(stored.data.configured, true);

  await nav(page, "overview");
  await page.locator("#overview-stats .stat-value").first().filter({ hasText: "已配置" }).waitFor();
  // The sync bound the account's zone.
  await page.locator("#overview-stats .stat-value").nth(1).filter({ hasText: "1" }).waitFor();
  assert.equal(page.unexpectedDialog, undefined);
});

test("binding a domain shows its hint and DNS detail; a busy button sends once; unbinding asks first", async (t) => {
  const { fake, api, page } = await setup(t, browser);
  assert.equal((await api.put("/api/credential", { api_token: TOKEN })).status, 200);
  await fake.cmd("addRecord", { zone_id: fake.zoneId, type: "A", name: "www.example.com", content: "192.0.2.10", proxied: true });
  await nav(page, "domains");
  await page.locator("#domain-list").filter({ hasText: "还没有绑定域名" }).waitFor();

  // The zone lookup is slowed down; a second click and an Enter while busy send nothing more.
  const posts = [];
  page.on("request", (r) => {
    if (r.method() === "POST" && new URL(r.url()).pathname === "/api/domains") posts.push(r.postData());
  });
  await fake.cmd("clearRequests");
  await fake.cmd("fault", { method: "GET", path: "/zones", delay_ms: 1500, times: 1 });
  await page.fill("#domain-name", "  https://Example.COM/some/path ");
  const submit = page.locator('#domain-form button[type="submit"]');
  await submit.click();
  await page.locator('#domain-form button[type="submit"][aria-busy="true"]').filter({ hasText: "正在添加…" }).waitFor();
  assert.ok(await submit.isDisabled());
  await submit.evaluate((b) => b.click());
  await page.press("#domain-name", "Enter");
  await expectToast(page, "域名已在云端生效，可直接添加映射。");
  await page.locator('#domain-form button[type="submit"]:not([aria-busy])').filter({ hasText: "绑定域名" }).waitFor();
  // The pasted URL was reduced to its domain before it was sent, once.
  assert.deepEqual(posts, [JSON.stringify({ name: "example.com" })]);

  const item = page.locator("#domain-list .item").filter({ hasText: "example.com" });
  await item.waitFor();
  assert.equal(await item.locator(".tag.on").textContent(), "已生效");
  assert.match(await item.locator(".meta").textContent(), new RegExp("zone: " + fake.zoneId));
  const detail = page.locator("#domain-detail");
  await detail.waitFor({ state: "visible" });
  await detail.locator("h2").filter({ hasText: "example.com · DNS" }).waitFor();
  const row = detail.locator("tbody tr").filter({ hasText: "www.example.com" });
  assert.deepEqual(await row.locator("td").allTextContents(), ["A", "www.example.com", "192.0.2.10", "是", "自动"]);
  await detail.locator('button[data-act="close"]').click();
  await detail.waitFor({ state: "hidden" });

  // A name that is not yet a zone is added to the account: pending, with name servers.
  await page.fill("#domain-name", "fresh-site.org");
  await page.click('#domain-form button[type="submit"]');
  assert.match(await answerDialog(page, true), /^云端账户中还没有 fresh-site\.org。/);
  await expectToast(page, /^已将域名添加到云端。请到域名注册商将 NS/);
  const fresh = page.locator("#domain-list .item").filter({ hasText: "fresh-site.org" });
  await fresh.waitFor();
  assert.equal(await fresh.locator(".tag.off").textContent(), "待生效");
  assert.equal(await fresh.locator(".ns-list li").count(), 2);
  await fresh.locator('button[data-act="refresh"]').click();
  await expectToast(page, "状态：待生效");

  // "查看 DNS" of a zone without records.
  await fresh.locator('button[data-act="dns"]').click();
  await detail.locator("tbody").filter({ hasText: "暂无记录" }).waitFor();

  // Unbinding: a refused confirmation sends nothing; an accepted one removes the item.
  await fresh.locator('button[data-act="unbind"]').click();
  assert.match(await answerDialog(page, false), /^解除绑定 \S+？该域名下没有映射。面板不会删除云端站点。$/);
  assert.equal((await api.get("/api/domains")).data.length, 2);
  await fresh.locator('button[data-act="unbind"]').click();
  await answerDialog(page, true);
  await expectToast(page, "已解除");
  await fresh.waitFor({ state: "detached" });
  assert.equal((await api.get("/api/domains")).data.length, 1);
  assert.equal(page.unexpectedDialog, undefined);
});

test("a mapping is added, edited, unproxied, purged, disabled and deleted, with the CNAME and ingress following", async (t) => {
  const { fake, api, page } = await setup(t, browser);
  await seedPublishing(api);
  await nav(page, "mappings");
  await page.locator("#mapping-list").filter({ hasText: "还没有映射" }).waitFor();
  assert.equal(await page.locator("#mappings-desc").textContent(), "将子域名指向本地服务，可开关启用与云端代理");

  await page.fill("#mapping-subdomain", "App.");
  await page.selectOption("#mapping-domain", { label: "example.com" });
  assert.equal(await page.locator("#mapping-host-preview").textContent(), "app.example.com");
  await page.fill("#mapping-service", "127.0.0.1:3000");
  await page.click("#mapping-submit-btn");
  await expectToast(page, "映射已创建并同步到云端");
  const item = page.locator("#mapping-list .item").filter({ hasText: "app.example.com" });
  await item.waitFor();
  assert.equal(await item.locator(".meta").textContent(), "http://127.0.0.1:3000");
  assert.deepEqual(await item.locator(".tag").allTextContents(), ["已启用", "代理开"]);
  assert.equal(await item.locator("a").getAttribute("href"), "https://app.example.com");
  assert.equal(await page.inputValue("#mapping-subdomain"), "");
  assert.equal(await page.locator("#mapping-domain option:checked").textContent(), "example.com");

  const [tunnel] = await fake.tunnels();
  assert.ok(tunnel, "the default tunnel was created");
  const cname = await fake.record("app.example.com");
  assert.equal(cname.content, tunnel.id + ".cfargotunnel.com");
  assert.equal(cname.proxied, true);
  assert.deepEqual(await fake.ingress(tunnel.id), [["app.example.com", "http://127.0.0.1:3000"], ["", "http_status:404"]]);

  // The same hostname again is caught in the page.
  await page.fill("#mapping-subdomain", "app");
  await page.fill("#mapping-service", "http://127.0.0.1:9");
  await page.click("#mapping-submit-btn");
  await expectToast(page, "主机名 app.example.com 已存在，请勿重复添加");

  // Edit: the form takes the mapping, a new hostname and service are published.
  await item.locator('button[data-act="edit"]').click();
  assert.equal(await page.inputValue("#mapping-subdomain"), "app");
  assert.equal(await page.inputValue("#mapping-service"), "http://127.0.0.1:3000");
  assert.equal((await page.textContent("#mapping-submit-btn")).trim(), "保存修改");
  assert.ok(await page.locator("#btn-mapping-cancel-edit").isVisible());
  await page.fill("#mapping-subdomain", "web");
  await page.fill("#mapping-service", "http://127.0.0.1:4000");
  await page.click("#mapping-submit-btn");
  await expectToast(page, "映射已更新");
  const web = page.locator("#mapping-list .item").filter({ hasText: "web.example.com" });
  await web.waitFor();
  assert.equal(await page.locator("#mapping-list .item").count(), 1);
  await page.locator("#mapping-submit-btn:not([aria-busy])").filter({ hasText: "添加映射" }).waitFor();
  assert.ok(await page.locator("#btn-mapping-cancel-edit").isHidden());
  assert.deepEqual(await fake.ingress(tunnel.id), [["web.example.com", "http://127.0.0.1:4000"], ["", "http_status:404"]]);
  assert.ok(await fake.record("web.example.com"));

  // Proxy off asks first; a refusal sends nothing. The row's other actions are in its menu.
  const act = async (name) => {
    await web.locator('button[data-act="menu"]').click();
    await web.locator(`[data-act="${name}"]`).click();
  };
  const dialog = page.locator("dialog.dialog[open]");
  await act("proxy");
  assert.equal(await dialog.locator(".dialog-text").textContent(), "关闭 web.example.com 的云端代理？关闭代理后，Tunnel 主机名可能无法访问。");
  await dialog.locator(".btn.ghost").click();
  await dialog.waitFor({ state: "detached" });
  assert.equal((await fake.record("web.example.com")).proxied, true);
  await act("proxy");
  await dialog.locator('button[type="submit"]').click();
  await expectToast(page, "已更新代理");
  await web.locator(".tag.off").filter({ hasText: "代理关" }).waitFor();
  assert.equal((await fake.record("web.example.com")).proxied, false);

  await act("purge");
  await expectToast(page, "已请求清理缓存");
  const purges = (await fake.cmd("purges", { zone_id: fake.zoneId })).purges;
  assert.deepEqual(purges.at(-1), { hosts: ["web.example.com"] });

  // Disable: the CNAME and the rule go; enable brings them back.
  await web.locator('button[data-act="menu"]').click();
  await web.locator('button[data-act="toggle"]').filter({ hasText: "禁用" }).click();
  await expectToast(page, "已更新");
  await web.locator(".tag.off").filter({ hasText: "已关闭" }).waitFor();
  assert.equal(await fake.record("web.example.com"), null);
  assert.deepEqual(await fake.ingress(tunnel.id), [["", "http_status:404"]]);
  await web.locator('button[data-act="menu"]').click();
  await web.locator('button[data-act="toggle"]').filter({ hasText: "启用" }).click();
  await web.locator(".tag.on").filter({ hasText: "已启用" }).waitFor();
  assert.ok(await fake.record("web.example.com"));

  // Delete: a refused confirmation sends nothing; an accepted one removes everything.
  await act("delete");
  assert.equal(await dialog.locator(".dialog-text").textContent(), "删除映射 web.example.com？将同步移除 Tunnel 路由与 DNS（若可）。");
  await dialog.locator(".btn.ghost").click();
  await dialog.waitFor({ state: "detached" });
  assert.equal((await api.get("/api/mappings")).data.length, 1);
  await act("delete");
  await dialog.locator('button[type="submit"]').click();
  await expectToast(page, "已删除");
  await page.locator("#mapping-list").filter({ hasText: "还没有映射" }).waitFor();
  assert.equal(await fake.record("web.example.com"), null);
  assert.deepEqual(await fake.ingress(tunnel.id), [["", "http_status:404"]]);
  assert.equal(page.unexpectedDialog, undefined);
});

test("with no bound domain the mapping form says where to go first", async (t) => {
  const { page } = await setup(t, browser);
  await nav(page, "mappings");
  await page.locator("#mapping-list").filter({ hasText: "请先在「域名管理」绑定或同步域名，再添加映射。" }).waitFor();
  assert.deepEqual(await page.locator("#mapping-domain option").allTextContents(), ["请先在「域名管理」添加域名"]);
  await page.fill("#mapping-service", "http://127.0.0.1:3000");
  await page.click("#mapping-submit-btn");
  await expectToast(page, "请先选择已绑定域名；新域名请到「域名管理」添加");
});

test("hostile text from the API is shown as text, never run", async (t) => {
  const { fake, api, page } = await setup(t, browser);
  await seedPublishing(api);
  const hostile = "<img src=x onerror=alert(1)>";
  await nav(page, "mappings");
  await page.locator("#mapping-list").filter({ hasText: "还没有映射" }).waitFor();
  await page.fill("#mapping-subdomain", hostile);
  await page.selectOption("#mapping-domain", { label: "example.com" });
  assert.equal(await page.locator("#mapping-host-preview").textContent(), hostile + ".example.com");
  // The form refuses such a hostname; the hostile text then comes from the service.
  await page.locator("#mapping-host-error").filter({ hasText: "主机名不能包含空格" }).waitFor();
  await page.fill("#mapping-subdomain", "app");
  await page.fill("#mapping-service", "http://127.0.0.1:3000/?a=1&b=<b>x</b>");
  await page.click("#mapping-submit-btn");
  await expectToast(page, "映射已创建并同步到云端");
  const heading = page.locator("#mapping-list .item h2");
  await heading.waitFor();
  assert.equal(await heading.textContent(), "app.example.com");
  assert.equal(await page.locator("#mapping-list .item .meta").textContent(), "http://127.0.0.1:3000/?a=1&b=<b>x</b>");
  assert.equal(await page.locator("#mapping-list img, #mapping-list b").count(), 0);

  // The same text in the DNS table of the domain detail, from a record made at Cloudflare.
  await fake.cmd("addRecord", { zone_id: fake.zoneId, type: "TXT", name: hostile + ".example.com", content: hostile });
  await nav(page, "domains");
  await page.locator("#domain-list .item").first().locator('button[data-act="dns"]').click();
  const cell = page.locator("#domain-detail td", { hasText: hostile });
  await cell.first().waitFor();
  assert.equal(await page.locator("#domain-detail img").count(), 0);
  assert.equal(page.unexpectedDialog, undefined);
  assert.deepEqual(page.dialogLog, []);
});
