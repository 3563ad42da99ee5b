// The page's views (the start-up indicator, login and app), the start-up, login and
// logout, a session that ends while the app is shown, the password banner and the
// navigation list, and the language switches (login card, sidebar, account panel).
import {
  $, $all, api, el, formSubmitBtn, onSessionEnd, setAppVersion, state, toast, withBusy,
} from "./core.js";
import { LANGUAGES, language, onLanguageChange, setLanguage, t } from "./i18n.js";
import { closeRoutes, navTo, openRoute, reloadActivePanel } from "./router.js";
import { refreshTunnelsState } from "./panel-common.js";

// Resolves when the panel modules have registered their loaders (see boot).
let panelsReady = Promise.resolve();

export function showLogin() {
  closeRoutes();
  $("#view-boot").classList.add("hidden");
  $("#view-login").classList.remove("hidden");
  $("#view-app").classList.add("hidden");
  $("#login-username").focus();
}

export function showApp() {
  $("#view-boot").classList.add("hidden");
  $("#view-login").classList.add("hidden");
  $("#view-app").classList.remove("hidden");
  setPasswordBanner(state.user && state.user.must_change_password);
  refreshTunnelsState().catch(() => {});
}

export function setPasswordBanner(show) {
  $("#banner-password").classList.toggle("hidden", !show);
}

// The app view and the route in the address bar, once the panels can load.
async function enterApp() {
  await panelsReady;
  showApp();
  openRoute();
}

// Start-up. The session is asked for first and alone: the version line and the panel
// modules (`panels`, the promise of their import) arrive beside it, so the login view
// needs neither and the app view waits only for the panels.
export async function boot(panels) {
  panelsReady = Promise.resolve(panels).catch((e) => toast(e.message, true));
  const me = api("/api/me");
  api("/api/health").then((health) => setAppVersion(health.version), () => {
    // the version line keeps its dash
  });
  try {
    state.user = await me;
  } catch (_) {
    showLogin();
    return;
  }
  setAppVersion(state.user.version);
  await enterApp();
}

// Any 401 while the app is shown means the session ended (it expired, or another tab
// logged out). The login view takes over with the message; the app view keeps its
// panel, its route and what the user typed, and the next login returns to them.
onSessionEnd((error, path) => {
  if (path === "/api/login" || !state.user) return;
  const name = state.user.username;
  state.user = null;
  $("#login-error").textContent = error.message;
  if (name) $("#login-username").value = name;
  showLogin();
  $(name ? "#login-password" : "#login-username").focus();
});

// With the second factor on, the first answer asks for a code; the form then shows the
// code field and sends the same record again with "totp".
function setLoginTotp(shown) {
  const field = $("#login-totp-field");
  field.classList.toggle("hidden", !shown);
  $("#login-totp-prompt").textContent = shown ? t("shell.totp_needed") : "";
  $("#login-totp").required = shown;
  if (!shown) $("#login-totp").value = "";
}

$("#login-form").addEventListener("submit", (event) => {
  event.preventDefault();
  const form = event.currentTarget;
  $("#login-error").textContent = "";
  withBusy(formSubmitBtn(form, event), t("shell.logging_in"), async () => {
    const body = { username: form.elements.username.value, password: form.elements.password.value };
    const code = form.elements.totp.value.trim();
    if (code) body.totp = code;
    try {
      const data = await api("/api/login", { method: "POST", body });
      state.user = data.user || null;
      setAppVersion(data.version || (data.user && data.user.version));
      form.elements.password.value = "";
      setLoginTotp(false);
      toast(t("shell.login_ok"));
      await enterApp();
    } catch (e) {
      // The code being asked for is a prompt beside its field, not an error.
      if (e.data && e.data.totp_required) {
        setLoginTotp(true);
        $("#login-totp").focus();
        return;
      }
      if (code) form.elements.totp.value = "";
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

// ---------------------------------------------------------------- language

// Every switch offers each language under its own name and shows the chosen one.
function fillLanguageSwitches() {
  for (const select of $all(".lang-select")) {
    if (!select.options.length) {
      select.replaceChildren(...LANGUAGES.map((l) =>
        el("option", { attrs: { value: l.code, lang: l.code }, text: l.name })));
    }
    select.value = language();
  }
}

fillLanguageSwitches();
for (const select of $all(".lang-select")) {
  select.addEventListener("change", () => setLanguage(select.value));
}

// The static page is already filled in by i18n.js; what code drew is drawn again: the
// login prompt and the shown panel (its loader runs once more).
onLanguageChange(() => {
  fillLanguageSwitches();
  if (!$("#login-totp-field").classList.contains("hidden")) setLoginTotp(true);
  reloadActivePanel();
});
