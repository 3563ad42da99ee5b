// The account panel: name and password, the second factor (enrolment, recovery codes,
// switching it off) and the database backup download.
import { $, api, formSubmitBtn, state, tCount, toast, withBusy } from "../core.js";
import { confirmDialog } from "../dialog.js";
import { clearError, showError } from "../errors.js";
import { t } from "../i18n.js";
import { registerPanel } from "../router.js";
import { setPasswordBanner } from "../shell.js";
import "./portable.js";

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
  withBusy(formSubmitBtn(form, event), t("common.saving"), async () => {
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
      $("#account-msg").textContent = t("account.saved");
      toast(t("account.updated"));
    } catch (e) {
      showError(e, form);
    }
  });
});

// ---------------------------------------------------------------- account: second factor

// The enrolment in progress shows its QR code with its confirm button as the main action;
// the start button is then out of the way.
function enrolmentShown() {
  return !$("#totp-confirm-form").classList.contains("hidden");
}

function showTotp(status) {
  const on = !!status.enabled;
  const tagEl = $("#totp-state");
  tagEl.textContent = t(on ? "account.totp.on" : "account.totp.off");
  tagEl.className = on ? "tag on" : "tag off";
  $("#totp-summary").textContent = on
    ? tCount("account.totp.summary_on", status.recovery_codes_left)
    : t("account.totp.summary_off");
  if (on) $("#totp-confirm-form").classList.add("hidden");
  $("#totp-start").classList.toggle("hidden", on || enrolmentShown());
  $("#btn-totp-enroll").textContent = t(status.pending ? "account.totp.new_secret" : "account.totp.enable");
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
    title: t("account.totp.new_secret"),
    text: t("account.totp.new_secret.text"),
    confirmLabel: t("account.totp.regenerate"),
    returnFocus,
  });
}

async function enrol(button) {
  const card = $("#totp-card");
  clearError(card);
  await withBusy(button, t("account.totp.generating"), async () => {
    const data = await api("/api/account/totp/enroll", { method: "POST", body: {} });
    // The image is the panel's own SVG, shown as an image so that nothing in it can run.
    $("#totp-qr").src = "data:image/svg+xml;charset=utf-8," + encodeURIComponent(data.qr_svg);
    $("#totp-secret").textContent = data.secret;
    $("#totp-confirm-code").value = "";
    clearError($("#totp-confirm-form"));
    $("#totp-confirm-form").classList.remove("hidden");
    $("#totp-start").classList.add("hidden");
    $("#btn-totp-enroll").textContent = t("account.totp.new_secret");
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
  withBusy(formSubmitBtn(form, event), t("account.totp.confirming"), async () => {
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
      toast(t("account.totp.enabled"));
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
  withBusy(formSubmitBtn(form, event), t("account.totp.disabling"), async () => {
    try {
      await api("/api/account/totp/disable", {
        method: "POST",
        body: { password: form.elements.password.value, code: form.elements.code.value.trim() },
      });
      form.reset();
      toast(t("account.totp.disabled"));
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
  withBusy(formSubmitBtn(form, event), t("account.backup.busy"), async () => {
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
        throw Object.assign(new Error(t("account.backup.failed")), { status: res.status, data, raw, request: "POST /api/backup" });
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
      toast(t("account.backup.done"));
    } catch (e) {
      showError(e.status === undefined ? { status: 0, network: true, cause: e, request: "POST /api/backup" } : e, form);
    }
  });
});

// "#/account?part=totp" (a link of the overview) opens the panel at its second factor.
registerPanel("account", (params) => loadAccount().then(() => {
  if (params && params.get("part") === "totp") $("#totp-card").scrollIntoView({ block: "start" });
}));
