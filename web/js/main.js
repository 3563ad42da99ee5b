// The console's entry point, loaded by index.html as a module. Each panel module wires
// its own listeners and registers its loader when it is imported; then the start-up runs.
import { boot } from "./shell.js";
import "./panels/overview.js";
import "./panels/credential.js";
import "./panels/domains.js";
import "./panels/mappings.js";
import "./panels/tunnels.js";
import "./panels/remote.js";
import "./panels/cache.js";
import "./panels/connector.js";
import "./panels/account.js";

boot();
