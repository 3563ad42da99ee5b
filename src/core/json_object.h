// Ad-hoc JSON objects and arrays built straight into the panel's text form, for code that
// answers without the JSON library: the bytes are those of EncodeJson for the same value.
// An object puts its members out in byte order of their keys, as every object built for
// one answer is, unless it is a record's view that keeps its fields' order; an array keeps
// the order its elements were added in.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

class JsonArray;

class JsonObject {
 public:
  JsonObject() = default;
  // An object whose members come out in the order they were added: a record's fields.
  static JsonObject InAddedOrder() {
    JsonObject o;
    o.sorted_ = false;
    return o;
  }

  JsonObject& Add(std::string_view key, std::string_view value);
  JsonObject& Add(std::string_view key, const char* value) {
    return Add(key, std::string_view(value));
  }
  JsonObject& Add(std::string_view key, const std::string& value) {
    return Add(key, std::string_view(value));
  }
  JsonObject& Add(std::string_view key, bool value) {
    return AddEncoded(key, value ? "true" : "false");
  }
  template <std::integral T>
  requires(!std::same_as<T, bool>) JsonObject& Add(std::string_view key, T value) {
    return AddEncoded(key, std::to_string(value));
  }
  JsonObject& Add(std::string_view key, double value);
  JsonObject& Add(std::string_view key, JsonObject value);
  JsonObject& Add(std::string_view key, JsonArray value);
  JsonObject& Add(std::string_view key, const std::vector<std::string>& values);
  // null when `value` is empty.
  template <class T>
  JsonObject& Add(std::string_view key, const std::optional<T>& value) {
    return value ? Add(key, *value) : AddNull(key);
  }
  JsonObject& AddNull(std::string_view key) { return AddEncoded(key, "null"); }
  // A value already in the panel's JSON text form (a record's, a list's).
  JsonObject& AddEncoded(std::string_view key, std::string encoded);

  // The object's text.
  std::string Encode() &&;

 private:
  std::vector<std::pair<std::string, std::string>> members_;  // key, encoded value
  bool sorted_ = true;
};

class JsonArray {
 public:
  JsonArray& Add(std::string_view value);
  JsonArray& Add(const char* value) { return Add(std::string_view(value)); }
  JsonArray& Add(const std::string& value) { return Add(std::string_view(value)); }
  JsonArray& Add(bool value) { return AddEncoded(value ? "true" : "false"); }
  template <std::integral T>
  requires(!std::same_as<T, bool>) JsonArray& Add(T value) {
    return AddEncoded(std::to_string(value));
  }
  JsonArray& Add(double value);
  JsonArray& Add(JsonObject value) { return AddEncoded(std::move(value).Encode()); }
  JsonArray& Add(JsonArray value) { return AddEncoded(std::move(value).Encode()); }
  template <class T>
  JsonArray& Add(const std::optional<T>& value) {
    return value ? Add(*value) : AddEncoded("null");
  }
  JsonArray& AddEncoded(std::string_view encoded);

  bool empty() const { return text_.size() == 1; }
  std::string Encode() && { return std::move(text_) + ']'; }

 private:
  std::string text_ = "[";
};

}  // namespace qv
