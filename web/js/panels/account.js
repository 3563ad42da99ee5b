// The account panel: name and password, the second factor (enrolment, recovery codes,
// switching it off) and the database backup download.
import { $, api, formSubmitBtn, state, toast, withBusy } from "../core.js";
import { confirmDialog } from "../dialog.js";
import { clearError, showError } from "../errors.js";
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
  clearError(form);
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
      showError(e, form);
    }
  });
});

// ---------------------------------------------------------------- account: second factor

// The enrolment in progress shows its QR code with "确认启用" as the main action; the
// start button is then out of the way.
function enrolmentShown() {
  return !$("#totp-confirm-form").classList.contains("hidden");
}

function showTotp(status) {
  const on = !!status.enabled;
  const tagEl = $("#totp-state");
  tagEl.textContent = on ? "已启用" : "未启用";
  tagEl.className = on ? "tag on" : "tag off";
  $("#totp-summary").textContent = on
    ? `登录时需要动态验证码。剩余恢复码：${Number(status.recovery_codes_left) || 0} 个。`
    : "登录时除密码外，还需输入手机验证器（如 Google Authenticator、Microsoft Authenticator）生成的 6 位动态验证码。";
  if (on) $("#totp-confirm-form").classList.add("hidden");
  $("#totp-start").classList.toggle("hidden", on || enrolmentShown());
  $("#btn-totp-enroll").textContent = status.pending ? "重新生成密钥" : "启用两步验证";
  $("#btn-totp-enroll").dataset.pending = status.pending ? "1" : "";
  $("#totp-disable-form").classList.toggle("hidden", !on);
}

async function loadTotp() {
  try {
    showTotp(await api("/api/account/totp"));
  } catch (e) {
    $("#totp-summary").textContent = e.message;
  }
}

// A new secret replaces one the operator may already have scanned: ask first.
function confirmRegenerate(returnFocus) {
  return confirmDialog({
    title: "重新生成密钥",
    text: "重新生成两步验证的密钥？已扫描的旧二维码将作废，需要在验证器中删除旧条目并重新扫描。",
    confirmLabel: "重新生成",
    returnFocus,
  });
}

async function enrol(button) {
  const card = $("#totp-card");
  clearError(card);
  await withBusy(button, "生成中…", async () => {
    const data = await api("/api/account/totp/enroll", { method: "POST", body: {} });
    // The image is the panel's own SVG, shown as an image so that nothing in it can run.
    $("#totp-qr").src = "data:image/svg+xml;charset=utf-8," + encodeURIComponent(data.qr_svg);
    $("#totp-secret").textContent = data.secret;
    $("#totp-confirm-code").value = "";
    clearError($("#totp-confirm-form"));
    $("#totp-confirm-form").classList.remove("hidden");
    $("#totp-start").classList.add("hidden");
    $("#btn-totp-enroll").textContent = "重新生成密钥";
    $("#btn-totp-enroll").dataset.pending = "1";
  }).then(() => $("#totp-confirm-code").focus(), (e) => showError(e, button));
}

$("#btn-totp-enroll").addEventListener("click", async (event) => {
  const button = event.currentTarget;
  if (button.dataset.pending === "1" && !(await confirmRegenerate(button))) return;
  enrol(button);
});

$("#btn-totp-regenerate").addEventListener("click", async (event) => {
  const button = event.currentTarget;
  if (!(await confirmRegenerate(button))) return;
  enrol(button);
});

$("#totp-confirm-form").addEventListener("submit", (event) => {
  event.preventDefault();
  const form = event.currentTarget;
  clearError(form);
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
      showError(e, form);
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
  clearError(form);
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
      showError(e, form);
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
  clearError(form);
  withBusy(formSubmitBtn(form, event), "备份中…", async () => {
    try {
      const res = await fetch("/api/backup", {
        method: "POST",
        credentials: "same-origin",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ password: form.elements.password.value }),
      });
      if (!res.ok) {
        const raw = await res.text().catch(() => "");
        let data = {};
        try {
          data = JSON.parse(raw) || {};
        } catch (_) {
          data = {};
        }
        throw Object.assign(new Error("备份失败"), { status: res.status, data, raw, request: "POST /api/backup" });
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
      showError(e.status === undefined ? { status: 0, network: true, cause: e, request: "POST /api/backup" } : e, form);
    }
  });
});

// "#/account?part=totp" (a link of the overview) opens the panel at its second factor.
registerPanel("account", (params) => loadAccount().then(() => {
  if (params && params.get("part") === "totp") $("#totp-card").scrollIntoView({ block: "start" });
}));
