// The fake Cloudflare's Notifications answers against the official shapes of those
// operations (the openapi subset beside the project): notification policies, webhook
// destinations, the mechanisms' eligibility and the alert types, their creations and
// deletions, and the refusal of a token that lacks the permission. No browser: the fake
// process is asked over HTTP.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { ACCOUNT, CLOUDFLARE_SUBSET, FakeCloudflare, TOKEN, checker } from "./harness.mjs";

const TUNNEL = "f70ff985-a4ef-4643-bbbc-4a0ed4fc8415";

test("the fake's Notifications answers have the shapes Cloudflare documents", { skip: !existsSync(CLOUDFLARE_SUBSET) && "the subset is not beside the project" }, async (t) => {
  const check = checker();
  const fake = await FakeCloudflare.start(t);
  await fake.seedAccount();
  const base = "/accounts/{account_id}/alerting/v3";
  // `template` is the path below alerting/v3 as the subset names it; `id` fills its braces.
  const call = async (method, template, id, body, expected) => {
    const path = template.replace(/\{[a-z_]+\}/, id || "");
    const res = await fetch(`${fake.baseUrl}/client/v4/accounts/${ACCOUNT}/alerting/v3/${path}`, {
      method, headers: { Authorization: "Bearer " + TOKEN, "Content-Type": "application/json" },
      body: body ? JSON.stringify(body) : undefined,
    });
    const data = await res.json();
    assert.equal(res.status, expected, JSON.stringify(data));
    check(method, `${base}/${template}`, res.status, data);
    return data.result;
  };

  await call("GET", "available_alerts", "", null, 200);
  const eligible = await call("GET", "destinations/eligible", "", null, 200);
  assert.equal(eligible.webhooks.eligible, true);
  await call("GET", "destinations/webhooks", "", null, 200);
  const hook = await call("POST", "destinations/webhooks", "", { name: "Quorvane: tunnel health", url: "https://hooks.example.net/x", secret: "s3cret" }, 201);
  const hooks = await call("GET", "destinations/webhooks", "", null, 200);
  assert.deepEqual(hooks.map((h) => h.id), [hook.id]);
  assert.equal("secret" in hooks[0], false);

  const policy = { name: "Quorvane: tunnel health", description: "Health of the tunnels", enabled: true,
    alert_type: "tunnel_health_event", mechanisms: { email: [{ id: "ops@example.com" }], webhooks: [{ id: hook.id }] },
    filters: { tunnel_id: [TUNNEL] } };
  const made = await call("POST", "policies", "", policy, 200);
  const got = await call("GET", "policies/{policy_id}", made.id, null, 200);
  assert.deepEqual(got.filters, policy.filters);
  await call("PUT", "policies/{policy_id}", made.id, { ...policy, enabled: false }, 200);
  const listed = await call("GET", "policies", "", null, 200);
  assert.equal(listed[0].enabled, false);
  await call("POST", "policies", "", { ...policy, mechanisms: { webhooks: [{ id: "0".repeat(32) }] } }, 400);
  await call("DELETE", "policies/{policy_id}", made.id, null, 200);
  await call("GET", "policies/{policy_id}", made.id, null, 404);
  await call("DELETE", "destinations/webhooks/{webhook_id}", hook.id, null, 200);
  await call("DELETE", "destinations/webhooks/{webhook_id}", hook.id, null, 404);

  await fake.cmd("denyPermission", { token: TOKEN, permission: "Notifications Write" });
  await call("GET", "policies", "", null, 403);
  await call("POST", "destinations/webhooks", "", { name: "x", url: "https://hooks.example.net/x" }, 403);
});
