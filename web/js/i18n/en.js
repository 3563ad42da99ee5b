// The console's English texts. Keys are grouped by the module that uses them, in the
// same order as the Chinese catalogue (zh.js); {name} marks a value filled in by the code.
// A key missing here shows its Chinese text.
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
