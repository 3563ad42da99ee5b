// Strict request bodies: any bytes are refused or read, never crash, and a body that is
// read gives the same fields as the tree-based reader.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/json_fields.h"
#include "core/text.h"

namespace {

struct Record {
  std::string name;
  bool on = false;
  int64_t count = 0;
  std::optional<bool> maybe_on;
  std::optional<int64_t> maybe_count;
  std::optional<std::string> maybe_name;

  bool operator==(const Record&) const = default;
};

qv::Status Read(std::string_view text, Record& r, bool tree) {
  const qv::JsonField fields[] = {{"name", &r.name},
                                  {"on", &r.on},
                                  {"count", &r.count},
                                  {"maybe_on", &r.maybe_on},
                                  {"maybe_count", &r.maybe_count},
                                  {"maybe_name", &r.maybe_name}};
  if (!tree) return qv::DecodeJsonFields(text, fields, qv::UnknownKeys::kRefuse);
  auto parsed = qv::ParseFirstJsonValue(text);
  if (!parsed) return std::unexpected(parsed.error());
  return qv::ReadJsonFields(*parsed, fields, qv::UnknownKeys::kRefuse);
}

// True when two keys of the object name the same field (keys match without regard to
// case): the body's order then decides, and a tree keeps its keys sorted instead.
bool KeysShareAField(std::string_view text) {
  auto parsed = qv::ParseFirstJsonValue(text);
  if (!parsed || !parsed->is_object()) return false;
  for (std::string_view field : {"name", "on", "count", "maybe_on", "maybe_count", "maybe_name"}) {
    int named = 0;
    for (const auto& item : parsed->items()) named += qv::EqualFold(field, item.key()) ? 1 : 0;
    if (named > 1) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Record streamed, tree;
  const bool streamed_ok = Read(text, streamed, false).has_value();
  const bool tree_ok = Read(text, tree, true).has_value();
  // The tree reader may accept what the streaming one refuses only through limits the
  // streaming one alone applies; a body both read must give the same record.
  if (streamed_ok && tree_ok && !(streamed == tree) && !KeysShareAField(text)) __builtin_trap();
  if (streamed_ok && !tree_ok) __builtin_trap();
  return 0;
}
