// The login in front of a mapping's hostname (Cloudflare Access): the lock mark of a
// protected row and the login protection section of the mapping drawer. The server makes and
// removes the application and policy; this only shows and sends what the operator chose.

import { $, api, el, toast, withBusy } from "../core.js";
import { showError } from "../errors.js";
import { t } from "../i18n.js";

const SESSIONS = ["15m", "1h", "6h", "12h", "24h", "168h", "720h"];
const SECTION_ID = "mapping-protection";

// The lock mark of a protected row, or null.
export function protectionTag(m) {
  if (!m || !m.protected) return null;
  return el("span", { class: "tag on protected-lock", text: t("protection.lock"), title: t("protection.lock.title") });
}

function lines(text) {
  return String(text || "").split(/[\s,;\uFF0C\uFF1B]+/).map((s) => s.trim()).filter(Boolean);
}

function sessionSelect(current) {
  const select = el("select", { id: "protection-session", attrs: { name: "session_duration" } });
  const values = SESSIONS.includes(current) ? SESSIONS : SESSIONS.concat([current]);
  for (const value of values) {
    const label = SESSIONS.includes(value) ? t("protection.session." + value) : value;
    const option = el("option", { attrs: { value }, text: label });
    if (value === current) option.selected = true;
    select.append(option);
  }
  return select;
}

function field(id, labelKey, control) {
  return el("div", { class: "form-row" }, el("label", { attrs: { for: id }, text: t(labelKey) }), control);
}

function render(section, mappingId, p, onChange) {
  const emails = el("textarea", { id: "protection-emails", attrs: { name: "emails", rows: "3", autocomplete: "off" } });
  emails.value = (p.emails || []).join("\n");
  const domains = el("textarea", { id: "protection-domains", attrs: { name: "domains", rows: "2", autocomplete: "off" } });
  domains.value = (p.domains || []).join("\n");
  const save = el("button", { class: "btn primary", attrs: { type: "submit" }, data: { act: "protection-save" }, text: t("protection.save") });
  const off = el("button", { class: "btn", attrs: { type: "button" }, data: { act: "protection-off" }, text: t("protection.off") });
  off.disabled = !p.protected;
  const form = el("form", { class: "protection-form", attrs: { novalidate: "" } },
    el("p", { class: "hint", text: t("protection.intro") }),
    field("protection-emails", "protection.emails", emails),
    field("protection-domains", "protection.domains", domains),
    field("protection-session", "protection.session", sessionSelect(p.session_duration || "24h")),
    el("div", { class: "form-actions" }, save, off));
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    const body = { emails: lines(emails.value), domains: lines(domains.value), session_duration: $("#protection-session", form).value };
    withBusy(save, t("protection.saving"), async () => {
      try {
        const stored = await api(`/api/mappings/${mappingId}/protection`, { method: "PUT", body });
        toast(t("protection.saved"));
        render(section, mappingId, stored, onChange);
        onChange();
      } catch (error) {
        showError(error, form);
      }
    });
  });
  off.addEventListener("click", () => {
    withBusy(off, t("protection.turning_off"), async () => {
      try {
        await api(`/api/mappings/${mappingId}/protection`, { method: "DELETE" });
        toast(t("protection.removed"));
        render(section, mappingId, { protected: false, emails: [], domains: [], session_duration: "24h" }, onChange);
        onChange();
      } catch (error) {
        showError(error, form);
      }
    });
  });
  const state = el("span", { class: "tag" + (p.protected ? " on" : " off"), data: { slot: "protection-state" }, text: t(p.protected ? "protection.state.on" : "protection.state.off") });
  section.replaceChildren(el("h3", { text: t("protection.title") }, " ", state), form);
}

// Shows the section for mapping `m` at the end of the drawer; `onChange` runs after the
// login was turned on, changed or off (the list reloads to show the lock).
export async function showProtection(m, onChange) {
  hideProtection();
  const section = el("section", { id: SECTION_ID, class: "protection-section", attrs: { "aria-label": t("protection.title") } });
  $("#mapping-drawer-body").append(section);
  try {
    const p = await api(`/api/mappings/${m.id}/protection`);
    if (section.isConnected) render(section, m.id, p, onChange || (() => {}));
  } catch (error) {
    showError(error, section);
  }
}

export function hideProtection() {
  const section = document.getElementById(SECTION_ID);
  if (section) section.remove();
}
