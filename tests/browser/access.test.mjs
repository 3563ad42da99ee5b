// The console for keyboard, screen-reader and phone users: axe-core finds nothing on any
// panel at a desktop and a phone width; on a phone every tap target is at least 40 × 40
// px, nothing scrolls sideways and the panel starts on the first screen; the login works
// from the keyboard alone and starts in the user name; a panel switch moves the focus to
// the panel's heading and announces it; the skip link; Esc closes what is open.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import {
  ACCOUNT, ADMIN_PASSWORD, Panel, ROOT, launchBrowser, nav, newPage, setup, until,
} from "./harness.mjs";

const AXE_SOURCE = readFileSync(join(ROOT, "tests", "browser", "node_modules", "axe-core", "axe.min.js"), "utf8");
const DESKTOP = { width: 1440, height: 900 };
const PHONE = { width: 390, height: 844 };
const PANELS = ["overview", "credential", "domains", "mappings", "remote", "cache", "tunnel", "account", "audit", "alerts"];

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

// A world with a saved token, two bound domains and a few mappings, so that lists, rows
// and tables exist on every panel.
async function seededWorld(t) {
  const world = await setup(t, browser, { domain: true });
  const { fake, api } = world;
  await fake.cmd("addZone", { name: "example.org", account_id: ACCOUNT });
  const second = await api.post("/api/domains", { name: "example.org" });
  assert.equal(second.status, 200, JSON.stringify(second.data));
  for (const [hostname, service] of [
    ["app.example.com", "http://127.0.0.1:3000"],
    ["grafana.example.com", "http://127.0.0.1:3001"],
    ["a-rather-long-service-name-for-the-dashboard.example.com", "http://127.0.0.1:8080/with/a/long/path/that/keeps/going"],
  ]) await world.map(hostname, service);
  return world;
}

// The panel is shown, its loader has ended and its fade-in is over (a half-faded text
// would be measured at a contrast it never keeps).
async function settle(page) {
  await page.waitForFunction(() => !document.querySelector(".panel.active.loading"));
  await page.waitForFunction(() => document.getAnimations().every((a) =>
    a.playState === "finished" || a.effect.getComputedTiming().iterations === Infinity));
}

async function show(page, name) {
  await nav(page, name);
  await settle(page);
}

// axe-core is run with page.evaluate of its source: page.addScriptTag fails on this page
// ("This document requires 'TrustedScript' assignment": the CSP's Trusted Types refuse
// the script text it sets), while an evaluation through the browser's debugging protocol
// is not subject to the page's CSP, which stays in force for everything else.
async function axe(page) {
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(AXE_SOURCE);
  return page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ["violations"] });
    return result.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      help: v.help,
      nodes: v.nodes.map((n) => ({ target: n.target.join(" "), summary: n.failureSummary })),
    }));
  });
}

function describeViolations(where, violations) {
  return violations.map((v) => `${where}: ${v.id} (${v.impact}) ${v.help}\n` +
    v.nodes.map((n) => `    ${n.target}\n      ${String(n.summary).replace(/\n/g, "\n      ")}`).join("\n")).join("\n");
}

// Every visible control smaller than 40 × 40 px. A checkbox or switch inside a label is
// measured by its label, which takes the tap as well.
async function smallTargets(page) {
  return page.evaluate(() => {
    const selector = "a[href], button, input:not([type=hidden]), select, textarea, summary, [role=button], " +
      "[role=menuitem], [role=tab], [tabindex]:not([tabindex='-1'])";
    const out = [];
    const seen = new Set();
    for (const node of document.querySelectorAll(selector)) {
      let target = node;
      if (node.matches("input[type=checkbox], input[type=radio]") && node.closest("label")) target = node.closest("label");
      if (seen.has(target)) continue;
      seen.add(target);
      const style = getComputedStyle(target);
      if (style.visibility === "hidden" || target.closest(".hidden, [hidden]") || !target.getClientRects().length) continue;
      const box = target.getBoundingClientRect();
      // Off the page (the skip link until it is focused) is not on the screen.
      if (box.bottom <= 0 || box.right <= 0 || box.width === 0 || box.height === 0) continue;
      if (box.width < 39.5 || box.height < 39.5) {
        const name = (target.getAttribute("aria-label") || target.textContent || target.id || target.name || "").trim();
        out.push(`${target.tagName.toLowerCase()}${target.id ? "#" + target.id : ""}` +
          `${target.className && typeof target.className === "string" ? "." + target.className.trim().replace(/\s+/g, ".") : ""}` +
          ` "${name.slice(0, 30)}" ${Math.round(box.width)}x${Math.round(box.height)}`);
      }
    }
    return { count: seen.size, small: out };
  });
}

const sideways = (page) => page.evaluate(() => document.scrollingElement.scrollWidth - window.innerWidth);

test("axe-core finds no violation on any panel at 1440 and 390 px, also with the drawer open and several tunnels", async (t) => {
  const { fake, panel, page } = await seededWorld(t);
  const found = [];
  const figures = [];
  const check = async (where, on = page) => {
    const violations = await axe(on);
    figures.push(`${where}: ${violations.length} rules, ${violations.reduce((n, v) => n + v.nodes.length, 0)} nodes` +
      (violations.length ? " [" + violations.map((v) => v.id).join(", ") + "]" : ""));
    if (violations.length) found.push(describeViolations(where, violations));
  };
  // The login view, in a page without a session.
  const guest = await newPage(t, browser);
  await guest.goto(panel.base + "/");
  await guest.locator("#view-login").waitFor({ state: "visible" });
  for (const size of [DESKTOP, PHONE]) {
    await guest.setViewportSize(size);
    await check(`login at ${size.width}`, guest);
  }
  for (const size of [DESKTOP, PHONE]) {
    await page.setViewportSize(size);
    for (const name of PANELS) {
      await show(page, name);
      if (name === "mappings") await page.locator("#mapping-list .mapping-row").nth(2).waitFor();
      if (name === "domains") await page.locator("#domain-list .item").nth(1).waitFor();
      await check(`${name} at ${size.width}`);
    }
    // The mapping drawer with the form in it.
    await show(page, "mappings");
    await page.locator('#mapping-list .mapping-row button[data-act="edit"]').first().click();
    await page.locator("#mapping-drawer").waitFor({ state: "visible" });
    await settle(page);
    await check(`mapping drawer at ${size.width}`);
    await page.locator('#mapping-drawer [data-act="close-drawer"]').click();
    await page.locator("#mapping-drawer").waitFor({ state: "hidden" });
    // A domain's DNS records, a table that scrolls inside its own box.
    await show(page, "domains");
    await page.locator('#domain-list .item button[data-act="dns"]').first().click();
    await page.locator("#domain-detail table").waitFor();
    await check(`domain DNS detail at ${size.width}`);
    await page.locator('#domain-detail [data-act="close"]').click();
    await page.locator("#domain-detail").waitFor({ state: "hidden" });
  }
  // Two tunnels: the tunnels panel appears and the mappings panel starts with a picker.
  await fake.cmd("addTunnel", { account_id: ACCOUNT, name: "old-laptop" });
  for (const size of [DESKTOP, PHONE]) {
    await page.setViewportSize(size);
    await page.reload();
    await page.locator("#nav-tunnels").waitFor({ state: "attached" });
    await until(() => page.locator("#nav-tunnels").evaluate((b) => !b.classList.contains("hidden")), "the tunnels button");
    for (const name of ["tunnels", "mappings"]) {
      await show(page, name);
      await check(`${name} (two tunnels) at ${size.width}`);
    }
  }
  console.log("axe figures:\n  " + figures.join("\n  "));
  assert.equal(found.length, 0, "axe-core violations:\n" + found.join("\n"));
  assert.deepEqual(page.errors, []);
});

test("at 390 px the navigation is a menu, the panel starts on the first screen, taps are 40 px and nothing scrolls sideways", async (t) => {
  const { panel, page } = await seededWorld(t);
  await page.setViewportSize(PHONE);
  const offenders = [];
  const measure = async (where, on = page) => {
    const { count, small } = await smallTargets(on);
    assert.ok(count > 0, `${where}: no controls found`);
    for (const one of small) offenders.push(`${where}: ${one}`);
    const over = await sideways(on);
    assert.ok(over <= 0, `${where} scrolls ${over}px sideways`);
  };
  const guest = await newPage(t, browser, PHONE);
  await guest.goto(panel.base + "/");
  await guest.locator("#view-login").waitFor({ state: "visible" });
  await measure("login", guest);
  // The list is closed: the bar holds the logo and the menu button naming the panel.
  await page.reload();
  await page.locator('.panel[data-panel="overview"].active').waitFor();
  await settle(page);
  assert.ok(await page.locator("#main-nav").isHidden(), "the navigation list is folded away");
  assert.equal(await page.locator("#nav-toggle").getAttribute("aria-expanded"), "false");
  assert.equal((await page.locator("#nav-current").textContent()).trim(),
    (await page.locator('.nav-item[data-nav="overview"]').textContent()).trim());
  for (const name of PANELS) {
    await show(page, name);
    assert.ok(await page.locator("#main-nav").isHidden(), `the menu closes after choosing ${name}`);
    if (name === "mappings") await page.locator("#mapping-list .mapping-row").nth(2).waitFor();
    // Measured from the top of the page: the bar and the password banner stand above it.
    const top = await page.locator(`.panel[data-panel="${name}"] .page-head h1`)
      .evaluate((h) => h.getBoundingClientRect().top + window.scrollY);
    assert.ok(top < PHONE.height / 4, `${name}: the heading starts at ${top}px, within the first quarter of the screen`);
    await measure(name);
  }
  // The open menu: the navigation buttons, the version and the logout.
  await page.click("#nav-toggle");
  await page.locator("#main-nav").waitFor({ state: "visible" });
  await measure("open menu");
  await page.click("#nav-toggle");
  await page.locator("#main-nav").waitFor({ state: "hidden" });
  // A row's menu and the drawer.
  await show(page, "mappings");
  await page.locator("#mapping-list .mapping-row").nth(2).waitFor();
  await page.locator('#mapping-list .mapping-row button[data-act="menu"]').first().click();
  await page.locator("#mapping-list .row-menu:not(.hidden)").waitFor();
  await measure("row menu");
  await page.keyboard.press("Escape");
  await page.locator('#mapping-list .mapping-row button[data-act="edit"]').first().click();
  await page.locator("#mapping-drawer").waitFor({ state: "visible" });
  await settle(page);
  await measure("drawer");
  await page.keyboard.press("Escape");
  await page.locator("#mapping-drawer").waitFor({ state: "hidden" });
  // The DNS detail of a domain, whose table scrolls inside its own box.
  await show(page, "domains");
  await page.locator('#domain-list .item button[data-act="dns"]').first().click();
  await page.locator("#domain-detail table").waitFor();
  await measure("domain DNS detail");
  assert.deepEqual(offenders, [], "tap targets under 40 × 40 px:\n" + offenders.join("\n"));
  assert.deepEqual(page.errors, []);
});

test("placeholders reach 4.5:1 against their field and control edges 3:1 against the field and what is around it", async (t) => {
  const { page } = await seededWorld(t);
  const problems = [];
  for (const name of PANELS) {
    await show(page, name);
    problems.push(...await page.evaluate((panel) => {
      const rgba = (text) => {
        const m = text.match(/rgba?\(([^)]+)\)/);
        const [r, g, b, a = 1] = m ? m[1].split(/[\s,/]+/).filter(Boolean).map(Number) : [0, 0, 0, 0];
        return { r, g, b, a };
      };
      const over = (top, under) => ({
        r: top.r * top.a + under.r * (1 - top.a),
        g: top.g * top.a + under.g * (1 - top.a),
        b: top.b * top.a + under.b * (1 - top.a),
        a: 1,
      });
      const luminance = ({ r, g, b }) => {
        const lin = (c) => { c /= 255; return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4; };
        return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
      };
      const ratio = (x, y) => {
        const [hi, lo] = [luminance(x), luminance(y)].sort((p, q) => q - p);
        return (hi + 0.05) / (lo + 0.05);
      };
      // The colour an element's background shows, its own tint over its ancestors'.
      const backdrop = (node) => {
        const layers = [];
        for (let n = node; n && n.nodeType === 1; n = n.parentElement) layers.push(rgba(getComputedStyle(n).backgroundColor));
        let colour = rgba(getComputedStyle(document.documentElement).backgroundColor);
        if (colour.a === 0) colour = { r: 15, g: 20, b: 18, a: 1 };
        for (const layer of layers.reverse()) colour = over(layer, colour);
        return colour;
      };
      const out = [];
      const controls = document.querySelectorAll(".panel.active input:not([type=hidden]):not([type=checkbox]), .panel.active select, .panel.active textarea, .panel.active input.switch");
      for (const control of controls) {
        if (!control.getClientRects().length || control.closest(".sr-only, .hidden")) continue;
        const style = getComputedStyle(control);
        const field = backdrop(control);
        const around = backdrop(control.parentElement);
        const edge = over(rgba(style.borderTopColor), field);
        const id = control.id || control.name;
        if (ratio(edge, field) < 3) out.push(`${panel} ${id}: edge ${ratio(edge, field).toFixed(2)}:1 against the field`);
        if (ratio(edge, around) < 3) out.push(`${panel} ${id}: edge ${ratio(edge, around).toFixed(2)}:1 against its surroundings`);
        if (control.placeholder) {
          const text = over(rgba(getComputedStyle(control, "::placeholder").color), field);
          if (ratio(text, field) < 4.5) out.push(`${panel} ${id}: placeholder ${ratio(text, field).toFixed(2)}:1`);
        }
      }
      return out;
    }, name));
  }
  assert.deepEqual(problems, []);
});

test("the login works from the keyboard alone and a panel switch moves the focus to the heading and announces it", async (t) => {
  const panel = await Panel.start(t);
  const page = await newPage(t, browser);
  const focused = () => page.evaluate(() => {
    const a = document.activeElement;
    return a ? (a.id || a.dataset.nav || a.tagName.toLowerCase() + ":" + a.textContent.trim()) : "";
  });
  const announced = () => page.locator("#panel-announcer").textContent();
  await page.goto(panel.base + "/");
  await page.locator("#view-login").waitFor({ state: "visible" });
  assert.equal(await page.evaluate(() => document.querySelectorAll("#view-login h1").length), 1);
  assert.equal(await page.evaluate(() => document.querySelector("#view-login").tagName), "MAIN");
  await until(async () => (await focused()) === "login-username", "the cursor in the user name");
  await page.keyboard.type("admin");
  await page.keyboard.press("Tab");
  assert.equal(await focused(), "login-password");
  await page.keyboard.type(ADMIN_PASSWORD);
  await page.keyboard.press("Enter");
  await page.locator('.panel[data-panel="overview"].active').waitFor();
  const heading = (name) => `h1:${name}`;
  const overviewTitle = (await page.locator('.panel[data-panel="overview"] h1').textContent()).trim();
  await until(async () => (await focused()) === heading(overviewTitle), "the focus on the overview's heading");

  // One h1 in the app view, the active panel's.
  assert.equal(await page.evaluate(() => Array.from(document.querySelectorAll("#view-app h1"))
    .filter((h) => h.getClientRects().length).length), 1);
  assert.equal(await page.locator("main:visible").count(), 1);

  // From the heading back through the logout to the navigation, then Enter on a button.
  for (let i = 0; i < 12 && (await focused()) !== "mappings"; i++) await page.keyboard.press("Shift+Tab");
  assert.equal(await focused(), "mappings");
  await page.keyboard.press("Enter");
  await page.locator('.panel[data-panel="mappings"].active').waitFor();
  const mappingsTitle = (await page.locator('.panel[data-panel="mappings"] h1').textContent()).trim();
  await until(async () => (await focused()) === heading(mappingsTitle), "the focus on the mappings heading");
  await until(async () => (await announced()) === `已切换到 ${mappingsTitle}`, "the announcement of the mappings panel");
  assert.equal(await page.locator("#panel-announcer").getAttribute("aria-live"), "polite");

  // Back returns to the overview, with the focus and the announcement.
  await page.goBack();
  await page.locator('.panel[data-panel="overview"].active').waitFor();
  await until(async () => (await focused()) === heading(overviewTitle), "the focus on the overview's heading after Back");
  await until(async () => (await announced()) === `已切换到 ${overviewTitle}`, "the announcement after Back");

  // In English the announcement is English.
  await page.evaluate(() => localStorage.setItem("quorvane.lang", "en"));
  await page.reload();
  await page.locator('.panel[data-panel="overview"].active').waitFor();
  await nav(page, "cache");
  const cacheTitle = (await page.locator('.panel[data-panel="cache"] h1').textContent()).trim();
  await until(async () => (await announced()) === `Now showing ${cacheTitle}`, "the English announcement");
  assert.deepEqual(page.errors, []);
});

test("the skip link is the first stop, shows itself and leads to the panel's heading", async (t) => {
  const panel = await Panel.start(t);
  const page = await newPage(t, browser);
  await page.goto(panel.base + "/");
  await page.locator("#view-login").waitFor({ state: "visible" });
  // On the login view it is one Shift+Tab before the user name.
  await until(() => page.evaluate(() => document.activeElement.id === "login-username"), "the cursor in the user name");
  await page.keyboard.press("Shift+Tab");
  assert.equal(await page.evaluate(() => document.activeElement.id), "skip-link");
  await page.fill("#login-username", "admin");
  await page.fill("#login-password", ADMIN_PASSWORD);
  await page.press("#login-password", "Enter");
  await page.locator('.panel[data-panel="overview"].active').waitFor();
  await nav(page, "domains");
  const hashBefore = new URL(page.url()).hash;
  // It is the first stop of the page: the first focusable element, and going back from
  // the panel's heading through the navigation reaches it last.
  assert.equal(await page.evaluate(() => document.querySelector(
    "a[href], button:not(.hidden), input:not([type=hidden]), select, textarea, [tabindex]:not([tabindex='-1'])").id), "skip-link");
  await until(() => page.evaluate(() => document.activeElement.matches('.panel[data-panel="domains"] h1')), "the heading");
  for (let i = 0; i < 14 && (await page.evaluate(() => document.activeElement.id)) !== "skip-link"; i++) {
    await page.keyboard.press("Shift+Tab");
  }
  assert.equal(await page.evaluate(() => document.activeElement.id), "skip-link");
  const box = await page.locator("#skip-link").boundingBox();
  assert.ok(box.y >= 0 && box.height >= 20 && box.x >= 0, `the focused skip link is on the screen (${JSON.stringify(box)})`);
  await page.keyboard.press("Enter");
  await until(() => page.evaluate(() => document.activeElement.matches('.panel[data-panel="domains"] .page-head h1')),
    "the focus on the panel's heading");
  assert.equal(new URL(page.url()).hash, hashBefore, "the route is unchanged");
  assert.ok(await page.locator('.panel[data-panel="domains"]').isVisible());
});

test("Esc closes the drawer, a row menu, the DNS detail, a dialog and the phone menu", async (t) => {
  const { page } = await seededWorld(t);
  await page.setViewportSize(DESKTOP);
  await show(page, "mappings");
  const row = page.locator("#mapping-list .mapping-row").first();
  await page.locator("#mapping-list .mapping-row").nth(2).waitFor();

  // The drawer closes on Esc whether the focus is inside it or on the list beside it.
  for (const focusOutside of [false, true]) {
    await row.locator('button[data-act="edit"]').click();
    await page.locator("#mapping-drawer").waitFor({ state: "visible" });
    if (focusOutside) await page.focus("#mapping-search");
    await page.keyboard.press("Escape");
    await page.locator("#mapping-drawer").waitFor({ state: "hidden" });
  }

  // The row menu closes and gives the focus back to its button, also when the focus has
  // left the menu.
  for (const focusOutside of [false, true]) {
    await row.locator('button[data-act="menu"]').click();
    await page.locator("#mapping-list .row-menu:not(.hidden)").waitFor();
    if (focusOutside) await page.focus("#mapping-search");
    await page.keyboard.press("Escape");
    await page.locator("#mapping-list .row-menu:not(.hidden)").waitFor({ state: "detached" });
    assert.equal(await page.evaluate(() => document.activeElement.dataset.act), "menu");
  }

  // A dialog closes on Esc as a "no", and nothing behind it closes with it.
  await row.locator('button[data-act="edit"]').click();
  await page.locator("#mapping-drawer").waitFor({ state: "visible" });
  await page.locator('#mapping-drawer [data-act="close-drawer"]').click();
  await show(page, "domains");
  await page.locator('#domain-list .item button[data-act="dns"]').first().click();
  await page.locator("#domain-detail table").waitFor();
  await page.locator('#domain-list .item button[data-act="unbind"]').first().click();
  await page.locator("dialog.dialog[open]").waitFor();
  await page.keyboard.press("Escape");
  await page.locator("dialog.dialog[open]").waitFor({ state: "detached" });
  assert.ok(await page.locator("#domain-detail").isVisible(), "the DNS detail stays while the dialog closes");
  assert.equal(await page.locator("#domain-list .item").count(), 2, "nothing was unbound");

  // The DNS detail card closes on Esc; the focus stays on the page (the dialog gave it
  // back to the button that opened it, once that button is no longer busy).
  await until(() => page.evaluate(() => document.activeElement.dataset.act === "unbind"), "the focus back on 解除绑定");
  await page.keyboard.press("Escape");
  await page.locator("#domain-detail").waitFor({ state: "hidden" });
  assert.equal(await page.evaluate(() => document.activeElement.dataset.act), "unbind");
  // With the focus inside the card, closing it sends the focus to the panel's heading.
  await page.locator('#domain-list .item button[data-act="dns"]').first().click();
  await page.locator("#domain-detail table").waitFor();
  await page.focus('#domain-detail [data-act="close"]');
  await page.keyboard.press("Escape");
  await page.locator("#domain-detail").waitFor({ state: "hidden" });
  await until(() => page.evaluate(() => document.activeElement.matches(".panel.active .page-head h1")),
    "the focus on the heading");

  // The phone's navigation menu closes on Esc and the focus returns to its button.
  await page.setViewportSize(PHONE);
  await page.click("#nav-toggle");
  await page.locator("#main-nav").waitFor({ state: "visible" });
  assert.equal(await page.locator("#nav-toggle").getAttribute("aria-expanded"), "true");
  await page.keyboard.press("Escape");
  await page.locator("#main-nav").waitFor({ state: "hidden" });
  assert.equal(await page.evaluate(() => document.activeElement.id), "nav-toggle");
  assert.deepEqual(page.errors, []);
});
