// Draws the console's logo (web/logo.png, 220 × 66) and icon (web/favicon.ico, 16, 32
// and 48 px) from the SVG below, rendered by the same headless Chromium the browser tests use.
// Run after `npm ci` in tests/browser:  node tools/render_brand.mjs
import { createRequire } from "node:module";
import { readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const require = createRequire(join(root, "tests/browser/package.json"));
const { chromium } = require("playwright-core");

const font = readFileSync(join(root, "web/fonts/dm-sans-700.woff2")).toString("base64");

// The mark: a tunnel arch whose opening carries a path out to a bright endpoint.
function mark(size) {
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${size}" height="${size}" viewBox="0 0 64 64">
    <defs>
      <linearGradient id="g" x1="0" y1="0" x2="1" y2="1">
        <stop offset="0" stop-color="#4fd392"/><stop offset="1" stop-color="#23875a"/>
      </linearGradient>
    </defs>
    <rect x="2" y="2" width="60" height="60" rx="16" fill="url(#g)"/>
    <path d="M15 47V33a17 17 0 0 1 34 0v14" fill="none" stroke="#06130c" stroke-width="6.5" stroke-linecap="round"/>
    <path d="M27 47V35a5 5 0 0 1 10 0" fill="none" stroke="#06130c" stroke-width="5" stroke-linecap="round"/>
    <circle cx="44" cy="45" r="5.2" fill="#d4a017" stroke="#06130c" stroke-width="2.4"/>
  </svg>`;
}

const logoHtml = `<!doctype html><html><head><style>
  @font-face { font-family: "DM Sans"; font-weight: 700; src: url(data:font/woff2;base64,${font}) format("woff2"); }
  html, body { margin: 0; background: transparent; }
  .logo { width: 220px; height: 66px; display: flex; align-items: center; gap: 11px; padding-left: 4px; box-sizing: border-box; }
  .word { font: 700 33px/1 "DM Sans"; letter-spacing: -0.02em; color: #e8f0ea; }
  .word b { color: #3dba7e; font-weight: 700; }
</style></head><body><div class="logo">${mark(48)}<span class="word">Quor<b>vane</b></span></div></body></html>`;

// An .ico file whose images are PNGs (accepted by every current browser).
function ico(pngs) {
  const header = Buffer.alloc(6 + 16 * pngs.length);
  header.writeUInt16LE(0, 0);
  header.writeUInt16LE(1, 2);
  header.writeUInt16LE(pngs.length, 4);
  let offset = header.length;
  pngs.forEach(({ size, data }, i) => {
    const e = 6 + 16 * i;
    header.writeUInt8(size >= 256 ? 0 : size, e);
    header.writeUInt8(size >= 256 ? 0 : size, e + 1);
    header.writeUInt16LE(1, e + 4);
    header.writeUInt16LE(32, e + 6);
    header.writeUInt32LE(data.length, e + 8);
    header.writeUInt32LE(offset, e + 12);
    offset += data.length;
  });
  return Buffer.concat([header, ...pngs.map((p) => p.data)]);
}

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM_PATH || "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking"],
});
try {
  const page = await browser.newPage({ viewport: { width: 220, height: 66 } });
  await page.setContent(logoHtml);
  await page.evaluate(() => document.fonts.ready);
  writeFileSync(join(root, "web/logo.png"), await page.screenshot({ omitBackground: true }));
  const icons = [];
  for (const size of [16, 32, 48]) {
    await page.setViewportSize({ width: size, height: size });
    await page.setContent(`<html><body style="margin:0;background:transparent">${mark(size)}</body></html>`);
    icons.push({ size, data: await page.screenshot({ omitBackground: true }) });
  }
  writeFileSync(join(root, "web/favicon.ico"), ico(icons));
} finally {
  await browser.close();
}
