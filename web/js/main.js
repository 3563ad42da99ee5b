// The console's entry point, loaded by index.html as a module. The start-up asks for the
// session at once; the panel modules load beside that request. Each panel module wires
// its own listeners and registers its loader when it is imported.
import "./i18n.js"; // first: the static page is filled in before anything else runs
import { boot } from "./shell.js";
import "./access.js";

boot(Promise.all([
  import("./panels/overview.js"),
  import("./panels/credential.js"),
  import("./panels/domains.js"),
  import("./panels/mappings.js"),
  import("./panels/tunnels.js"),
  import("./panels/remote.js"),
  import("./panels/cache.js"),
  import("./panels/connector.js"),
  import("./panels/account.js"),
  import("./panels/tokens.js"),
  import("./panels/audit.js"),
  import("./panels/alerts.js"),
]));
