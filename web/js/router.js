// Which panel is shown. Each panel module registers its loader here; navigation marks
// the button and the section and starts the loader. The address bar is not used yet:
// routes of the form #/name?key=value are meant to be read and written in this module.
import { $, $all, toast } from "./core.js";

const loaders = new Map();

// `loader` runs at every visit of the panel; its rejection is toasted as an error.
export function registerPanel(name, loader) {
  loaders.set(name, loader);
}

export function activePanel() {
  const panel = $(".panel.active");
  return panel ? panel.dataset.panel : "";
}

// Shows the panel `name` and starts its loader without waiting for it.
export function navTo(name) {
  $all(".nav-item").forEach((b) => {
    const on = b.dataset.nav === name;
    b.classList.toggle("active", on);
    if (on) b.setAttribute("aria-current", "page");
    else b.removeAttribute("aria-current");
  });
  $all(".panel").forEach((p) => p.classList.toggle("active", p.dataset.panel === name));
  const loader = loaders.get(name);
  if (loader) {
    Promise.resolve()
      .then(loader)
      .catch((e) => toast(e.message, true));
  }
}
