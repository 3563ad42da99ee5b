// The local connector from the console: its state before any tunnel, start, install while
// running, stop. It starts a connector process, and the panel sees every connector on the
// machine, so scripts/test runs this file on its own, never beside the ctest connector tests.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { FakeCloudflare, TOKEN, Panel, expectToast, fakeConnectorDir, launchBrowser, login, nav, newPage } from "./harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

test("the local connector: state before any tunnel, start, install while running, stop", async (t) => {
  const dir = fakeConnectorDir();
  const fake = await FakeCloudflare.start(t);
  await fake.seedAccount();
  const panel = await Panel.start(t, { fake, pathPrefix: dir || "" });
  const api = await panel.client();
  if (!dir) return t.skip("no fake connector program in tests/fakes");
  assert.equal((await api.put("/api/credential", { api_token: TOKEN })).status, 200);

  const page = await newPage(t, browser);
  await login(page, panel);
  await nav(page, "tunnel");
  const banner = page.locator("#tunnel-status-banner");
  await banner.filter({ hasText: "本机状态：已停止" }).waitFor();
  const info = page.locator("#tunnel-info");
  await info.filter({ hasText: "尚未创建" }).waitFor();
  assert.equal(await page.locator("#btn-tunnel-rename").count(), 0);
  assert.ok(await page.locator("#btn-tunnel-stop").isDisabled());
  assert.ok(await page.locator("#btn-tunnel-start").isEnabled());
  assert.equal((await page.textContent("#btn-tunnel-install")).trim(), "一键安装并启动");

  // While the action runs every button is locked.
  await page.click("#btn-tunnel-start");
  await banner.filter({ hasText: "启动处理中…" }).waitFor();
  for (const id of ["install", "start", "stop", "refresh"]) assert.ok(await page.locator(`#btn-tunnel-${id}`).isDisabled());
  await expectToast(page, "本机隧道进程已启动");
  await banner.filter({ hasText: /本机状态：运行中（PID \d+）/ }).waitFor();
  assert.ok(await page.locator("#btn-tunnel-start").isDisabled());
  assert.ok(await page.locator("#btn-tunnel-stop").isEnabled());
  assert.equal((await page.textContent("#btn-tunnel-install")).trim(), "已在运行（可重新安装）");
  await info.locator(".tag.on").filter({ hasText: "已开启" }).waitFor();
  await page.locator("#btn-tunnel-rename").waitFor();
  const [tunnel] = await fake.tunnels();
  await info.filter({ hasText: tunnel.id }).waitFor();

  // A second start through the install button finds it running and says so.
  await page.click("#btn-tunnel-install");
  await expectToast(page, /^本机隧道进程已在运行（PID \d+），未重复启动$/);

  await page.click("#btn-tunnel-stop");
  await expectToast(page, "本机云隧道进程已停止（已关闭开机自动启动）");
  await banner.filter({ hasText: "本机状态：已停止" }).waitFor();
  await info.locator(".tag.off").filter({ hasText: "未开启" }).waitFor();
  assert.ok(await page.locator("#btn-tunnel-start").isEnabled());
});
