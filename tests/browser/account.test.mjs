// The account panel's second factor and backup download, and the login form's code step.
// The panel reads its second-factor clock from a file this test writes, and the codes are
// computed here with node's own HMAC, as an authenticator app would.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { createHmac } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { ADMIN_PASSWORD, Panel, expectToast, formError, launchBrowser, login, nav, newPage } from "./harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

function base32Decode(text) {
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  let bits = 0;
  let value = 0;
  const out = [];
  for (const c of text.toUpperCase()) {
    value = (value << 5) | alphabet.indexOf(c);
    bits += 5;
    if (bits >= 8) {
      out.push((value >>> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  return Buffer.from(out);
}

function totpCode(secret, unixSeconds) {
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(unixSeconds / 30)));
  const mac = createHmac("sha1", base32Decode(secret)).update(counter).digest();
  const offset = mac[mac.length - 1] & 0x0f;
  return String((mac.readUInt32BE(offset) & 0x7fffffff) % 1_000_000).padStart(6, "0");
}

async function start(t) {
  const clockDir = mkdtempSync(join(tmpdir(), "quorv-clock-"));
  t.after(() => rmSync(clockDir, { recursive: true, force: true }));
  const clockFile = join(clockDir, "now");
  let now = 1_700_000_025;
  writeFileSync(clockFile, String(now));
  const panel = await Panel.start(t, { env: { QUORV_TEST_CLOCK_FILE: clockFile } });
  const setClock = (seconds) => {
    now = seconds;
    writeFileSync(clockFile, String(seconds));
  };
  return { panel, clock: () => now, setClock };
}

test("the second factor is enrolled in the account panel and asked for at login", async (t) => {
  const { panel, clock, setClock } = await start(t);
  const page = await newPage(t, browser);
  await login(page, panel);
  await nav(page, "account");
  await page.locator("#totp-state").filter({ hasText: "未启用" }).waitFor();

  await page.click("#btn-totp-enroll");
  await page.locator("#totp-confirm-form").waitFor({ state: "visible" });
  // The code and "确认启用" sit beside the QR code; starting over is the secondary action.
  await page.locator("#totp-start").waitFor({ state: "hidden" });
  assert.equal(await page.locator(".totp-enrol .btn.primary").textContent(), "确认启用");
  assert.equal(await page.locator(".totp-enrol #btn-totp-regenerate").textContent(), "重新生成");
  const secret = (await page.locator("#totp-secret").textContent()).trim();
  assert.match(secret, /^[A-Z2-7]{32}$/);
  assert.match(await page.getAttribute("#totp-qr", "src"), /^data:image\/svg\+xml;charset=utf-8,%3Csvg/);
  assert.ok((await page.locator("#totp-qr").evaluate((img) => img.naturalWidth)) > 0, "QR image renders");

  await page.fill("#totp-confirm-code", "000000" === totpCode(secret, clock()) ? "111111" : "000000");
  await page.click('#totp-confirm-form button[type="submit"]');
  await formError(page, "#totp-confirm-form", "动态验证码错误");
  await page.fill("#totp-confirm-code", totpCode(secret, clock()));
  await page.click('#totp-confirm-form button[type="submit"]');
  await expectToast(page, "两步验证已启用");
  const codes = await page.locator("#totp-recovery-list li").allTextContents();
  assert.equal(codes.length, 8);
  for (const code of codes) assert.match(code, /^[a-z2-7]{4}-[a-z2-7]{4}$/);
  await page.locator("#totp-state").filter({ hasText: "已启用" }).waitFor();
  await page.locator("#totp-summary").filter({ hasText: "剩余恢复码：8 个" }).waitFor();
  assert.equal(await page.locator("#totp-confirm-form").isVisible(), false);
  await page.click("#btn-totp-recovery-done");
  assert.equal(await page.locator("#totp-recovery").isVisible(), false);

  // Log in again: the password alone brings up the code field.
  await page.click("#btn-logout");
  await page.locator("#view-login").waitFor({ state: "visible" });
  setClock(clock() + 30);
  await page.fill("#login-username", "admin");
  await page.fill("#login-password", ADMIN_PASSWORD);
  assert.equal(await page.locator("#login-totp-field").isVisible(), false);
  await page.click('#login-form button[type="submit"]');
  await page.locator("#login-totp-field").waitFor({ state: "visible" });
  // Asking for the code is a prompt beside its field, not an error.
  assert.equal(await page.locator("#login-totp-prompt").textContent(), "需要动态验证码");
  assert.equal(await page.locator("#login-error").textContent(), "");
  await page.fill("#login-totp", "123 456");
  await page.click('#login-form button[type="submit"]');
  await page.locator("#login-error").filter({ hasText: "动态验证码错误" }).waitFor();
  await page.fill("#login-totp", totpCode(secret, clock()));
  await page.click('#login-form button[type="submit"]');
  await page.locator("#view-app").waitFor({ state: "visible" });

  // Turning it off takes the password and a code; a recovery code will do. The code that
  // just logged in is spent, and the form says so.
  await nav(page, "account");
  await page.locator("#totp-disable-form").waitFor({ state: "visible" });
  await page.fill("#totp-disable-password", ADMIN_PASSWORD);
  await page.fill("#totp-disable-code", totpCode(secret, clock()));
  await page.click('#totp-disable-form button[type="submit"]');
  await formError(page, "#totp-disable-form", "该动态验证码已使用过，请等验证器显示下一个验证码后再试");
  await page.fill("#totp-disable-password", "not-the-password");
  await page.fill("#totp-disable-code", codes[0]);
  await page.click('#totp-disable-form button[type="submit"]');
  await formError(page, "#totp-disable-form", "当前密码不正确");
  await page.fill("#totp-disable-password", ADMIN_PASSWORD);
  await page.click('#totp-disable-form button[type="submit"]');
  await expectToast(page, "两步验证已关闭");
  await page.locator("#totp-state").filter({ hasText: "未启用" }).waitFor();
  assert.equal(await page.locator("#totp-disable-form").isVisible(), false);
  assert.deepEqual(page.errors, []);
});

test("a backup is downloaded from the account panel after the password", async (t) => {
  const panel = await Panel.start(t);
  const page = await newPage(t, browser);
  await login(page, panel);
  await nav(page, "account");
  await page.fill("#backup-password", "wrong-password");
  await page.click('#backup-form button[type="submit"]');
  await formError(page, "#backup-form", "当前密码不正确");

  await page.fill("#backup-password", ADMIN_PASSWORD);
  const [download] = await Promise.all([
    page.waitForEvent("download"),
    page.click('#backup-form button[type="submit"]'),
  ]);
  assert.match(download.suggestedFilename(), /^quorvane-\d{8}-\d{6}\.db$/);
  const file = await download.path();
  assert.equal(readFileSync(file).subarray(0, 16).toString("latin1"), "SQLite format 3\0");
  await expectToast(page, "备份已下载");
  assert.equal(await page.inputValue("#backup-password"), "");
  assert.deepEqual(page.errors, []);
});
