// The API's JSON text of the store's records, their fields in declaration order and in
// the panel's one JSON text form, for code that answers without the JSON library.
#pragma once

#include <string>

#include "core/json_object.h"
#include "store/records.h"

namespace qv::store {

std::string RecordText(const Domain& d);
std::string RecordText(const Tunnel& t);
std::string RecordText(const Mapping& m);
std::string RecordText(const CacheSettings& c);

// Adds the domain's fields to `into`, which puts them in its own order: a view that adds
// members of its own sorts them with the rest.
JsonObject& AddRecordFields(JsonObject& into, const Domain& d);

}  // namespace qv::store
