// The account panel: name and password, the second factor (enrolment, recovery codes,
// switching it off) and the database backup download.
import { $, api, formSubmitBtn, state, toast, withBusy } from "../core.js";
import { registerPanel } from "../router.js";
import { setPasswordBanner } from "../shell.js";

export function loadAccount() {
  const form = $("#account-form");
  form.elements.username.value = (state.user && state.user.username) || "admin";
  form.elements.current_password.value = "";
  form.elements.new_password.value = "";
  $("#account-msg").textContent = "";
  $("#backup-form").reset();
  $("#totp-disable-form").reset();
  return loadTotp();
}

$("#account-form").addEventListener("submit", (event) => {
  event.preventDefault();
  const form = event.currentTarget;
  withBusy(formSubmitBtn(form, event), "保存中…", async () => {
    try {
      const data = await api("/api/account", {
        method: "PUT",
        body: {
          username: form.elements.username.value,
          current_password: form.elements.current_password.value,
          new_password: form.elements.new_password.value,
        },
      });
      state.user = Object.assign({}, state.user, {
        username: data.username,
        must_change_password: !!data.must_change_password,
      });
      setPasswordBanner(!!data.must_change_password);
      form.elements.current_password.value = "";
      form.elements.new_password.value = "";
      $("#account-msg").textContent = "已保存";
      toast("账户已更新");
    } catch (e) {
      toast(e.message, true);
    }
  });
});

// ---------------------------------------------------------------- account: second factor

function showTotp(status) {
  const on = !!status.enabled;
  const tagEl = $("#totp-state");
  tagEl.textContent = on ? "已启用" : "未启用";
  tagEl.className = on ? "tag on" : "tag off";
  $("#totp-summary").textContent = on
    ? `登录时需要动态验证码。剩余恢复码：${Number(status.recovery_codes_left) || 0} 个。`
    : "登录时除密码外，还需输入手机验证器（如 Google Authenticator、Microsoft Authenticator）生成的 6 位动态验证码。";
  $("#totp-start").classList.toggle("hidden", on);
  $("#btn-totp-enroll").textContent = status.pending ? "重新生成密钥" : "启用两步验证";
  $("#totp-disable-form").classList.toggle("hidden", !on);
  if (on) $("#totp-confirm-form").classList.add("hidden");
}

async function loadTotp() {
  try {
    showTotp(await api("/api/account/totp"));
  } catch (e) {
    $("#totp-summary").textContent = e.message;
  }
}

$("#btn-totp-enroll").addEventListener("click", async (event) => {
  const button = event.currentTarget;
  const enrolled = await withBusy(button, "生成中…", async () => {
    try {
      const data = await api("/api/account/totp/enroll", { method: "POST", body: {} });
      // The image is the panel's own SVG, shown as an image so that nothing in it can run.
      $("#totp-qr").src = "data:image/svg+xml;charset=utf-8," + encodeURIComponent(data.qr_svg);
      $("#totp-secret").textContent = data.secret;
      $("#totp-confirm-code").value = "";
      $("#totp-confirm-form").classList.remove("hidden");
      $("#totp-confirm-code").focus();
      return true;
    } catch (e) {
      toast(e.message, true);
      return false;
    }
  });
  // withBusy puts the old label back when it ends, so the new one is set afterwards.
  if (enrolled) button.textContent = "重新生成密钥";
});

$("#totp-confirm-form").addEventListener("submit", (event) => {
  event.preventDefault();
  const form = event.currentTarget;
  withBusy(formSubmitBtn(form, event), "确认中…", async () => {
    try {
      const data = await api("/api/account/totp/confirm", {
        method: "POST",
        body: { code: form.elements.code.value.trim() },
      });
      form.classList.add("hidden");
      $("#totp-secret").textContent = "";
      $("#totp-qr").removeAttribute("src");
      const list = $("#totp-recovery-list");
      list.replaceChildren();
      for (const code of data.recovery_codes || []) {
        const item = document.createElement("li");
        item.textContent = code;
        list.appendChild(item);
      }
      $("#totp-recovery").classList.remove("hidden");
      toast("两步验证已启用");
      await loadTotp();
    } catch (e) {
      toast(e.message, true);
    }
  });
});

$("#btn-totp-recovery-done").addEventListener("click", () => {
  $("#totp-recovery-list").replaceChildren();
  $("#totp-recovery").classList.add("hidden");
});

$("#totp-disable-form").addEventListener("submit", (event) => {
  event.preventDefault();
  const form = event.currentTarget;
  withBusy(formSubmitBtn(form, event), "关闭中…", async () => {
    try {
      await api("/api/account/totp/disable", {
        method: "POST",
        body: { password: form.elements.password.value, code: form.elements.code.value.trim() },
      });
      form.reset();
      toast("两步验证已关闭");
      await loadTotp();
    } catch (e) {
      toast(e.message, true);
    }
  });
});

// ---------------------------------------------------------------- account: backup

function backupFileName(disposition) {
  const match = /filename="([^"]+)"/.exec(disposition || "");
  return match ? match[1] : "quorvane-backup.db";
}

$("#backup-form").addEventListener("submit", (event) => {
  event.preventDefault();
  const form = event.currentTarget;
  withBusy(formSubmitBtn(form, event), "备份中…", async () => {
    try {
      const res = await fetch("/api/backup", {
        method: "POST",
        credentials: "same-origin",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ password: form.elements.password.value }),
      });
      if (!res.ok) {
        let data = {};
        try {
          data = (await res.json()) || {};
        } catch (_) {
          data = {};
        }
        throw new Error(data.error || res.statusText || "备份失败");
      }
      const blob = await res.blob();
      const url = URL.createObjectURL(blob);
      const link = document.createElement("a");
      link.href = url;
      link.download = backupFileName(res.headers.get("Content-Disposition"));
      document.body.appendChild(link);
      link.click();
      link.remove();
      setTimeout(() => URL.revokeObjectURL(url), 10000);
      form.reset();
      toast("备份已下载");
    } catch (e) {
      toast(e.message, true);
    }
  });
});

registerPanel("account", loadAccount);
