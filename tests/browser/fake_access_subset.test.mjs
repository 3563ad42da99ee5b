// The fake Cloudflare's Access answers against the official shapes of those operations
// (the openapi subset beside the project): applications, reusable policies and identity
// providers, their creations and deletions, and the refusal of a token that lacks the
// permission. No browser: the fake process is asked over HTTP.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { ACCOUNT, CLOUDFLARE_SUBSET as SUBSET, FakeCloudflare, TOKEN, checker } from "./harness.mjs";

test("the fake's Access answers have the shapes Cloudflare documents", { skip: !existsSync(SUBSET) && "the subset is not beside the project" }, async (t) => {
  const check = checker();
  const fake = await FakeCloudflare.start(t);
  await fake.seedAccount();
  const base = `/accounts/{account_id}/access`;
  const call = async (method, kind, id, body, expected) => {
    const res = await fetch(`${fake.baseUrl}/client/v4/accounts/${ACCOUNT}/access/${kind}${id ? "/" + id : ""}`, {
      method, headers: { Authorization: "Bearer " + TOKEN, "Content-Type": "application/json" },
      body: body ? JSON.stringify(body) : undefined,
    });
    const data = await res.json();
    assert.equal(res.status, expected, JSON.stringify(data));
    const path = `${base}/${kind}${id ? (kind === "apps" ? "/{app_id}" : "/{policy_id}") : ""}`;
    // Making the one-time-PIN provider is not among the subset's operations.
    if (!(kind === "identity_providers" && method === "POST")) check(method, path, res.status, data);
    return data.result;
  };

  await call("GET", "identity_providers", "", null, 200);
  const otp = await call("POST", "identity_providers", "", { name: "One-time PIN login", type: "onetimepin", config: {} }, 201);
  await call("GET", "identity_providers", "", null, 200);
  const rules = { name: "Quorvane: app.example.com", decision: "allow",
    include: [{ email: { email: "alice@example.com" } }, { email_domain: { domain: "example.org" } }],
    exclude: [], require: [], session_duration: "24h" };
  const policy = await call("POST", "policies", "", rules, 201);
  await call("GET", "policies", policy.id, null, 200);
  await call("PUT", "policies", policy.id, { ...rules, session_duration: "6h" }, 200);
  await call("GET", "policies", "", null, 200);
  const app = { name: "app.example.com", domain: "app.example.com", type: "self_hosted",
    destinations: [{ type: "public", uri: "app.example.com" }], session_duration: "24h",
    allowed_idps: [otp.id], auto_redirect_to_identity: true, app_launcher_visible: false,
    policies: [{ id: policy.id, precedence: 1 }] };
  const made = await call("POST", "apps", "", app, 201);
  await call("GET", "apps", made.id, null, 200);
  await call("PUT", "apps", made.id, { ...app, domain: "new.example.com" }, 200);
  await call("GET", "apps", "", null, 200);
  const listed = await call("GET", "policies", policy.id, null, 200);
  assert.equal(listed.app_count, 1);
  await call("DELETE", "policies", policy.id, null, 400);  // still used
  await call("DELETE", "apps", made.id, null, 202);
  await call("DELETE", "policies", policy.id, null, 202);
  await call("GET", "apps", made.id, null, 404);

  await fake.cmd("denyPermission", { token: TOKEN, permission: "Access: Apps and Policies Write" });
  await call("GET", "apps", "", null, 403);
  await call("POST", "policies", "", rules, 403);
});
