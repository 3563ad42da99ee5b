// Checks of what the operator types, as the server makes them: a hostname of lowercase
// letters, digits and hyphens in labels of 1–63 characters (no hyphen at either end),
// at most 253 in all, an internationalised name taken in its punycode form (the browser's
// URL parser converts it); a service URL with a scheme the connector accepts, a host and a
// port in range. Each check returns "" when the input is fine, else the reason in the
// chosen language.
import { t } from "./i18n.js";

const LABEL = /^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$/;

// The ASCII (punycode) form of a hostname, lowercased; the input unchanged when the
// browser cannot convert it (the check then refuses it).
export function asciiHostname(text) {
  const host = String(text || "").trim().replace(/\.$/, "");
  if (/^[\x21-\x7e]*$/.test(host)) return host.toLowerCase();
  try {
    return new URL("http://" + host + "/").hostname;
  } catch (_) {
    return host;
  }
}

export function hostnameProblem(text) {
  const host = asciiHostname(text);
  if (!host) return t("validate.host.empty");
  if (/\s/.test(host)) return t("validate.host.space");
  if (host.length > 253) return t("validate.host.long");
  const labels = host.split(".");
  if (labels.some((l) => l.length === 0)) return t("validate.host.empty_label");
  if (labels.some((l) => l.length > 63)) return t("validate.host.long_label");
  if (!labels.every((l) => LABEL.test(l))) return t("validate.host.chars");
  if (/^\d+$/.test(labels[labels.length - 1])) return t("validate.host.numeric");
  return "";
}

// The schemes the connector accepts for a service.
export const SERVICE_SCHEMES = ["http", "https", "ssh", "tcp", "rdp", "unix", "unix+tls", "http_status"];
const NETWORK_SCHEMES = ["http", "https", "ssh", "tcp", "rdp"];

// An address without a scheme is taken as http://, as the server does.
export function serviceProblem(text) {
  const service = String(text || "").trim();
  if (!service) return t("validate.service.empty");
  if (/\s/.test(service)) return t("validate.service.space");
  const lower = service.toLowerCase();
  if (lower.startsWith("http_status:")) {
    const code = service.slice(12);
    return /^\d{3}$/.test(code) && Number(code) >= 100 && Number(code) <= 599
      ? "" : t("validate.service.status");
  }
  for (const scheme of ["unix:", "unix+tls:"]) {
    if (lower.startsWith(scheme)) {
      return service.length > scheme.length ? "" : t("validate.service.socket");
    }
  }
  const cut = lower.indexOf("://");
  const scheme = cut < 0 ? "http" : lower.slice(0, cut);
  if (!NETWORK_SCHEMES.includes(scheme)) {
    return t("validate.service.scheme", { schemes: SERVICE_SCHEMES.join(" / ") });
  }
  const authority = (cut < 0 ? service : service.slice(cut + 3)).split(/[/?#]/, 1)[0];
  if (authority.includes("@")) return t("validate.service.user");
  const bracketed = /^\[[0-9a-f:.]+\]/i.exec(authority);
  const host = bracketed ? bracketed[0] : authority.split(":", 1)[0];
  if (!host || (!bracketed && !/^[A-Za-z0-9._-]+$/.test(host))) {
    return t("validate.service.host", { scheme });
  }
  const after = authority.slice(host.length);
  if (after === "") return scheme === "tcp" ? t("validate.service.tcp_port") : "";
  const port = after.startsWith(":") ? after.slice(1) : "x";
  if (!/^\d{1,5}$/.test(port) || Number(port) < 1 || Number(port) > 65535) return t("validate.service.port");
  return "";
}
