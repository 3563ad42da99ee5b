// The API's JSON text of the store's records, their fields in declaration order: the
// bytes of EncodeJson(ToJson(record)) (store/record_json.h), for code that answers
// without the JSON library.
#pragma once

#include <string>

#include "store/records.h"

namespace qv::store {

std::string RecordText(const Domain& d);
std::string RecordText(const Tunnel& t);
std::string RecordText(const Mapping& m);
std::string RecordText(const CacheSettings& c);

}  // namespace qv::store
