/*
 * Both answer helpers end in one writer that replaces status, content type and body, so a later
 * answer overwrites an earlier one while other headers stay.
 */
#include "http/json_answer.h"

namespace qv::http {

void WriteJSONText(Response& res, unsigned status, std::string encoded) {
  res.status = status;
  res.Set("Content-Type", "application/json; charset=utf-8");
  res.body = std::move(encoded);
  res.body += '\n';
}

void WriteOK(Response& res) { WriteJSONText(res, 200, R"({"ok":true})"); }

void WriteErr(Response& res, unsigned status, std::string_view message) {
  WriteJSON(res, status, JsonObject().Add("error", message));
}

Status DecodeJSON(const Request& req, std::span<const JsonField> fields) {
  return DecodeJsonFields(req.body, fields, UnknownKeys::kRefuse);
}

std::string ClientIP(const Request& req) {
  const std::string& peer = req.peer;
  // Searching from the end finds the port's colon: "[::1]:8080" gives "[::1]", then "::1" once the
  // brackets come off.
  size_t colon = peer.rfind(':');
  if (colon == std::string::npos) return peer;
  std::string host = peer.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    // "[::1]" without a port is cut inside its brackets, to "[:", so the peer is returned whole,
    // brackets included.
    if (host.back() != ']') return peer;
    return host.substr(1, host.size() - 2);
  }
  if (host.find(':') != std::string::npos) return peer;  // a bare IPv6 address has no port
  return host;
}

}  // namespace qv::http
