#include "core/json_object.h"

#include <algorithm>

#include "core/json.h"
#include "core/json_writer.h"

namespace qv {

namespace {

std::string EncodedString(std::string_view value) {
  std::string out;
  AppendJsonString(out, value);
  return out;
}

}  // namespace

JsonObject& JsonObject::Add(std::string_view key, std::string_view value) {
  return AddEncoded(key, EncodedString(value));
}

JsonObject& JsonObject::Add(std::string_view key, double value) {
  return AddEncoded(key, EncodeJson(Json(value)));
}

JsonObject& JsonObject::Add(std::string_view key, JsonObject value) {
  return AddEncoded(key, std::move(value).Encode());
}

JsonObject& JsonObject::Add(std::string_view key, JsonArray value) {
  return AddEncoded(key, std::move(value).Encode());
}

JsonObject& JsonObject::Add(std::string_view key, const std::vector<std::string>& values) {
  JsonArray list;
  for (const auto& v : values) list.Add(v);
  return Add(key, std::move(list));
}

JsonObject& JsonObject::AddEncoded(std::string_view key, std::string encoded) {
  members_.emplace_back(std::string(key), std::move(encoded));
  return *this;
}

std::string JsonObject::Encode() && {
  if (sorted_) {
    std::stable_sort(members_.begin(), members_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  std::string out = "{";
  for (const auto& [key, value] : members_) {
    if (out.size() > 1) out += ',';
    AppendJsonString(out, key);
    out += ':';
    out += value;
  }
  out += '}';
  return out;
}

JsonArray& JsonArray::Add(std::string_view value) {
  if (!empty()) text_ += ',';
  AppendJsonString(text_, value);
  return *this;
}

JsonArray& JsonArray::Add(double value) { return AddEncoded(EncodeJson(Json(value))); }

JsonArray& JsonArray::AddEncoded(std::string_view encoded) {
  if (!empty()) text_ += ',';
  text_ += encoded;
  return *this;
}

}  // namespace qv
