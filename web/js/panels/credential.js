// The credential panel: the API token, checked by the server before it is stored, and
// the sync from Cloudflare that follows a save.
import { $, api, fmtTime, formSubmitBtn, toast, withBusy } from "../core.js";
import { clearError, showError } from "../errors.js";
import { registerPanel } from "../router.js";
import { syncFromCloud } from "../shared.js";

export async function loadCredential() {
  const data = await api("/api/credential");
  const field = $("#cred-token");
  field.value = "";
  if (data.configured) {
    field.placeholder = "已配置：" + (data.api_token || "") + "（重新输入可覆盖）";
    field.required = false;
    $("#cred-status").textContent =
      "已配置" + (data.verified_at ? " · 校验于 " + fmtTime(data.verified_at) : "");
    $("#cred-source").textContent = "当前 Token 已配置";
  } else {
    field.placeholder = "粘贴 API Token";
    field.required = true;
    $("#cred-status").textContent = "尚未配置";
    $("#cred-source").textContent = "";
  }
}

$("#cred-form").addEventListener("submit", (event) => {
  event.preventDefault();
  const form = event.currentTarget;
  const token = $("#cred-token").value.trim();
  if (!token) {
    toast("请填写要覆盖的 API Token", true);
    return;
  }
  clearError(form);
  withBusy(formSubmitBtn(form, event), "保存中…", async () => {
    try {
      await api("/api/credential", { method: "PUT", body: { api_token: token } });
    } catch (e) {
      showError(e, form);
      return;
    }
    toast("凭证已保存，正在同步云端…");
    $("#cred-token").value = "";
    await loadCredential().catch((e) => showError(e));
    // A failed sync shows its own guidance.
    await syncFromCloud().catch(() => {});
  });
});

registerPanel("credential", loadCredential);
