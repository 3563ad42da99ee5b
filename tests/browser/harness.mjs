// Shared pieces of the console's browser tests: the real panel executable with its own
// port and data directory, the fake Cloudflare API as a process, Debian's Chromium
// driven by playwright-core, and small helpers to seed and read state.
//
// Every process started here is ended by the test that started it (`t.after`), and a
// backstop kills whatever is left when the test process exits.
import { spawn } from "node:child_process";
import { once } from "node:events";
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";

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

async function freePort() {
  const server = createServer();
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  const { port } = server.address();
  server.close();
  await once(server, "close");
  return port;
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
        return res.ok;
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
    const call = async (method, path, body) => {
      const r = await fetch(base + path, {
        method,
        headers: { "Content-Type": "application/json", Authorization: "Bearer " + token },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      const type = r.headers.get("content-type") || "";
      const data = type.includes("application/json") ? await r.json() : null;
      return { status: r.status, json: type.includes("application/json"), data };
    };
    return {
      get: (p) => call("GET", p),
      post: (p, b = {}) => call("POST", p, b),
      put: (p, b = {}) => call("PUT", p, b),
      del: (p) => call("DELETE", p),
      // Whether the panel serves an endpoint: unknown paths answer the console page.
      has: async (p) => (await call("GET", p)).json,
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
export async function newPage(t, browser, { width = 1366, height = 900 } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, locale: "zh-CN" });
  t.after(() => context.close());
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
  const page = await context.newPage();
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
  await page.click(`.nav-item[data-nav="${name}"]`);
  await page.locator(`.panel[data-panel="${name}"].active`).waitFor({ state: "visible" });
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
