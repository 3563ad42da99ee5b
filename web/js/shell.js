// The page's two views (login and app), the start-up, login and logout, the password
// banner and the navigation list.
import { $, api, formSubmitBtn, setAppVersion, state, toast, withBusy } from "./core.js";
import { closeRoutes, navTo, openRoute } from "./router.js";
import { refreshTunnelsState } from "./shared.js";

export function showLogin() {
  closeRoutes();
  $("#view-login").classList.remove("hidden");
  $("#view-app").classList.add("hidden");
}

export function showApp() {
  $("#view-login").classList.add("hidden");
  $("#view-app").classList.remove("hidden");
  setPasswordBanner(state.user && state.user.must_change_password);
  refreshTunnelsState().catch(() => {});
}

export function setPasswordBanner(show) {
  $("#banner-password").classList.toggle("hidden", !show);
}

// Start-up: the version, then the session decides which view opens.
export async function boot() {
  try {
    const health = await api("/api/health");
    setAppVersion(health.version);
  } catch (_) {
    // the version line keeps its dash
  }
  try {
    state.user = await api("/api/me");
    setAppVersion(state.user.version);
    showApp();
    openRoute();
  } catch (_) {
    showLogin();
  }
}

// With the second factor on, the first answer asks for a code; the form then shows the
// code field and sends the same record again with "totp".
function setLoginTotp(shown) {
  const field = $("#login-totp-field");
  field.classList.toggle("hidden", !shown);
  $("#login-totp").required = shown;
  if (!shown) $("#login-totp").value = "";
}

$("#login-form").addEventListener("submit", (event) => {
  event.preventDefault();
  const form = event.currentTarget;
  $("#login-error").textContent = "";
  withBusy(formSubmitBtn(form, event), "登录中…", async () => {
    const body = { username: form.elements.username.value, password: form.elements.password.value };
    const code = form.elements.totp.value.trim();
    if (code) body.totp = code;
    try {
      const data = await api("/api/login", { method: "POST", body });
      state.user = data.user || null;
      setAppVersion(data.version || (data.user && data.user.version));
      form.elements.password.value = "";
      setLoginTotp(false);
      toast("登录成功");
      showApp();
      openRoute();
    } catch (e) {
      if (e.data && e.data.totp_required) {
        setLoginTotp(true);
        $("#login-totp").focus();
      } else if (code) {
        form.elements.totp.value = "";
      }
      $("#login-error").textContent = e.message;
    }
  });
});

$("#btn-logout").addEventListener("click", async () => {
  try {
    await api("/api/logout", { method: "POST", body: {} });
  } catch (e) {
    toast(e.message, true);
    return;
  }
  state.user = null;
  closeRoutes({ forget: true });
  showLogin();
});

$(".nav").addEventListener("click", (event) => {
  const button = event.target.closest(".nav-item");
  if (button) navTo(button.dataset.nav);
});
