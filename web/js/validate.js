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
  return "";
}

// The schemes the connector accepts for a service.
export const SERVICE_SCHEMES = ["http", "https", "ssh", "tcp", "rdp", "unix", "http_status"];

export function serviceProblem(text) {
  const service = String(text || "").trim();
  if (!service) return "请填写本地服务地址";
  if (/\s/.test(service)) return "服务地址不能包含空格";
  const m = /^([a-z_]+):(.*)$/i.exec(service);
  if (!m || !SERVICE_SCHEMES.includes(m[1].toLowerCase())) {
    return "服务地址需以 " + SERVICE_SCHEMES.join(" / ") + " 开头，例如 http://127.0.0.1:8080";
  }
  const scheme = m[1].toLowerCase();
  const rest = m[2];
  if (scheme === "http_status") {
    return /^[1-5]\d\d$/.test(rest) ? "" : "http_status 后需跟三位状态码，例如 http_status:404";
  }
  if (scheme === "unix") {
    return rest.replace(/^\/\//, "").startsWith("/") ? "" : "unix 服务需给出套接字的绝对路径，例如 unix:/run/app.sock";
  }
  if (!rest.startsWith("//")) return "服务地址缺少主机，例如 " + scheme + "://127.0.0.1:8080";
  const authority = rest.slice(2).split(/[/?#]/, 1)[0].replace(/^[^@]*@/, "");
  const bracketed = /^\[[0-9a-f:.]+\]/i.exec(authority);
  const host = bracketed ? bracketed[0] : authority.split(":", 1)[0];
  const after = authority.slice(host.length);
  if (!host) return "服务地址缺少主机，例如 " + scheme + "://127.0.0.1:8080";
  if (after !== "") {
    const port = after.startsWith(":") ? after.slice(1) : "x";
    if (!/^\d{1,5}$/.test(port) || Number(port) < 1 || Number(port) > 65535) {
      return "端口须为 1–65535 之间的数字";
    }
  }
  return "";
}
