/*
 * Works out a zone's domain name and holds purge targets against such a name, stopping at the
 * first one outside it.
 */
#include "publish/purge_scope.h"

#include <fmt/core.h>

#include "core/messages.h"
#include "core/text.h"
#include "publish/hostnames.h"

namespace qv::publish {

Result<std::string> ZoneName(store::Store& store, cf::Client& client, std::string_view zone_id) {
  // A failed store read is not reported: like a zone with no bound domain, it falls through to
  // asking the account.
  if (auto domains = store.ListDomains()) {
    for (const auto& d : *domains) {
      if (d.zone_id == zone_id) return d.name;
    }
  }
  auto zone = client.GetZone(zone_id);
  if (!zone || zone->name.empty()) return Invalid(msg::kPurgeZoneUnknown);
  return zone->name;
}

Status CheckPurgeScope(std::string_view zone_name, const std::vector<std::string>& urls,
                       const std::vector<std::string>& hosts) {
  for (const auto& list : {&urls, &hosts}) {
    for (const auto& target : *list) {
      // A blank entry names no site: it goes to Cloudflare, which says what is wrong.
      if (TrimSpace(target).empty()) continue;
      // A target that yields no host is refused with the same text as one outside the zone.
      auto host = HostnameFromPasted(target);
      if (!host || !BelongsTo(*host, zone_name)) {
        return Invalid(fmt::format(msg::kPurgeUrlOutsideZone, target, zone_name));
      }
    }
  }
  return {};
}

}  // namespace qv::publish
