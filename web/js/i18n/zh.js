// The console's Chinese texts: the reference catalogue. Keys are grouped by the module
// that uses them; {name} marks a value filled in by the code. The English catalogue
// (en.js) has the same keys in the same order.
export default {
  // ---- common

  // ---- shell (login, navigation, language)

  // ---- overview

  // ---- credential

  // ---- domains

  // ---- mappings

  // ---- table

  // ---- insight

  // ---- tunnels

  // ---- connector

  // ---- remote

  // ---- cache

  // ---- account

  // ---- access (skip link, announcements, compact navigation)

  // ---- api tokens and audit log

  // ---- dialogs, validation, errors

  // ---- server messages ("api." + the key of messages.json)

};
