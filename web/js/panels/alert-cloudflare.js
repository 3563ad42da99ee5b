// Cloudflare's tunnel health notification card of the alerts panel.
export async function loadCloudflareAlerts(root) {
  root.replaceChildren();
}
