// The console's own dialogs in place of the browser's confirm() and prompt(): a modal
// <dialog> (the rest of the page is inert while it is open, and Tab goes round its own
// controls, so the focus stays inside),
// Esc or a click on the backdrop cancels, and the focus goes back to where it was.

import { el } from "./core.js";
import { t } from "./i18n.js";

// Asks a question. Resolves to true when the operator confirms, false when they cancel.
// `text` names the item and says what the action does to it ("Unbind example.com? …").
// options: title, text, confirmLabel (default "OK"), cancelLabel (default "Cancel"),
// danger (the confirm button is red, and the focus starts on cancel), returnFocus (the
// element that gets the focus back; by default the one that had it, which a busy
// button that has just been disabled no longer has).
export function confirmDialog(options) {
  return openDialog(options, null).then((answer) => answer !== null);
}

// Asks for one line of text. Resolves to the text (trimmed) when confirmed, null when
// cancelled. options as confirmDialog, plus label, value (the starting text),
// placeholder, and validate(text) returning an error text or "" (shown under the field;
// the dialog stays open while it is not "").
export function promptDialog(options) {
  return openDialog(options, { label: options.label || "", value: options.value || "" });
}

function openDialog(options, field) {
  const o = options || {};
  const returnFocus = o.returnFocus || document.activeElement;
  const input = field
    ? el("input", { class: "dialog-input", attrs: { type: "text", autocomplete: "off", spellcheck: "false" } })
    : null;
  const fieldError = el("p", { class: "dialog-error hidden", attrs: { role: "alert" } });
  const confirm = el("button", {
    class: o.danger ? "btn danger" : "btn primary",
    text: o.confirmLabel || t("dialog.ok"),
    attrs: { type: "submit", value: "ok" },
  });
  const cancel = el("button", { class: "btn ghost", text: o.cancelLabel || t("dialog.cancel"), attrs: { type: "button" } });
  const titleId = "dlg-title-" + Math.random().toString(36).slice(2);
  const textId = titleId + "-text";
  const form = el(
    "form",
    { class: "dialog-body", attrs: { method: "dialog" } },
    el("h2", { class: "dialog-title", id: titleId, text: o.title || t("dialog.title") }),
    o.text ? el("p", { class: "dialog-text", id: textId, text: o.text }) : null,
    input ? el("label", { class: "dialog-field" }, el("span", { text: field.label }), input) : null,
    fieldError,
    el("div", { class: "dialog-actions" }, cancel, confirm),
  );
  const dialog = el("dialog", {
    class: "dialog",
    attrs: { "aria-labelledby": titleId, ...(o.text ? { "aria-describedby": textId } : {}) },
  }, form);
  if (input) {
    input.value = field.value;
    if (o.placeholder) input.placeholder = o.placeholder;
  }
  document.body.append(dialog);

  return new Promise((resolve) => {
    let answer = null;
    const finish = () => {
      dialog.remove();
      if (returnFocus && typeof returnFocus.focus === "function" && returnFocus.isConnected) {
        // A button still busy from the action that asked is enabled again a moment later.
        if (returnFocus.disabled) setTimeout(() => returnFocus.focus(), 0);
        else returnFocus.focus();
      }
      resolve(answer);
    };
    form.addEventListener("submit", (event) => {
      if (input) {
        const text = input.value.trim();
        const problem = typeof o.validate === "function" ? o.validate(text) : "";
        if (problem) {
          event.preventDefault();
          fieldError.textContent = problem;
          fieldError.classList.remove("hidden");
          input.setAttribute("aria-invalid", "true");
          input.focus();
          return;
        }
        answer = text;
      } else {
        answer = "";
      }
    });
    cancel.addEventListener("click", () => dialog.close());
    // A click on the backdrop lands on the <dialog> itself, outside its form (the form
    // fills the dialog). A press that began inside (selecting text) does not count.
    let pressedOutside = false;
    dialog.addEventListener("pointerdown", (event) => { pressedOutside = event.target === dialog; });
    dialog.addEventListener("click", (event) => {
      if (event.target === dialog && pressedOutside) dialog.close();
      pressedOutside = false;
    });
    // Tab and Shift+Tab go round the dialog's own controls instead of leaving for the
    // browser's address bar.
    dialog.addEventListener("keydown", (event) => {
      if (event.key !== "Tab") return;
      const controls = Array.from(form.querySelectorAll("input, button")).filter((c) => !c.disabled);
      const first = controls[0];
      const last = controls[controls.length - 1];
      if (event.shiftKey && document.activeElement === first) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && document.activeElement === last) {
        event.preventDefault();
        first.focus();
      }
    });
    dialog.addEventListener("close", finish, { once: true });
    dialog.showModal();
    (input || (o.danger ? cancel : confirm)).focus();
    if (input) input.select();
  });
}
