// Takes screenshots of every console panel at desktop and phone width, with seeded
// data, for a person to look at:  node tests/browser/screenshots.mjs [out dir]
// LOCALE=en-US takes them with a browser that speaks English (the console follows it).
// MANY=200 adds that many mappings; FAILING=1 makes every Cloudflare call fail once the
// data is seeded, as when the token was revoked or Cloudflare is down.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import {
  ACCOUNT, FakeCloudflare, Panel, launchBrowser, login, nav, newPage, seedPublishing,
} from "./harness.mjs";

const out = process.argv[2] || "/tmp/shots";
mkdirSync(out, { recursive: true });
const cleanups = [];
const t = { after: (fn) => cleanups.push(fn) };

try {
  const fake = await FakeCloudflare.start(t);
  await fake.seedAccount();
  await fake.cmd("addRecord", { zone_id: fake.zoneId, type: "A", name: "example.com", content: "192.0.2.10", proxied: true });
  const panel = await Panel.start(t, { fake });
  const api = await panel.client();
  const domainId = await seedPublishing(api);
  await api.post("/api/domains", { name: "fresh-site.org" });
  for (const [host, service, extra] of [
    ["app.example.com", "http://127.0.0.1:3000", {}],
    ["grafana.example.com", "http://127.0.0.1:3001", { proxied: false }],
    ["<img src=x onerror=alert(1)>.example.com", "http://127.0.0.1:8080", { enabled: false }],
  ]) {
    await api.post("/api/mappings", { hostname: host, service, domain_id: domainId, ...extra });
  }
  for (let i = 0; i < Number(process.env.MANY || 0); i++) {
    await api.post("/api/mappings", {
      hostname: `svc-${String(i).padStart(3, "0")}.example.com`,
      service: `http://127.0.0.1:${10000 + i}`, domain_id: domainId, enabled: i % 7 !== 0,
    });
  }
  if (process.env.FAILING) {
    await fake.cmd("fault", { method: "*", path: "/**", status: 500, code: 10000, message: "Cloudflare is unavailable" });
  }
  if (process.env.MULTI) {
    const oldId = (await fake.cmd("addTunnel", { account_id: ACCOUNT, name: "old-laptop" })).id;
    await api.post("/api/mappings", { hostname: "old.example.com", service: "http://127.0.0.1:5000", domain_id: domainId, tunnel_id: oldId });
  }
  const browser = await launchBrowser();
  t.after(() => browser.close());
  for (const [label, width, height] of [["desktop", 1440, 900], ["phone", 390, 844]]) {
    const page = await newPage(t, browser, { width, height, locale: process.env.LOCALE || "zh-CN" });
    await page.goto(panel.base + "/");
    await page.locator("#view-login").waitFor({ state: "visible" });
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: join(out, `${label}-login.png`), fullPage: true });
    await login(page, panel);
    for (const name of ["overview", "credential", "domains", "mappings", "remote", "cache", "tunnel", "tunnels", "alerts", "audit", "account"]) {
      // The tunnels panel is offered only when the account has several tunnels (on a
      // phone its button sits in the folded menu, so it is judged by its class).
      if (name === "tunnels" && await page.locator("#nav-tunnels").evaluate((b) => b.classList.contains("hidden"))) continue;
      await nav(page, name);
      await page.waitForLoadState("networkidle");
      if (name === "domains" && !process.env.FAILING) {
        await page.locator("#domain-list .item").first().locator('button[data-act="dns"]').click();
        await page.locator("#domain-detail table").waitFor();
      }
      if (name === "mappings" && process.env.EDIT) {
        await page.locator('#mapping-list .item button[data-act="edit"]').first().click();
      }
      await page.waitForTimeout(400); // let the fade-in end before the picture
      await page.screenshot({ path: join(out, `${label}-${name}.png`), fullPage: true });
    }
  }
  console.log("screenshots in " + out);
} finally {
  for (const fn of cleanups.reverse()) await fn();
}
