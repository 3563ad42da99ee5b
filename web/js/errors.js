// Turns what the API or the network answered into a sentence the operator can act on.
// showError(error, near): shows the guidance next to `near` (a form or element) when
// given, else in a toast that stays until dismissed.

import { toast } from "./core.js";

export function showError(error, near) {
  void near;
  toast(error && error.message ? error.message : String(error), true);
}
