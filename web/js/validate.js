// Checks of what the operator types, as the server makes them: a hostname of lowercase
// letters, digits and hyphens in labels of 1–63 characters (no hyphen at either end),
// at most 253 in all, an internationalised name taken in its punycode form (the browser's
// URL parser converts it); a service URL with a scheme the connector accepts, a host and a
// port in range. Each check returns "" when the input is fine, else the reason in Chinese.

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
  if (!host) return "请填写主机名";
  if (/\s/.test(host)) return "主机名不能包含空格";
  if (host.length > 253) return "主机名最长 253 个字符";
  const labels = host.split(".");
  if (labels.some((l) => l.length === 0)) return "主机名中不能有空的段（连续或首尾的点）";
  if (labels.some((l) => l.length > 63)) return "主机名的每一段最长 63 个字符";
  if (!labels.every((l) => LABEL.test(l))) {
    return "主机名只能包含小写字母、数字和连字符，且连字符不能在段的首尾";
  }
  if (/^\d+$/.test(labels[labels.length - 1])) return "主机名的最后一段不能全是数字";
  return "";
}

// The schemes the connector accepts for a service.
export const SERVICE_SCHEMES = ["http", "https", "ssh", "tcp", "rdp", "unix", "unix+tls", "http_status"];
const NETWORK_SCHEMES = ["http", "https", "ssh", "tcp", "rdp"];
const PORT_TEXT = "端口须为 1–65535 之间的数字";

// An address without a scheme is taken as http://, as the server does.
export function serviceProblem(text) {
  const service = String(text || "").trim();
  if (!service) return "请填写本地服务地址";
  if (/\s/.test(service)) return "服务地址不能包含空格";
  const lower = service.toLowerCase();
  if (lower.startsWith("http_status:")) {
    const code = service.slice(12);
    return /^\d{3}$/.test(code) && Number(code) >= 100 && Number(code) <= 599
      ? "" : "http_status 后需跟三位状态码，例如 http_status:404";
  }
  for (const scheme of ["unix:", "unix+tls:"]) {
    if (lower.startsWith(scheme)) {
      return service.length > scheme.length ? "" : "unix 服务需给出套接字路径，例如 unix:/run/app.sock";
    }
  }
  const cut = lower.indexOf("://");
  const scheme = cut < 0 ? "http" : lower.slice(0, cut);
  if (!NETWORK_SCHEMES.includes(scheme)) {
    return "服务地址需以 " + SERVICE_SCHEMES.join(" / ") + " 开头，例如 http://127.0.0.1:8080";
  }
  const authority = (cut < 0 ? service : service.slice(cut + 3)).split(/[/?#]/, 1)[0];
  if (authority.includes("@")) return "服务地址不能包含用户名";
  const bracketed = /^\[[0-9a-f:.]+\]/i.exec(authority);
  const host = bracketed ? bracketed[0] : authority.split(":", 1)[0];
  if (!host || (!bracketed && !/^[A-Za-z0-9._-]+$/.test(host))) {
    return "服务地址缺少有效的主机，例如 " + scheme + "://127.0.0.1:8080";
  }
  const after = authority.slice(host.length);
  if (after === "") return scheme === "tcp" ? "tcp 地址须写明端口，例如 tcp://127.0.0.1:5432" : "";
  const port = after.startsWith(":") ? after.slice(1) : "x";
  if (!/^\d{1,5}$/.test(port) || Number(port) < 1 || Number(port) > 65535) return PORT_TEXT;
  return "";
}
