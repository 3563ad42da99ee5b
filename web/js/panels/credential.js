// The credential panel: the API token, checked by the server before it is stored, and
// the sync from Cloudflare that follows a save.
import { $, api, fmtTime, formSubmitBtn, toast, withBusy } from "../core.js";
import { clearError, showError } from "../errors.js";
import { t } from "../i18n.js";
import { registerPanel } from "../router.js";
import { syncFromCloud } from "../panel-common.js";

// Fills in what is stored; a token the operator is typing while the answer comes stays.
export async function loadCredential() {
  const data = await api("/api/credential");
  const field = $("#cred-token");
  if (data.configured) {
    field.placeholder = t("credential.placeholder_configured", { token: data.api_token || "" });
    field.required = false;
    $("#cred-status").textContent = data.verified_at
      ? t("credential.status_verified", { time: fmtTime(data.verified_at) })
      : t("credential.status_configured");
    $("#cred-source").textContent = t("credential.source_configured");
  } else {
    field.placeholder = t("credential.token_placeholder");
    field.required = true;
    $("#cred-status").textContent = t("credential.status_none");
    $("#cred-source").textContent = "";
  }
}

$("#cred-form").addEventListener("submit", (event) => {
  event.preventDefault();
  const form = event.currentTarget;
  const token = $("#cred-token").value.trim();
  if (!token) {
    toast(t("credential.token_missing"), true);
    return;
  }
  clearError(form);
  withBusy(formSubmitBtn(form, event), t("common.saving"), async () => {
    try {
      await api("/api/credential", { method: "PUT", body: { api_token: token } });
    } catch (e) {
      showError(e, form);
      return;
    }
    toast(t("credential.saved"));
    $("#cred-token").value = "";
    await loadCredential().catch((e) => showError(e));
    // A failed sync shows its own guidance.
    await syncFromCloud().catch(() => {});
  });
});

registerPanel("credential", loadCredential);
