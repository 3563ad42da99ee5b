// Which panel is shown, and the address that names it. A route is "#/<panel>" with an
// optional query ("#/mappings?q=grafana&state=down&page=2"), so that a reload, Back,
// Forward and a bookmark all land on the same panel with the same query.
//
// Each panel module registers its loader here. The loader gets the route's query
// (URLSearchParams) and runs at every arrival on the panel: a click in the navigation,
// navTo from code, a reload, Back and Forward. While it runs the panel carries the class
// "loading" (and aria-busy), which the style sheet turns into a spinner and skeletons.
//
// An arrival moves the keyboard focus to the panel's heading and says the panel's name in
// a polite live region, so that keyboard and screen-reader users know where they are.
import { $, $all, toast } from "./core.js";
import { t } from "./i18n.js";

const DEFAULT_PANEL = "overview";
const loaders = new Map();
// Routes are followed only while the app view is shown: Back on the login screen must
// not start loaders that can only fail.
let following = false;
// One number per arrival: a loader that ends after a newer arrival on the same panel
// must not take away the newer one's loading mark.
let arrivals = 0;
// Only the latest arrival's announcement is spoken.
let announcements = 0;

// `loader(params)` runs at every arrival on the panel; its rejection is toasted as an error.
export function registerPanel(name, loader) {
  loaders.set(name, loader);
}

export function activePanel() {
  const panel = $(".panel.active");
  return panel ? panel.dataset.panel : "";
}

// "#/mappings?q=a" → { name: "mappings", params }. Anything else gives an empty name.
export function parseRoute(hash) {
  const text = String(hash || "");
  if (!text.startsWith("#/")) return { name: "", params: new URLSearchParams() };
  const rest = text.slice(2);
  const cut = rest.indexOf("?");
  return {
    name: cut < 0 ? rest : rest.slice(0, cut),
    params: new URLSearchParams(cut < 0 ? "" : rest.slice(cut + 1)),
  };
}

// The address of a panel with a query (URLSearchParams, a plain object or a query string).
export function routeHash(name, params) {
  const query = params ? new URLSearchParams(params).toString() : "";
  return "#/" + name + (query ? "?" + query : "");
}

// The query of the route in the address bar.
export function routeParams() {
  return parseRoute(location.hash).params;
}

function knownPanel(name) {
  return !!name && /^[a-z]+$/.test(name) && !!$(`.panel[data-panel="${name}"]`);
}

// The compact navigation's button shows the active panel's name (a phone hides the list).
export function showCurrentNav() {
  const active = $(".nav-item.active");
  $("#nav-current").textContent = active ? active.textContent.trim() : "";
}

// The focus goes to the panel's heading and the live region names the panel. The region
// is emptied first, so that arriving twice on the same panel is announced twice.
function announcePanel(section) {
  const heading = $(".page-head h1", section);
  if (!heading || $("#view-app").classList.contains("hidden")) return;
  heading.focus();
  const region = $("#panel-announcer");
  const text = t("access.announce", { name: heading.textContent.trim() });
  const turn = ++announcements;
  region.textContent = "";
  setTimeout(() => {
    if (turn === announcements) region.textContent = text;
  }, 60);
}

// Marks the navigation button and the section, moves the focus to the section's heading,
// then starts the loader without waiting.
function showPanel(name, params) {
  $all(".nav-item").forEach((b) => {
    const on = b.dataset.nav === name;
    b.classList.toggle("active", on);
    if (on) b.setAttribute("aria-current", "page");
    else b.removeAttribute("aria-current");
  });
  $all(".panel").forEach((p) => p.classList.toggle("active", p.dataset.panel === name));
  showCurrentNav();
  const shown = $(`.panel[data-panel="${name}"]`);
  if (shown) announcePanel(shown);
  const loader = loaders.get(name);
  if (!loader) return;
  const section = $(`.panel[data-panel="${name}"]`);
  const arrival = ++arrivals;
  section.dataset.arrival = String(arrival);
  section.classList.add("loading");
  section.setAttribute("aria-busy", "true");
  Promise.resolve()
    .then(() => loader(params))
    .catch((e) => toast(e.message, true))
    .finally(() => {
      if (section.dataset.arrival !== String(arrival)) return;
      section.classList.remove("loading");
      section.removeAttribute("aria-busy");
    });
}

// Shows the panel `name` with the query `params` and starts its loader. The address
// gets a new history entry (Back returns to where the user was), unless it already names
// this route (a second click on the active button reloads it without a new entry) or
// `options.replace` is set (a redirect the user did not ask for).
export function navTo(name, params, options) {
  const hash = routeHash(name, params);
  if (hash !== location.hash) {
    if (options && options.replace) history.replaceState(null, "", hash);
    else history.pushState(null, "", hash);
  }
  showPanel(name, routeParams());
}

// Changes the current route's query without running the loader again: replaced while
// the user types, pushed (`push: true`) for a change that Back should undo, such as a
// new page of a list.
export function setRouteParams(params, { push = false } = {}) {
  const name = parseRoute(location.hash).name || activePanel() || DEFAULT_PANEL;
  const hash = routeHash(name, params);
  if (hash === location.hash) return;
  if (push) history.pushState(null, "", hash);
  else history.replaceState(null, "", hash);
}

// Opens the route of the address bar (after the start-up or a login) and follows the
// address from then on. An unknown or missing route falls back to the overview.
export function openRoute() {
  following = true;
  const { name, params } = parseRoute(location.hash);
  if (knownPanel(name)) {
    showPanel(name, params);
  } else {
    history.replaceState(null, "", routeHash(DEFAULT_PANEL));
    showPanel(DEFAULT_PANEL, new URLSearchParams());
  }
}

// Stops following the address (the login view is shown). `forget` drops the route, so
// that the next login starts at the overview (a deliberate logout); without it the route
// stays and the next login returns to it (a session that ended by itself).
export function closeRoutes({ forget = false } = {}) {
  following = false;
  if (forget) history.replaceState(null, "", location.pathname + location.search);
}

// Back, Forward, an edited address or a followed link.
window.addEventListener("popstate", () => {
  if (following) openRoute();
});

// Runs the shown panel's loader again with the current query (after a language switch,
// so that texts drawn by code follow).
export function reloadActivePanel() {
  if (following && activePanel()) showPanel(activePanel(), routeParams());
}
