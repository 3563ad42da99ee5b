// The alerts panel (#/alerts): the panel's own webhooks, and Cloudflare's notification
// policy for the health of the panel's tunnels, which fires even when this machine is off.
// Each card is drawn by its own module into its own container.
import { registerPanel } from "../router.js";
import { loadWebhooks } from "./alert-webhooks.js";
import { loadCloudflareAlerts } from "./alert-cloudflare.js";

registerPanel("alerts", (params) => Promise.all([
  loadWebhooks(document.getElementById("alerts-webhooks"), params),
  loadCloudflareAlerts(document.getElementById("alerts-cloudflare"), params),
]));
