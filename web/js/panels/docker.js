// The Docker discovery card of the connector panel (#/tunnel): the switch, the socket
// path, what a stopped container's mapping gets, and what the discovery sees (connection,
// last event, containers it could not publish). The switch saves at once; the form saves
// the path and the choice.
import { api, el, fmtTime, formSubmitBtn, tag, toast, withBusy } from "../core.js";
import { clearError, serverText, showError } from "../errors.js";
import { t } from "../i18n.js";

const STATES = ["off", "connecting", "connected", "error"];
const ON_STOP = ["delete", "disable"];

export async function loadDocker(root) {
  if (!root) return;
  let view;
  try {
    view = await api("/api/docker");
  } catch (e) {
    root.replaceChildren(el("div", { class: "card" },
      el("h2", { text: t("docker.title") }), el("p", { class: "error", text: e.message })));
    return;
  }
  root.replaceChildren(dockerCard(root, view));
}

function dockerCard(root, view) {
  const enabled = el("input", { id: "docker-enabled", class: "switch",
    attrs: { type: "checkbox", name: "enabled", role: "switch" } });
  enabled.checked = !!view.enabled;
  const path = el("input", { id: "docker-socket",
    attrs: { name: "socket_path", type: "text", spellcheck: "false", autocomplete: "off",
      placeholder: "/var/run/docker.sock" } });
  path.value = view.socket_path || "";
  const onStop = el("select", { id: "docker-on-stop", attrs: { name: "on_stop" } },
    ...ON_STOP.map((v) => el("option", { text: t("docker.on_stop." + v), attrs: { value: v } })));
  onStop.value = ON_STOP.includes(view.on_stop) ? view.on_stop : "delete";
  const form = el("form", { id: "docker-form", class: "form-grid" },
    el("label", { class: "switch-row", attrs: { for: "docker-enabled" } },
      el("span", { text: t("docker.enabled") }), enabled),
    el("div", { class: "row" },
      el("label", { class: "field", attrs: { for: "docker-socket" } },
        el("span", { class: "label", text: t("docker.socket_path") }), path),
      el("label", { class: "field", attrs: { for: "docker-on-stop" } },
        el("span", { class: "label", text: t("docker.on_stop") }), onStop)),
    el("div", { class: "actions" },
      el("button", { class: "btn primary", text: t("docker.save"), attrs: { type: "submit" } }),
      el("button", { id: "btn-docker-refresh", class: "btn ghost", text: t("common.refresh_status"),
        attrs: { type: "button" } })));

  const save = async (body, button) => {
    clearError(form);
    try {
      await withBusy(button, t("docker.saving"), () => api("/api/docker", { method: "PUT", body }));
      toast(t("docker.saved"));
      await loadDocker(root);
    } catch (e) {
      if (button === enabled) enabled.checked = !enabled.checked;
      showError(e, form);
    }
  };
  enabled.addEventListener("change", () => save({ enabled: enabled.checked }, enabled));
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    save({ socket_path: path.value.trim(), on_stop: onStop.value }, formSubmitBtn(form, event));
  });
  form.querySelector("#btn-docker-refresh").addEventListener("click", () => loadDocker(root));

  return el("div", { class: "card docker-card" },
    el("h2", { text: t("docker.title") }),
    el("p", { class: "hint", text: t("docker.lead") }),
    el("p", { class: "hint" }, el("code", { text: "quorvane.hostname=app.example.com" }), " ",
      el("code", { text: "quorvane.port=8080" }), " ", el("code", { text: "quorvane.service=http://…" })),
    form,
    statusBox(view.status || {}));
}

function statusBox(status) {
  const state = STATES.includes(status.state) ? status.state : "off";
  const box = el("div", { id: "docker-status", class: "docker-status", attrs: { role: "status" } },
    el("p", {}, el("span", { class: "label", text: t("docker.state") }), " ",
      tag(t("docker.state." + state), state === "connected" ? true : state === "error" ? false : undefined)));
  if (state === "error" && status.error) {
    box.append(el("p", { class: "error", text: serverText(status.error) }));
  }
  if (status.last_event) {
    box.append(el("p", { class: "hint", text: t("docker.last_event", {
      action: status.last_event.action, container: status.last_event.container,
      at: fmtTime(status.last_event.at) }) }));
  }
  const problems = status.problems || [];
  if (problems.length) {
    box.append(el("h3", { text: t("docker.problems") }),
      el("ul", { class: "docker-problems" }, ...problems.map((p) => el("li", {},
        el("strong", { text: p.container }), " ", el("code", { text: p.hostname }), " ",
        el("span", { text: serverText(p.problem) })))));
  }
  return box;
}
