// The console against a page of the same site: a page served from another port of this
// host makes the operator's logged-in browser post to the panel, as a form and as a
// no-cors text/plain fetch, and nothing is published; the console itself still works and
// runs under its content policy without a single violation. With markup in every text the
// API can give back, the console shows it as text and Trusted Types are never broken.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { once } from "node:events";
import {
  ACCOUNT, FakeCloudflare, Panel, launchBrowser, login, nav, newPage, seedPublishing, until,
} from "./harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

// A page on another port of 127.0.0.1 that posts a new mapping to the panel twice: a
// no-cors fetch with a text/plain JSON body and a form submitted into a hidden frame.
async function attackerSite(t, panel, domainId) {
  const body = JSON.stringify({ hostname: "csrf.example.com", service: "ssh://127.0.0.1:22", domain_id: domainId });
  const html = `<!doctype html><html><body>
<iframe name="sink"></iframe>
<form id="f" method="post" action="${panel.base}/api/mappings" enctype="text/plain" target="sink">
<input name='${body.slice(0, -1)},"x":"' value='"}'></form>
<script>
fetch(${JSON.stringify(panel.base + "/api/mappings")}, {
  method: "POST", mode: "no-cors", credentials: "include",
  headers: { "Content-Type": "text/plain" }, body: ${JSON.stringify(body)},
}).finally(() => { document.getElementById("f").submit(); document.title = "sent"; });
</script></body></html>`;
  const server = createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end(html);
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  t.after(() => server.close());
  return `http://127.0.0.1:${server.address().port}/`;
}

test("a page on another port cannot publish through the operator's session", async (t) => {
  const fake = await FakeCloudflare.start(t);
  await fake.seedAccount();
  const panel = await Panel.start(t, { fake });
  const api = await panel.client();
  const domainId = await seedPublishing(api);
  const page = await newPage(t, browser);
  const violations = [];
  page.on("console", (m) => { if (/Content Security Policy/i.test(m.text())) violations.push(m.text()); });
  await login(page, panel);

  const attack = await page.context().newPage();
  await attack.goto(await attackerSite(t, panel, domainId));
  await until(async () => (await attack.title()) === "sent", "the attacking page to post");
  // The panel refuses to be framed, so its answers are seen in its log: both posts came.
  const refusals = () => (panel.log.match(/refused POST \/api\/mappings sent by another site/g) || []).length;
  await until(() => refusals() === 2, "both posts to be refused");
  const listed = await api.get("/api/mappings");
  assert.equal(listed.status, 200);
  assert.deepEqual(listed.data.filter((m) => m.hostname.startsWith("csrf.")), []);

  // The console's own requests pass, and none of its panels breaks the content policy.
  for (const name of ["overview", "credential", "domains", "mappings", "remote", "cache", "tunnel", "account"]) {
    await nav(page, name);
  }
  await page.click("#btn-logout");
  await page.locator("#view-login").waitFor({ state: "visible" });
  assert.deepEqual(violations, []);
  assert.deepEqual(page.errors, []);
});

// Records every content-policy report of the page (Trusted Types ones included) in
// window.__violations, from the first script on.
async function recordViolations(page) {
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) => {
      window.__violations.push(`${e.violatedDirective}: ${e.blockedURI} ${e.sample}`);
    });
  });
  const messages = [];
  page.on("console", (m) => {
    if (/Content Security Policy|TrustedHTML|TrustedScript|Trusted Type/i.test(m.text())) messages.push(m.text());
  });
  return messages;
}

test("markup in the API's texts shows as text and breaks no content policy or Trusted Types", async (t) => {
  const fake = await FakeCloudflare.start(t);
  await fake.seedAccount();
  const hostile = `<img src=x onerror="alert(1)">"'&amp;<script>alert(2)</script>`;
  await fake.cmd("addRecord", { zone_id: fake.zoneId, type: "TXT", name: "txt.example.com", content: hostile });
  const panel = await Panel.start(t, { fake });
  const api = await panel.client();
  const domainId = await seedPublishing(api);
  const home = await api.post("/api/mappings", { hostname: "home.example.com", service: "http://127.0.0.1:3000", domain_id: domainId });
  assert.equal(home.status, 200, JSON.stringify(home.data));
  const otherId = (await fake.cmd("addTunnel", { account_id: ACCOUNT, name: hostile })).id;
  const other = await api.post("/api/mappings", {
    hostname: "other.example.com", service: "http://127.0.0.1:5000", domain_id: domainId, tunnel_id: otherId,
  });
  assert.equal(other.status, 200, JSON.stringify(other.data));

  const page = await newPage(t, browser);
  const messages = await recordViolations(page);
  await login(page, panel);
  await page.locator("#nav-tunnels").waitFor({ state: "visible" });

  // The other machine's tunnel, by its name, in the picker, the context bar and the list.
  await nav(page, "mappings");
  const picked = page.locator("#mapping-tunnel-picker .item h2", { hasText: hostile });
  await picked.waitFor();
  assert.equal(await picked.textContent(), hostile);
  await page.locator("#mapping-tunnel-picker .item", { hasText: hostile }).locator('button[data-act="manage"]').click();
  await page.locator("#mapping-context-label strong").filter({ hasText: hostile }).waitFor();
  await page.locator("#mapping-list .item").filter({ hasText: "other.example.com" }).waitFor();
  await nav(page, "tunnels");
  const managed = page.locator("#tunnels-manage-list .item h2", { hasText: hostile });
  await managed.waitFor();
  assert.equal(await managed.textContent(), hostile);

  // The record's content in the DNS table of the domain detail.
  await nav(page, "domains");
  await page.locator("#domain-list .item").first().locator('button[data-act="dns"]').click();
  const cell = page.locator("#domain-detail td", { hasText: "alert(2)" });
  await cell.waitFor();
  assert.equal(await cell.textContent(), hostile);

  for (const name of ["overview", "credential", "remote", "cache", "tunnel", "account"]) await nav(page, name);
  await page.locator("#tunnel-info code").first().waitFor({ state: "attached" });

  // Nothing of the markup became an element, and nothing was blocked or reported.
  assert.equal(await page.locator("#app img:not(.brand-logo):not(#totp-qr), #app script").count(), 0);
  assert.deepEqual(await page.evaluate(() => window.__violations), []);
  assert.deepEqual(messages, []);
  assert.deepEqual(page.errors, []);
  assert.deepEqual(page.dialogLog, []);
});
