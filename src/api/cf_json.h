// Answer forms of the Cloudflare objects the API passes on to the console.
#pragma once

#include <vector>

#include "cf/types.h"
#include "core/json.h"

namespace qv::api {

inline OrderedJson ToJson(const cf::Account& a) { return {{"id", a.id}, {"name", a.name}}; }

inline OrderedJson ToJson(const cf::DNSRecord& r) {
  OrderedJson j = {{"id", r.id},           {"type", r.type},       {"name", r.name},
                   {"content", r.content}, {"proxied", r.proxied}, {"ttl", r.ttl}};
  if (!r.comment.empty()) j["comment"] = r.comment;
  return j;
}

// A list as a JSON array (empty stays []).
template <class T>
OrderedJson ToJsonList(const std::vector<T>& items) {
  OrderedJson out = OrderedJson::array();
  for (const auto& item : items) out.push_back(ToJson(item));
  return out;
}

// A name-server list: null when there is none.
inline OrderedJson NameServerList(const std::vector<std::string>& list) {
  if (list.empty()) return nullptr;
  return OrderedJson(list);
}

}  // namespace qv::api
