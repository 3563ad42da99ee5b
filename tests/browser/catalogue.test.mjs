// The console's catalogues, checked without a browser: the Chinese and English
// catalogues have the same keys in the same order with the same placeholders, every key
// the markup and the code name exists, the server's messages all have their "api." text,
// and no script of the console holds a Chinese text of its own.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { pathToFileURL } from "node:url";
import { ROOT } from "./harness.mjs";

const WEB = join(ROOT, "web");
const JS = join(WEB, "js");
const zh = (await import(pathToFileURL(join(JS, "i18n", "zh.js")))).default;
const en = (await import(pathToFileURL(join(JS, "i18n", "en.js")))).default;
const messages = JSON.parse(readFileSync(join(WEB, "messages.json"), "utf8"));

// Han characters, CJK punctuation and full-width forms.
const CJK = /[\u3400-\u9fff\u3000-\u303f\uff00-\uffef]/;

function scripts(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return scripts(path);
    return name.endsWith(".js") ? [path] : [];
  });
}

const code = scripts(JS).filter((path) => !path.startsWith(join(JS, "i18n") + "/"));

// {name} placeholders (sorted) and the number of "{}" of a server text.
function placeholders(text) {
  const named = (String(text).match(/\{\w+\}/g) || []).sort();
  const bare = (String(text).match(/\{\}/g) || []).length;
  return { named, bare };
}

test("the two catalogues have the same keys in the same order and the same placeholders", () => {
  assert.deepEqual(Object.keys(en), Object.keys(zh));
  for (const key of Object.keys(zh)) {
    assert.equal(typeof zh[key], "string", key);
    assert.ok(zh[key].length > 0 && en[key].length > 0, `${key} is empty`);
    assert.deepEqual(placeholders(en[key]), placeholders(zh[key]), `placeholders of ${key}`);
  }
  // Each language names itself; only that name may be Chinese in the English catalogue.
  for (const [key, text] of Object.entries(en)) {
    if (key === "shell.language.self") continue;
    assert.doesNotMatch(text, CJK, `en.js ${key}: ${text}`);
  }
});

test("every server message has its text under \"api.\" + its key, the Chinese one word for word", () => {
  for (const [key, text] of Object.entries(messages)) {
    assert.equal(zh["api." + key], text, "zh.js api." + key);
    assert.ok(en["api." + key], "en.js api." + key);
  }
  for (const key of Object.keys(zh).filter((k) => k.startsWith("api."))) {
    assert.ok(key.slice(4) in messages, `${key} names no message of messages.json`);
  }
});

test("every key that index.html and the scripts name is in the catalogue", () => {
  const missing = [];
  const html = readFileSync(join(WEB, "index.html"), "utf8");
  for (const [, key] of html.matchAll(/\sdata-i18n="([^"]*)"/g)) {
    if (!(key in zh)) missing.push("index.html data-i18n " + key);
  }
  for (const [, pairs] of html.matchAll(/\sdata-i18n-attr="([^"]*)"/g)) {
    for (const pair of pairs.split(";")) {
      const key = pair.slice(pair.indexOf(":") + 1).trim();
      if (!(key in zh)) missing.push("index.html data-i18n-attr " + key);
    }
  }
  // Keys are dotted lowercase words whose first word is one of the catalogue's groups;
  // any such string in the code counts (t("a"), t(on ? "a" : "b"), tCount("a", n)).
  const groups = new Set(Object.keys(zh).map((key) => key.split(".")[0]));
  let seen = 0;
  for (const path of code) {
    const source = readFileSync(path, "utf8");
    for (const [, key] of source.matchAll(/"([a-z][a-z0-9_]*(?:\.[a-z0-9_]+)+)"/g)) {
      if (!groups.has(key.split(".")[0])) continue;
      seen++;
      if (!(key in zh) && !(key + ".one" in zh && key + ".other" in zh)) {
        missing.push(`${relative(ROOT, path)} ${key}`);
      }
    }
    // A t("…") call with a literal key is always checked, whatever its group; a key
    // made in the code (t("x." + name)) needs at least one key under its start.
    for (const [, key, more] of source.matchAll(/\bt\(\s*"([^"]+)"\s*([,)+])/g)) {
      const found = more === "+" ? Object.keys(zh).some((k) => k.startsWith(key)) : key in zh;
      if (!found) missing.push(`${relative(ROOT, path)} t("${key}"${more === "+" ? " + …" : ""})`);
    }
  }
  assert.ok(seen > 100, `the scripts name catalogue keys (${seen} found)`);
  assert.deepEqual(missing, []);
});

test("no script of the console other than the catalogues holds a Chinese character", () => {
  const found = [];
  for (const path of code) {
    readFileSync(path, "utf8").split("\n").forEach((line, i) => {
      if (CJK.test(line)) found.push(`${relative(ROOT, path)}:${i + 1}: ${line.trim()}`);
    });
  }
  assert.deepEqual(found, []);
});
