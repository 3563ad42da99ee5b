#include "http/json_answer.h"

#include <algorithm>

#include "http/json_tree_answer.h"

namespace qv::http {

namespace {

void WriteEncoded(Response& res, unsigned status, std::string text) {
  res.status = status;
  res.Set("Content-Type", "application/json; charset=utf-8");
  res.body = std::move(text);
  res.body += '\n';
}

}  // namespace

void WriteJSON(Response& res, unsigned status, const Json& value) {
  WriteEncoded(res, status, EncodeJson(value));
}

void WriteJSON(Response& res, unsigned status, const OrderedJson& value) {
  WriteEncoded(res, status, EncodeJson(value));
}

void WriteJSONText(Response& res, unsigned status, std::string encoded) {
  WriteEncoded(res, status, std::move(encoded));
}

OrderedJson SortedObject(std::initializer_list<std::pair<std::string, OrderedJson>> members) {
  std::vector<const std::pair<std::string, OrderedJson>*> sorted;
  for (const auto& m : members) sorted.push_back(&m);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  OrderedJson out = OrderedJson::object();
  for (const auto* m : sorted) out[m->first] = m->second;
  return out;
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
  size_t colon = peer.rfind(':');
  if (colon == std::string::npos) return peer;
  std::string host = peer.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return peer;
    return host.substr(1, host.size() - 2);
  }
  if (host.find(':') != std::string::npos) return peer;  // a bare IPv6 address has no port
  return host;
}

}  // namespace qv::http
