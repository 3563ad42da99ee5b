// Every browser test file of the console but connector.test.mjs, in one process: the test
// runner, playwright and the compiled schemas of the API document then load once instead
// of once per file, which saves about an eighth of the suite's processor time.
// connector.test.mjs runs on its own, after the other tests (scripts/test says why).
//
//   BUILD_DIR=build node --test tests/browser/console.suite.mjs
import { readdirSync } from "node:fs";

const here = new URL(".", import.meta.url);
const files = readdirSync(here)
  .filter((name) => name.endsWith(".test.mjs") && name !== "connector.test.mjs")
  .sort();
for (const name of files) await import(new URL(name, here));
