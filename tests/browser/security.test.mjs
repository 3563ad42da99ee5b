// The console against a page of the same site: a page served from another port of this
// host makes the operator's logged-in browser post to the panel, as a form and as a
// no-cors text/plain fetch, and nothing is published; the console itself still works and
// runs under its content policy without a single violation.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { once } from "node:events";
import { FakeCloudflare, Panel, launchBrowser, login, nav, newPage, seedPublishing, until } from "./harness.mjs";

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
