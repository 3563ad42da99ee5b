// Keyboard and small-screen helpers of the shell: the skip link, the menu button of the
// compact navigation (a phone shows a top bar instead of the list), and Esc, which closes
// the innermost open layer (a row menu, the mapping drawer, the DNS detail card, the
// navigation menu) when the layer's own handler has not already done so.
import { $ } from "./core.js";
import { onLanguageChange } from "./i18n.js";
import { showCurrentNav } from "./router.js";

const toggle = $("#nav-toggle");
const sidebar = $(".sidebar");

function visible(node) {
  return !!node && !node.closest(".hidden") && node.getClientRects().length > 0;
}

function focusHeading() {
  const heading = $(".panel.active .page-head h1");
  if (heading) heading.focus();
}

// The skip link goes to the heading of what is shown: the active panel, or the login
// form's first field. The router owns the address's "#", so the link never changes it.
$("#skip-link").addEventListener("click", (event) => {
  event.preventDefault();
  if (visible($("#view-login"))) {
    $("#login-username").focus();
    return;
  }
  focusHeading();
});

function setMenuOpen(open) {
  sidebar.classList.toggle("nav-open", open);
  toggle.setAttribute("aria-expanded", String(open));
}

toggle.addEventListener("click", () => {
  const open = toggle.getAttribute("aria-expanded") !== "true";
  setMenuOpen(open);
  if (open) {
    const first = $(".nav-item.active") || $(".nav-item:not(.hidden)");
    if (first) first.focus();
  }
});

// A choice in the menu closes it (the router then moves the focus to the new heading).
$("#main-nav").addEventListener("click", (event) => {
  if (event.target.closest(".nav-item")) setMenuOpen(false);
});

// The innermost open layer, as the button that closes it, or null.
function openLayerCloser() {
  const menu = $(".row-menu:not(.hidden)");
  if (menu && visible(menu)) return menu.parentElement.querySelector("[data-act=menu]");
  const drawer = $("#mapping-drawer");
  if (visible(drawer)) return $("[data-act=close-drawer]", drawer);
  const detail = $("#domain-detail");
  if (visible(detail)) return $("[data-act=close]", detail);
  return null;
}

document.addEventListener("keydown", (event) => {
  if (event.key !== "Escape" || event.defaultPrevented) return;
  // A modal dialog closes itself on Esc; nothing behind it may close as well.
  if (document.querySelector("dialog[open]")) return;
  const closer = openLayerCloser();
  if (closer) {
    event.preventDefault();
    closer.click();
    // The drawer gives the focus back itself; a closed card leaves it nowhere, so it goes
    // to the panel's heading.
    if (visible(closer)) closer.focus();
    else if (document.activeElement === document.body || !visible(document.activeElement)) {
      focusHeading();
    }
    return;
  }
  if (toggle.getAttribute("aria-expanded") === "true") {
    event.preventDefault();
    setMenuOpen(false);
    toggle.focus();
  }
});

// The menu button's panel name follows the language.
onLanguageChange(() => showCurrentNav());
