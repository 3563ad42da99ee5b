// The panel's webhooks card of the alerts panel.
export async function loadWebhooks(root) {
  root.replaceChildren();
}
