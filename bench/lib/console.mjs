// The console's side of bench/console: logs in to the panel at argv[2] in Chromium and
// measures the mapping table. Each figure is taken RUNS times and the median printed
// (the maximum beside it), as one Markdown table.
//
//   node bench/lib/console.mjs http://127.0.0.1:PORT PASSWORD
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "../..");
const require = createRequire(join(root, "tests/browser/package.json"));
const { chromium } = require("playwright-core");

const [base, password] = process.argv.slice(2);
const RUNS = Number(process.env.RUNS || 5);
const KEYS = "app0012";

const median = (xs) => {
  const s = xs.slice().sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const ms = (x) => x.toFixed(1) + " ms";

// Before the page's scripts run: notes when the first row of the list is in the
// document and when the frame after it is drawn.
function watchFirstRows() {
  window.__bench = {};
  const look = () => {
    const list = document.getElementById("mapping-list");
    if (!list) return;
    new MutationObserver(() => {
      if (window.__bench.rows || !list.querySelector(".mapping-row")) return;
      window.__bench.rows = performance.now();
      requestAnimationFrame(() => setTimeout(() => { window.__bench.frame = performance.now(); }, 0));
    }).observe(list, { childList: true });
  };
  document.addEventListener("DOMContentLoaded", look);
}

async function openMappings(context) {
  const page = await context.newPage();
  await page.goto(base + "/#/mappings");
  await page.locator("#view-app").waitFor({ state: "visible" });
  // Without routes in the address the panel is reached by its navigation button.
  if (!(await page.locator('.panel[data-panel="mappings"].active').count())) {
    await page.evaluate(() => { window.__bench.clicked = performance.now(); });
    await page.click('.nav-item[data-nav="mappings"]');
  }
  await page.waitForFunction(() => window.__bench.frame, null, { timeout: 60_000 });
  const t = await page.evaluate(() => {
    const entry = performance.getEntriesByType("resource").filter((e) => /\/api\/mappings$/.test(e.name)).at(-1);
    return { ...window.__bench, answer: entry ? entry.responseEnd : NaN, bytes: entry ? entry.transferSize : 0 };
  });
  return { page, t };
}

// One keystroke into the search box, from keydown to the rows rebuilt (the input
// handlers done) and to the next frame drawn.
async function keystroke(page, key) {
  await page.evaluate(() => {
    const box = document.getElementById("mapping-search");
    window.__key = {};
    box.addEventListener("keydown", (e) => { window.__key.down = performance.now(); }, { once: true });
    // Added after the table's own listener, so it runs after the rows are rebuilt.
    box.addEventListener("input", () => {
      window.__key.handled = performance.now();
      requestAnimationFrame(() => setTimeout(() => { window.__key.frame = performance.now(); }, 0));
    }, { once: true });
  });
  await page.keyboard.press(key);
  await page.waitForFunction(() => window.__key.frame);
  return page.evaluate(() => ({ handled: window.__key.handled - window.__key.down, frame: window.__key.frame - window.__key.down }));
}

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM_PATH || "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run"],
});
try {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, locale: "zh-CN" });
  await context.addInitScript(watchFirstRows);
  // The session: one login through the form.
  const first = await context.newPage();
  await first.goto(base + "/");
  await first.fill("#login-username", "admin");
  await first.fill("#login-password", password);
  await first.click('#login-form button[type="submit"]');
  await first.locator("#view-app").waitFor({ state: "visible" });
  await first.close();

  const nav = [];
  const afterAnswer = [];
  const keysHandled = [];
  const keysFrame = [];
  let dom = null;
  let bytes = 0;
  for (let run = 0; run < RUNS; run++) {
    const { page, t } = await openMappings(context);
    nav.push(t.frame - (t.clicked || 0));
    afterAnswer.push(t.frame - t.answer);
    bytes = t.bytes || bytes;
    await page.click("#mapping-search");
    for (const key of KEYS) {
      const k = await keystroke(page, key);
      keysHandled.push(k.handled);
      keysFrame.push(k.frame);
    }
    if (run === RUNS - 1) {
      await page.fill("#mapping-search", "");
      await page.locator("#mapping-total").filter({ hasText: "共 2000 条" }).waitFor();
      const cdp = await context.newCDPSession(page);
      await cdp.send("HeapProfiler.collectGarbage");
      const heap = await cdp.send("Runtime.getHeapUsage");
      const counters = await cdp.send("Memory.getDOMCounters");
      const sizes = {};
      for (const size of ["50", "200"]) {
        await page.selectOption("#mapping-page-size", size);
        await page.locator("#mapping-list .mapping-row").nth(Number(size) - 1).waitFor();
        sizes[size] = await page.evaluate(() => ({
          elements: document.getElementsByTagName("*").length,
          rows: document.querySelectorAll("#mapping-list .mapping-row").length,
        }));
      }
      dom = { heap, counters, sizes };
    }
    await page.close();
  }

  const rows = [
    ["navigation to the first page of the list drawn (median / max)", `${ms(median(nav))} / ${ms(Math.max(...nav))}`, "—"],
    ["list answer arrived to the first page drawn (median / max)", `${ms(median(afterAnswer))} / ${ms(Math.max(...afterAnswer))}`, "≤ 300 ms"],
    [`one search keystroke, keydown to rows rebuilt (median / max of ${keysHandled.length})`, `${ms(median(keysHandled))} / ${ms(Math.max(...keysHandled))}`, "≤ 50 ms"],
    [`one search keystroke, keydown to the next frame (median / max of ${keysFrame.length})`, `${ms(median(keysFrame))} / ${ms(Math.max(...keysFrame))}`, "≤ 50 ms"],
    ["DOM elements, page size 50 / 200", `${dom.sizes["50"].elements} / ${dom.sizes["200"].elements} (rows ${dom.sizes["50"].rows} / ${dom.sizes["200"].rows})`, "bounded by the page size"],
    ["DOM nodes (CDP, all documents), page size 50", String(dom.counters.nodes), ""],
    ["JS heap used after GC", `${(dom.heap.usedSize / 1048576).toFixed(1)} MiB of ${(dom.heap.totalSize / 1048576).toFixed(1)} MiB`, ""],
    ["GET /api/mappings answer", `${(bytes / 1024).toFixed(0)} KiB transferred`, ""],
  ];
  console.log("| Figure (2,000 mappings, Chromium, 1440×900) | Value | Target |");
  console.log("|---|---|---|");
  for (const r of rows) console.log(`| ${r.join(" | ")} |`);
} finally {
  await browser.close();
}
