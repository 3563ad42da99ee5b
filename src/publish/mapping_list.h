// The mapping list as GET /api/mappings answers it.
#pragma once

#include <string>
#include <vector>

#include "store/records.h"

namespace qv::publish {

// The JSON array of `mappings` in their order, each the stored record's members
// (store::WriteJson) followed by "orphan": true when the mapping's domain is no longer
// among the bound `domains` (DomainOfMapping), false otherwise. No trailing newline.
std::string MappingListJson(const std::vector<store::Mapping>& mappings,
                            const std::vector<store::Domain>& domains);

}  // namespace qv::publish
