// Answer forms of the Cloudflare objects the API passes on to the console.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cf/types.h"
#include "core/json_object.h"

namespace qv::api {

inline JsonObject ToJson(const cf::Account& a) {
  JsonObject j = JsonObject::InAddedOrder();
  j.Add("id", a.id).Add("name", a.name);
  return j;
}

inline JsonObject ToJson(const cf::DNSRecord& r) {
  JsonObject j = JsonObject::InAddedOrder();
  j.Add("id", r.id)
      .Add("type", r.type)
      .Add("name", r.name)
      .Add("content", r.content)
      .Add("proxied", r.proxied)
      .Add("ttl", r.ttl);
  if (!r.comment.empty()) j.Add("comment", r.comment);
  return j;
}

// A list as a JSON array (empty stays []).
template <class T>
JsonArray ToJsonList(const std::vector<T>& items) {
  JsonArray out;
  for (const auto& item : items) out.Add(ToJson(item));
  return out;
}

// A name-server list: null when there is none.
inline std::optional<std::vector<std::string>> NameServerList(
    const std::vector<std::string>& list) {
  if (list.empty()) return std::nullopt;
  return list;
}

}  // namespace qv::api
