// Every browser test file of the console but connector.test.mjs, in one process: the test
// runner, playwright and the compiled schemas of the API document then load once instead
// of once per file, which saves about an eighth of the suite's processor time.
// connector.test.mjs runs on its own, after the other tests (scripts/test says why).
// QUORV_BROWSER_PART=i/n loads every n-th file from the i-th on (1-based), so that a slow
// machine or a sanitized build can run the suite in parts that each stay within the runner's
// time limit.
//
//   BUILD_DIR=build node --test tests/browser/console.suite.mjs
//   QUORV_BROWSER_PART=2/3 BUILD_DIR=build node --test tests/browser/console.suite.mjs
import { readdirSync } from "node:fs";

const here = new URL(".", import.meta.url);
const files = readdirSync(here)
  .filter((name) => name.endsWith(".test.mjs") && name !== "connector.test.mjs")
  .sort();
const [part, parts] = (process.env.QUORV_BROWSER_PART || "1/1").split("/").map(Number);
if (!(parts >= 1 && part >= 1 && part <= parts)) {
  const given = process.env.QUORV_BROWSER_PART;
  throw new Error(`QUORV_BROWSER_PART must be i/n with 1 <= i <= n, not ${given}`);
}
const mine = files.filter((_, index) => index % parts === part - 1);
for (const name of mine) await import(new URL(name, here));
