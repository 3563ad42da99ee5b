// The connectors of a tunnel as Cloudflare lists them (GET /api/tunnels/{id}/connectors):
// one line per machine running the tunnel, with its origin address, version, data centres,
// when it connected and which one is this machine; and the command that runs one more
// connector elsewhere, for redundancy.
//
// The tunnel's token stays out of the page: for this machine's tunnel the copy button
// reads it from the panel only when pressed; for another tunnel the panel does not hold
// it, so the command carries a placeholder and says where the token is found.
import { api, busyAction, el, fmtTime, tag, tCount, toast } from "../core.js";
import { serverText } from "../errors.js";
import { t } from "../i18n.js";

function connectorLine(c) {
  const list = (values) => (Array.isArray(values) && values.length ? values.join(", ") : "—");
  const field = (key, value) => el("span", { class: "connector-field" },
    el("span", { class: "muted", text: t("connectors.field." + key) + " " }), el("span", { class: "mono", text: value }));
  return el("li", { class: "connector-item", data: { connector: c.id } },
    c.this_machine && tag(t("connectors.this_machine"), true),
    field("origin", list(c.origin_ips)),
    field("version", c.version || "—"),
    field("colos", list(c.colos)),
    field("since", fmtTime(c.run_at)));
}

async function fillConnectors(box, tunnelId) {
  try {
    const answer = await api(`/api/tunnels/${encodeURIComponent(tunnelId)}/connectors`);
    const connectors = Array.isArray(answer.connectors) ? answer.connectors : [];
    if (!connectors.length) {
      box.replaceChildren(el("p", { class: "connector-count muted", text: t("connectors.none") }));
      return;
    }
    box.replaceChildren(
      el("p", { class: "connector-count muted", text: tCount("connectors.count", connectors.length) }),
      el("ul", { class: "connector-list" }, ...connectors.map(connectorLine)));
  } catch (e) {
    box.replaceChildren(el("p", { class: "hint warn", text: serverText(e.message) }));
  }
}

// Reads this machine's tunnel token from the panel and copies the whole command; without
// a clipboard (plain HTTP from another machine) the command is shown selected instead.
async function copyCommand(button, tunnelId, spare) {
  const view = await api("/api/tunnel");
  if (!view.token || !view.tunnel || view.tunnel.id !== tunnelId) {
    toast(t("connectors.token_missing"), true);
    return;
  }
  const command = t("connectors.command", { token: view.token });
  try {
    await navigator.clipboard.writeText(command);
    toast(t("connectors.copied"));
  } catch (_) {
    const field = el("input", {
      class: "mono connector-command-full",
      attrs: { type: "text", readonly: "", "aria-label": t("connectors.command_label") },
    });
    field.value = command;
    spare.replaceChildren(field, el("p", { class: "hint", text: t("connectors.copy_manual") }));
    field.focus();
    field.select();
  }
}

function addCommand(tunnelId, local) {
  const spare = el("div", { class: "connector-spare" });
  const section = el("div", { class: "connector-add" },
    el("p", { class: "connector-add-title", text: t("connectors.add.title") }),
    el("pre", { class: "mono connector-command" },
      el("code", { text: t("connectors.command", { token: t("connectors.token_placeholder") }) })),
    el("p", { class: "hint", text: t(local ? "connectors.add.local" : "connectors.add.other") }),
    spare);
  if (local) {
    const button = el("button", {
      class: "btn sm", text: t("connectors.copy"), attrs: { type: "button" }, data: { act: "copy-command" },
    });
    button.addEventListener("click", () =>
      busyAction(button, t("connectors.copying"), () => copyCommand(button, tunnelId, spare)));
    spare.before(button);
  }
  return section;
}

// The section of one tunnel; it fills itself once Cloudflare has answered. `heading` is
// the level that follows the place it is shown in.
export function connectorsSection(tunnelId, { local = false, heading = "h3" } = {}) {
  const box = el("div", { class: "connector-box" }, el("p", { class: "muted", text: t("connectors.loading") }));
  const section = el("section", { class: "connectors", data: { tunnel: tunnelId } },
    el(heading, { class: "connectors-title", text: t("connectors.title") }), box, addCommand(tunnelId, local));
  fillConnectors(box, tunnelId);
  return section;
}
