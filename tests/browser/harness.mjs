// Shared pieces of the console's browser tests: the real panel executable with its own
// port and data directory, the fake Cloudflare API as a process, Debian's Chromium
// driven by playwright-core, and small helpers to seed and read state.
//
// Every process started here is ended by the test that started it (`t.after`), and a
// backstop kills whatever is left when the test process exits.
import { spawn } from "node:child_process";
import { once } from "node:events";
import {
  appendFileSync, existsSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, statSync,
} from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";
import Ajv from "ajv";
import Ajv2020 from "ajv/dist/2020.js";
import addFormats from "ajv-formats";
import { parse as parseYaml } from "yaml";

export const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const BUILD = resolve(ROOT, process.env.BUILD_DIR || "build");
export const PANEL_BIN = process.env.QUORVANE_BIN || join(BUILD, "quorvane");
export const FAKE_BIN = process.env.FAKE_CLOUDFLARE_BIN || join(BUILD, "tests", "fake_cloudflare");
export const ADMIN_PASSWORD = "first-password";
export const ACCOUNT = "6f1c3d5e7a9b4c2d8e0f1a2b3c4d5e6f";
export const TOKEN = "cf-token-abcdef123456";
// Conditions are waited for, never slept on; a slow CI machine gets generous limits.
export const WAIT = 30_000;

const children = new Set();
process.on("exit", () => {
  for (const child of children) {
    try {
      child.kill("SIGKILL");
    } catch (_) {
      // already gone
    }
  }
});

function track(child) {
  children.add(child);
  child.once("exit", () => children.delete(child));
  return child;
}

// A local port nobody listens on (free when asked).
export async function freePort() {
  const server = createServer();
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  const { port } = server.address();
  server.close();
  await once(server, "close");
  return port;
}

// True when process `pid` holds a socket listening on TCP `port`. An answer on the port
// proves nothing alone: when another test's panel took the port first, that panel answers
// while this one is about to stop for want of it.
function listensOn(pid, port) {
  const inodes = new Set();
  for (const table of ["tcp", "tcp6"]) {
    let text = "";
    try {
      text = readFileSync(`/proc/${pid}/net/${table}`, "utf8");
    } catch (_) {
      continue;
    }
    for (const line of text.split("\n").slice(1)) {
      const f = line.trim().split(/\s+/);
      // f[1] is the local address as HEXADDR:HEXPORT, f[3] the state (0A: LISTEN), f[9] the inode.
      if (f.length > 9 && f[3] === "0A" && parseInt(f[1].split(":").pop(), 16) === port) inodes.add(f[9]);
    }
  }
  let fds = [];
  try {
    fds = readdirSync(`/proc/${pid}/fd`);
  } catch (_) {
    return false;
  }
  return fds.some((fd) => {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`));
      return m !== null && inodes.has(m[1]);
    } catch (_) {
      return false;
    }
  });
}

async function waitFor(check, what, timeout = WAIT) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function killAndWait(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = once(child, "exit");
  child.kill("SIGKILL");
  await exited;
}

// ---------------------------------------------------------------- fake Cloudflare

export class FakeCloudflare {
  static async start(t) {
    const child = track(spawn(FAKE_BIN, [], { stdio: ["pipe", "pipe", "inherit"] }));
    const fake = new FakeCloudflare(child);
    t.after(() => fake.stop());
    const first = await fake.next();
    assert.match(first, /^ready /);
    fake.baseUrl = first.slice("ready ".length).trim();
    return fake;
  }

  constructor(child) {
    this.child = child;
    this.lines = [];
    this.waiters = [];
    createInterface({ input: child.stdout }).on("line", (line) => {
      const waiter = this.waiters.shift();
      if (waiter) waiter.resolve(line);
      else this.lines.push(line);
    });
    child.once("exit", () => {
      for (const waiter of this.waiters.splice(0)) waiter.reject(new Error("fake Cloudflare ended"));
    });
    this.queue = Promise.resolve();
  }

  next() {
    if (this.lines.length) return Promise.resolve(this.lines.shift());
    return new Promise((resolveLine, reject) => this.waiters.push({ resolve: resolveLine, reject }));
  }

  // One command at a time, answered in order.
  cmd(op, fields = {}) {
    const run = async () => {
      this.child.stdin.write(JSON.stringify({ op, ...fields }) + "\n");
      const answer = JSON.parse(await this.next());
      if (!answer.ok) throw new Error(`fake ${op}: ${answer.error}`);
      return answer;
    };
    const result = this.queue.then(run, run);
    this.queue = result.catch(() => {});
    return result;
  }

  async seedAccount() {
    await this.cmd("addAccount", { id: ACCOUNT, name: "Main" });
    await this.cmd("addToken", { token: TOKEN });
    this.zoneId = (await this.cmd("addZone", { name: "example.com", account_id: ACCOUNT })).id;
    return this.zoneId;
  }

  async records(zoneId = this.zoneId) {
    return (await this.cmd("records", { zone_id: zoneId })).records;
  }

  async record(name, type = "CNAME", zoneId = this.zoneId) {
    return (await this.records(zoneId)).find((r) => r.name === name && r.type === type) || null;
  }

  async tunnels() {
    return (await this.cmd("tunnels")).tunnels.filter((t) => !t.deleted_at);
  }

  // The tunnel's uploaded ingress list as [hostname, service] pairs.
  async ingress(tunnelId) {
    const list = (await this.cmd("ingress", { tunnel_id: tunnelId })).ingress || [];
    return list.map((r) => [r.hostname || "", r.service || ""]);
  }

  async requestCount(method, path) {
    return (await this.cmd("requests", { method, path })).requests.length;
  }

  async stop() {
    this.child.stdin.end();
    await killAndWait(this.child);
  }
}

// ---------------------------------------------------------------- the panel

export class Panel {
  // Starts build/quorvane on a free port with a fresh data directory.
  static async start(t, { fake, env = {}, pathPrefix = "" } = {}) {
    const dir = mkdtempSync(join(tmpdir(), "quorv-browser-"));
    const panel = new Panel(dir);
    t.after(() => panel.stop());
    t.after(() => assert.deepEqual(panel.apiMismatches, [], "answers that docs/openapi.yaml does not describe"));
    for (let attempt = 0; ; attempt++) {
      const port = await freePort();
      try {
        await panel.launch(port, fake, env, pathPrefix);
        return panel;
      } catch (e) {
        // Another process may have taken the port in between; try a new one.
        if (panel.child) await killAndWait(panel.child);
        if (attempt >= 2) throw e;
      }
    }
  }

  constructor(dir) {
    this.dir = dir;
    this.dataDir = join(dir, "data");
    this.log = "";
    this.apiMismatches = [];
  }

  async launch(port, fake, env, pathPrefix) {
    this.base = `http://127.0.0.1:${port}`;
    const childEnv = {
      PATH: (pathPrefix ? pathPrefix + ":" : "") + (process.env.PATH || "/usr/bin:/bin"),
      HOME: this.dir,
      TMPDIR: this.dir,
      QUORV_ADMIN_PASSWORD: ADMIN_PASSWORD,
      // Nothing may reach the network: the release service points at a closed port.
      QUORV_RELEASE_API_BASE: "http://127.0.0.1:9",
      QUORV_CF_API_BASE: fake ? fake.baseUrl : "http://127.0.0.1:9",
      ...env,
    };
    const child = track(spawn(PANEL_BIN, ["-listen", `127.0.0.1:${port}`, "-data", this.dataDir], {
      cwd: this.dir,
      env: childEnv,
      stdio: ["ignore", "ignore", "pipe"],
    }));
    this.child = child;
    child.stderr.on("data", (d) => { this.log += d; });
    await waitFor(async () => {
      if (child.exitCode !== null) throw new Error("panel exited: " + this.log);
      try {
        const res = await fetch(this.base + "/api/health");
        return res.ok && listensOn(child.pid, port);
      } catch (_) {
        return false;
      }
    }, "the panel to answer /api/health");
    this.version = (await (await fetch(this.base + "/api/health")).json()).version;
  }

  async stop() {
    // A connector the panel started outlives it by design; end it by its pid file.
    const pidFile = join(this.dataDir, "cloudflared.pid");
    if (this.child) await killAndWait(this.child);
    if (existsSync(pidFile)) {
      const pid = Number(readFileSync(pidFile, "utf8").trim());
      if (pid > 1) {
        try {
          process.kill(pid, "SIGKILL");
        } catch (_) {
          // already gone
        }
      }
    }
    rmSync(this.dir, { recursive: true, force: true });
  }

  // A logged-in API client (bearer token), for seeding and probing.
  async client(password = ADMIN_PASSWORD) {
    const res = await fetch(this.base + "/api/login", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ username: "admin", password }),
    });
    assert.equal(res.status, 200, "login for seeding");
    const { token } = await res.json();
    const base = this.base;
    const mismatches = this.apiMismatches;
    const call = async (method, path, body) => {
      const r = await fetch(base + path, {
        method,
        headers: { "Content-Type": "application/json", Authorization: "Bearer " + token },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      const type = r.headers.get("content-type") || "";
      const raw = Buffer.from(await r.arrayBuffer());
      const data = type.includes("application/json") ? JSON.parse(raw.toString("utf8")) : null;
      // The seeding client's answers are held to the document as well.
      const found = apiAnswerProblem(method, new URL(base + path).pathname, r.status, type, raw);
      if (found) mismatches.push(found);
      return { status: r.status, json: type.includes("application/json"), data };
    };
    return {
      get: (p) => call("GET", p),
      post: (p, b = {}) => call("POST", p, b),
      put: (p, b = {}) => call("PUT", p, b),
      del: (p) => call("DELETE", p),
    };
  }
}

// Stores the credential and binds example.com through the API; returns the domain id.
export async function seedPublishing(api) {
  const cred = await api.put("/api/credential", { api_token: TOKEN });
  assert.equal(cred.status, 200, JSON.stringify(cred.data));
  const bound = await api.post("/api/domains", { name: "example.com" });
  assert.equal(bound.status, 200, JSON.stringify(bound.data));
  return bound.data.domain.id;
}

// One test's world: a fake Cloudflare with its account, a panel pointed at it, an API
// client of that panel and a page logged in to it. With `domain`, the token is saved and
// example.com bound (domainId) before the page opens, and `map(hostname, service)` adds
// a mapping under it through the API, returning the answer's data.
export async function setup(t, browser, { domain = false } = {}) {
  const fake = await FakeCloudflare.start(t);
  await fake.seedAccount();
  const panel = await Panel.start(t, { fake });
  const api = await panel.client();
  const domainId = domain ? await seedPublishing(api) : undefined;
  const page = await newPage(t, browser);
  await login(page, panel);
  const map = async (hostname, service) => {
    assert.ok(domain, "map needs a world made with { domain: true }");
    const res = await api.post("/api/mappings", { hostname, service, domain_id: domainId });
    assert.equal(res.status, 200, JSON.stringify(res.data));
    return res.data;
  };
  return { fake, panel, api, page, domainId, map };
}

// ---------------------------------------------------------------- the API document

// Every /api/ answer a page receives is checked against docs/openapi.yaml: the route,
// the method and the status must be documented and a JSON body must match the schema.
const API_DOC = join(ROOT, "docs", "openapi.yaml");
const STATUS_OF_FRONT = ["403", "405", "413", "500", "503"];
let apiCheck = null;
// Which documented answers the tests met ("GET /api/mappings/{id} 404"); written to the
// file named by QUORV_API_COVERAGE when the test process ends.
const answersSeen = new Set();
process.on("exit", () => {
  const file = process.env.QUORV_API_COVERAGE;
  if (file && answersSeen.size) appendFileSync(file, [...answersSeen].join("\n") + "\n");
});

// "#/components/schemas/X" becomes "#/$defs/X", so that one schema carries its refs.
function localRefs(value) {
  if (Array.isArray(value)) return value.map(localRefs);
  if (value === null || typeof value !== "object") return value;
  const out = {};
  for (const [key, inner] of Object.entries(value)) {
    out[key] = key === "$ref" && typeof inner === "string"
      ? inner.replace(/^#\/components\/schemas\//, "#/$defs/")
      : localRefs(inner);
  }
  return out;
}

function loadApiCheck() {
  if (apiCheck) return apiCheck;
  const doc = parseYaml(readFileSync(API_DOC, "utf8"));
  assert.equal(doc.openapi, "3.1.0", "docs/openapi.yaml: openapi");
  // Strict: a misspelt keyword in the document is an error, not a schema that allows all.
  const ajv = new Ajv2020({ allErrors: true, strict: true, strictTypes: false, strictRequired: false });
  addFormats(ajv);
  const defs = localRefs(doc.components?.schemas || {});
  const compiled = new Map();
  const routes = Object.entries(doc.paths).map(([template, item]) => ({
    template,
    item,
    params: (template.match(/\{/g) || []).length,
    pattern: new RegExp("^" + template.split(/\{[^}]+\}/).map(escapeRegExp).join("[^/]+") + "$"),
  }));
  // A path without parameters wins over a template that also matches it.
  routes.sort((a, b) => a.params - b.params);
  const resolve = (response) => {
    for (let hops = 0; response && response.$ref && hops < 8; hops++) {
      const name = response.$ref.replace(/^#\/components\/responses\//, "");
      response = doc.components?.responses?.[name];
    }
    return response;
  };
  const validator = (key, schema) => {
    if (!compiled.has(key)) compiled.set(key, ajv.compile({ ...localRefs(schema), $defs: defs }));
    return compiled.get(key);
  };
  // Every schema compiles now, so a broken one fails the first test, not only the test
  // that happens to meet its answer.
  for (const { template, item } of routes) {
    for (const [method, op] of Object.entries(item)) {
      for (const [status, response] of Object.entries(op.responses || {})) {
        const schema = resolve(response)?.content?.["application/json"]?.schema;
        if (schema) validator(`${method} ${template} ${status}`, schema);
      }
    }
  }
  for (const status of STATUS_OF_FRONT) {
    const schema = resolve(doc["x-front-answers"]?.responses?.[status])?.content?.["application/json"]?.schema;
    if (schema) validator(`front ${status}`, schema);
  }

  // The problem with one answer, or null when the document describes it.
  const problem = (method, path, status, contentType, body) => {
    const route = routes.find((r) => r.pattern.test(path));
    const what = `${method} ${path} → ${status}`;
    if (!route) return `${what}: no such path in docs/openapi.yaml`;
    answersSeen.add(`${method} ${route.template} ${status}`);
    const op = route.item[method.toLowerCase()];
    let response = op && resolve(op.responses?.[String(status)] || op.responses?.default);
    let key = `${method.toLowerCase()} ${route.template} ${status}`;
    if (!response && (STATUS_OF_FRONT.includes(String(status)))) {
      if (!op && status !== 405) return `${what}: method not documented for ${route.template}`;
      response = resolve(doc["x-front-answers"]?.responses?.[String(status)]);
      key = `front ${status}`;
    }
    if (!op && !response) return `${what}: method not documented for ${route.template}`;
    if (!response) return `${what}: status not documented for ${method} ${route.template}`;
    const media = (contentType || "").split(";")[0].trim().toLowerCase();
    const content = response.content || {};
    if (Object.keys(content).length === 0) {
      return body && body.length ? `${what}: the document says no body, got ${media}` : null;
    }
    if (!content[media]) return `${what}: ${media || "no content type"} is not documented`;
    if (media !== "application/json" || !content[media].schema) return null;
    let value;
    try {
      value = JSON.parse(body.toString("utf8"));
    } catch (e) {
      return `${what}: the body is not JSON (${e.message})`;
    }
    const validate = validator(key, content[media].schema);
    if (validate(value)) return null;
    const text = JSON.stringify(value);
    return `${what}: ${ajv.errorsText(validate.errors, { separator: "; " })} in ${text.slice(0, 400)}`;
  };
  apiCheck = { problem };
  return apiCheck;
}

// What docs/openapi.yaml finds wrong with one answer, or null when it describes it.
export function apiAnswerProblem(method, path, status, contentType, body) {
  return loadApiCheck().problem(method, path, status, contentType, body);
}

// Starts checking one answer the page received; never throws. Answers whose body the
// browser no longer holds (the page moved on) are counted, not judged.
async function checkApiAnswer(page, response) {
  const url = new URL(response.url());
  let origin = null;
  try {
    origin = new URL(response.frame().url()).origin;
  } catch (_) {
    // a worker or a frame already gone: the panel is the only origin the tests use
  }
  if ((origin && origin !== "null" && url.origin !== origin) || !url.pathname.startsWith("/api/")) return;
  const method = response.request().method();
  const status = response.status();
  let body = null;
  if (status !== 204 && status !== 304 && (status < 300 || status >= 400)) {
    try {
      body = await response.body();
    } catch (_) {
      page.apiUnchecked++;
      return;
    }
  }
  page.apiChecked++;
  const found = loadApiCheck().problem(method, url.pathname, status, response.headers()["content-type"], body);
  if (found) page.apiMismatches.push(found);
}

// ---------------------------------------------------------------- the browser

// playwright-core gives every launch a fresh, empty profile directory of its own.
export async function launchBrowser() {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM_PATH || "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-dev-shm-usage",
    ],
  });
  return browser;
}

// A fresh page in its own context. Dialogs are answered by `page.dialogs` (a queue of
// true/false/strings); an unexpected dialog (an alert above all) fails the test.
// The browser's language is Chinese unless `locale` says otherwise: the console takes
// its first language from the browser, and the tests find elements by their Chinese text.
export async function newPage(t, browser, { width = 1366, height = 900, locale = "zh-CN" } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, locale });
  loadApiCheck();
  let page = null;
  t.after(async () => {
    // The answers still being read are judged before the context (and their bodies) go.
    try {
      if (page) await Promise.allSettled(page.apiChecks);
    } finally {
      await context.close();
    }
    if (page) {
      assert.deepEqual(page.apiMismatches, [], "answers that docs/openapi.yaml does not describe");
    }
  });
  context.setDefaultTimeout(WAIT);
  context.setDefaultNavigationTimeout(WAIT);
  // Every toast is recorded, so that one replaced at once by the next is still seen.
  await context.addInitScript(() => {
    window.__toasts = [];
    document.addEventListener("DOMContentLoaded", () => {
      const el = document.getElementById("toast");
      if (!el) return;
      new MutationObserver(() => {
        window.__toasts.push({ text: el.textContent, err: el.classList.contains("err") });
      }).observe(el, { childList: true, characterData: true, subtree: true });
    });
  });
  page = await context.newPage();
  page.apiChecks = [];
  page.apiMismatches = [];
  page.apiChecked = 0;
  page.apiUnchecked = 0;
  page.on("response", (response) => { page.apiChecks.push(checkApiAnswer(page, response)); });
  page.toastsSeen = 0;
  page.on("load", () => { page.toastsSeen = 0; });
  page.dialogs = [];
  page.dialogLog = [];
  page.errors = [];
  page.on("pageerror", (e) => page.errors.push(String(e)));
  page.on("dialog", async (dialog) => {
    page.dialogLog.push({ type: dialog.type(), message: dialog.message() });
    const answer = page.dialogs.shift();
    if (dialog.type() === "alert" || answer === undefined) {
      page.unexpectedDialog = dialog.message();
      await dialog.dismiss();
    } else if (answer === false) {
      await dialog.dismiss();
    } else {
      await dialog.accept(typeof answer === "string" ? answer : undefined);
    }
  });
  return page;
}

export async function login(page, panel, password = ADMIN_PASSWORD) {
  await page.goto(panel.base + "/");
  await page.locator("#view-login").waitFor({ state: "visible" });
  await page.fill("#login-username", "admin");
  await page.fill("#login-password", password);
  await page.click('#login-form button[type="submit"]');
  await page.locator("#view-app").waitFor({ state: "visible" });
}

export async function nav(page, name) {
  // On a phone the list sits behind the menu button.
  const toggle = page.locator("#nav-toggle");
  if (await toggle.isVisible() && (await toggle.getAttribute("aria-expanded")) !== "true") await toggle.click();
  await page.click(`.nav-item[data-nav="${name}"]`);
  const panel = page.locator(`.panel[data-panel="${name}"].active`);
  await panel.waitFor({ state: "visible" });
  // As a user waits for the panel to fill in before typing into it; a test that holds
  // the panel's requests on purpose goes on after a while.
  await page.locator(`.panel[data-panel="${name}"].active:not([aria-busy])`)
    .waitFor({ timeout: 10000 }).catch(() => {});
}

// Waits until a toast (since the last one matched) shows a text matching `expected`
// (string: exact; RegExp: match); returns whether it was an error toast.
export async function expectToast(page, expected) {
  const pattern = expected instanceof RegExp ? expected : new RegExp("^" + escapeRegExp(expected) + "$");
  let found = null;
  try {
    await waitFor(async () => {
      const toasts = await page.evaluate(() => window.__toasts || []);
      for (let i = page.toastsSeen; i < toasts.length; i++) {
        if (pattern.test(toasts[i].text)) {
          page.toastsSeen = i + 1;
          found = toasts[i];
          return true;
        }
      }
      return false;
    }, "a toast " + pattern);
  } catch (e) {
    const toasts = await page.evaluate(() => window.__toasts || []);
    throw new Error(`${e.message}; toasts so far: ${JSON.stringify(toasts.map((x) => x.text))}`);
  }
  return found.err;
}

export function escapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

export async function until(check, what, timeout = WAIT) {
  return waitFor(check, what, timeout);
}

// The fake connector program ("cloudflared") that the connector tests put on PATH, when
// this checkout has one.
export function fakeConnectorDir() {
  const stack = [join(ROOT, "tests", "fakes"), join(BUILD, "tests")].filter((d) => existsSync(d));
  while (stack.length) {
    const d = stack.pop();
    for (const name of readdirSync(d)) {
      const p = join(d, name);
      const st = statSync(p);
      if (st.isDirectory()) stack.push(p);
      else if (name === "cloudflared" && (st.mode & 0o111)) return d;
    }
  }
  return null;
}

// ---------------------------------------------------------------- the console's own dialogs

// Waits for the console's modal dialog (js/dialog.js), answers it and returns its text:
// true confirms, false cancels, a string is typed into its field and confirmed.
export async function answerDialog(page, answer) {
  const dialog = page.locator("dialog.dialog[open]");
  await dialog.waitFor({ state: "visible" });
  const text = (await dialog.locator(".dialog-text").allTextContents()).join("");
  if (typeof answer === "string") await dialog.locator("input").fill(answer);
  if (answer === false) await dialog.getByRole("button", { name: "取消" }).click();
  else await dialog.locator('.dialog-actions button[type="submit"]').click();
  await dialog.waitFor({ state: "detached" });
  return text;
}

// The guidance shown in the form `formSelector` (errors.js): its sentence, without the
// raw text kept behind "详情".
export async function formError(page, formSelector, expected) {
  const box = page.locator(`${formSelector} .form-error`);
  await box.locator(".form-error-text").filter({ hasText: expected }).waitFor();
  return box.locator(".form-error-text").textContent();
}

// ---------------------------------------------------------------- Cloudflare's own shapes

// The openapi subset of Cloudflare's API kept beside the project; tests that check the
// fake against it are skipped when it is absent.
export const CLOUDFLARE_SUBSET = join(ROOT, "..", "shared", "cloudflare-api", "openapi-subset.json");

// A check of one answer of the fake against the subset: check(method, path template as
// the subset names it, status, body) fails the test when the subset has no such answer or
// the body does not fit its schema.
export function checker() {
  const doc = JSON.parse(readFileSync(CLOUDFLARE_SUBSET, "utf8"));
  const ajv = new Ajv({ strict: false, allErrors: true, validateFormats: false });
  return (method, path, status, body) => {
    const op = doc.paths[path] && doc.paths[path][method.toLowerCase()];
    assert.ok(op, `${method} ${path} is in the subset`);
    const answer = op.responses[String(status)] || op.responses[`${String(status)[0]}XX`];
    assert.ok(answer, `${method} ${path} answers ${status} in the subset`);
    const schema = answer.content["application/json"].schema;
    const validate = ajv.compile({ ...schema, components: doc.components });
    assert.ok(validate(body), `${method} ${path} ${status}: ${ajv.errorsText(validate.errors)}\n${JSON.stringify(body)}`);
  };
}
