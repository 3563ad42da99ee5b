// The mapping list as GET /api/mappings answers it.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "store/records.h"

namespace qv::publish {

// The JSON array of `mappings` in their order, each the stored record's members
// (store::WriteJson) followed by "orphan": true when the mapping's domain is no longer
// among the bound `domains` (DomainOfMapping), false otherwise, and "protected": whether
// its id is among `protected_ids` (a login is in front of it). No trailing newline.
std::string MappingListJson(const std::vector<store::Mapping>& mappings,
                            const std::vector<store::Domain>& domains,
                            const std::set<int64_t>& protected_ids = {});

}  // namespace qv::publish
