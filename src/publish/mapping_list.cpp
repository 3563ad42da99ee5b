#include "publish/mapping_list.h"

#include <cstdint>
#include <string_view>
#include <unordered_set>

#include "core/json_writer.h"
#include "core/text.h"
#include "store/record_json.h"

namespace qv::publish {

namespace {

// The bound domains by id and by name, so that telling the orphans among thousands of
// mappings costs a few look-ups each rather than a pass over every domain
// (DomainOfMapping gives the same answers).
class BoundDomains {
 public:
  explicit BoundDomains(const std::vector<store::Domain>& domains) {
    for (const auto& d : domains) {
      ids_.insert(d.id);
      names_.insert(ToLower(d.name));
    }
  }

  bool HasDomainOf(const store::Mapping& m) const {
    if (m.domain_id != 0 && ids_.contains(m.domain_id)) return true;
    const std::string host = ToLower(m.hostname);
    for (size_t start = 0; start != std::string::npos;) {
      if (names_.contains(host.substr(start))) return true;
      const size_t dot = host.find('.', start);
      start = dot == std::string::npos ? dot : dot + 1;
    }
    return false;
  }

 private:
  std::unordered_set<int64_t> ids_;
  std::unordered_set<std::string> names_;
};

}  // namespace

std::string MappingListJson(const std::vector<store::Mapping>& mappings,
                            const std::vector<store::Domain>& domains,
                            const std::set<int64_t>& protected_ids) {
  const BoundDomains bound(domains);
  // Written straight from the rows: a tree of two thousand records costs far more.
  JsonWriter list;
  list.Reserve(mappings.size() * 360);
  list.BeginArray();
  for (const auto& m : mappings) {
    list.BeginObject();
    store::WriteJsonMembers(list, m);
    list.Key("orphan"), list.Bool(!bound.HasDomainOf(m));
    list.Key("protected"), list.Bool(protected_ids.contains(m.id));
    list.EndObject();
  }
  list.EndArray();
  return list.Take();
}

}  // namespace qv::publish
