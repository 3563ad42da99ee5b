// The JSON forms of the store's records: the documents the store keeps (settings,
// credential) and the objects the API answers with. Kept apart from store/records.h so
// that the store's users do not all compile the JSON library.
#pragma once

#include "core/error.h"
#include "core/json.h"
#include "core/json_writer.h"
#include "store/records.h"

namespace qv::store {

// JSON forms in declaration order.
OrderedJson ToJson(const Settings& s);
OrderedJson ToJson(const Credential& c);
OrderedJson ToJson(const Tunnel& t);
OrderedJson ToJson(const Mapping& m);
OrderedJson ToJson(const CacheSettings& c);
// The same form as ToJson, written without a tree (large lists).
void WriteJson(JsonWriter& out, const Mapping& m);
// Its members alone, in the same order, for an answer that adds members of its own.
void WriteJsonMembers(JsonWriter& out, const Mapping& m);

// Lenient readers of stored documents: unknown keys ignored, keys matched without
// regard to letter case, a value of the wrong type is an error.
[[nodiscard]] Status FromJson(const Json& j, Settings& out);
[[nodiscard]] Status FromJson(const Json& j, Credential& out);

// A list of texts kept in one column as a JSON array, and back; a malformed column reads
// as empty, as no writer stores one.
std::string StringListText(const std::vector<std::string>& list);
std::vector<std::string> StringListOf(const std::string& text);

}  // namespace qv::store
