// Writes the panel's JSON text form straight into a string, for answers too large to
// build as a document tree first (the mapping list). The bytes are exactly those of
// EncodeJson for the same value: same escapes, invalid UTF-8 replaced the same way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

class JsonWriter {
 public:
  void Reserve(size_t bytes) { out_.reserve(bytes); }

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // A member name; the next call writes its value.
  void Key(std::string_view key);
  void String(std::string_view value);
  void Int(int64_t value);
  void Bool(bool value);

  std::string Take() { return std::move(out_); }

 private:
  // Writes the comma before a value that follows another in the same container.
  void Separate();

  std::string out_;
  bool first_ = true;       // the next value opens its container
  bool after_key_ = false;  // the next value belongs to the key just written
};

// Appends `value` as a JSON string in the panel's text form.
void AppendJsonString(std::string& out, std::string_view value);

}  // namespace qv
