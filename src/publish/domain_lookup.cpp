/*
 * Narrows a pasted text to a hostname, then to its registrable domain, and asks the store and then
 * Cloudflare about that domain. A failure in the parsing or in the store ends the lookup with an
 * error. Once the store has answered, trouble with Cloudflare only fills account_error, so the
 * caller still gets the local half of the answer.
 */
#include "publish/domain_lookup.h"

#include "publish/hostnames.h"
#include "publish/publisher.h"
#include "publish/registrable_domain.h"

namespace qv::publish {

Result<DomainLookup> LookUpDomain(store::Store& store, std::string_view input) {
  DomainLookup lookup;
  lookup.input = std::string(input);
  auto hostname = HostnameFromPasted(input);
  if (!hostname) return std::unexpected(hostname.error());
  lookup.hostname = std::move(*hostname);
  auto domain = RegistrableDomain(lookup.hostname);
  if (!domain) return std::unexpected(domain.error());
  lookup.domain = std::move(*domain);

  // Not found is the ordinary answer for a domain that is not bound yet; it leaves bound_id empty
  // and the lookup goes on.
  if (auto bound = store.GetDomainByName(lookup.domain)) {
    lookup.bound_id = bound->id;
  } else if (!bound.error().Is(ErrorKind::kNotFound)) {
    return std::unexpected(bound.error());
  }

  auto client = CloudflareClient(store);
  if (!client) {
    // in_account stays nullopt on this path, which ToJson writes as null: unknown, as opposed to
    // false.
    lookup.account_error = client.error().text();
    return lookup;
  }
  if (auto zone = client->FindZoneByName(lookup.domain)) {
    lookup.in_account = true;
  } else if (zone.error().Is(ErrorKind::kNotFound)) {
    lookup.in_account = false;
  } else {
    lookup.account_error = zone.error().text();
  }
  return lookup;
}

OrderedJson ToJson(const DomainLookup& lookup) {
  const auto or_null = [](const auto& value) {
    return value ? OrderedJson(*value) : OrderedJson(nullptr);
  };
  return {{"account_error",
           lookup.account_error.empty() ? OrderedJson(nullptr) : OrderedJson(lookup.account_error)},
          {"bound", lookup.bound_id.has_value()},
          {"domain", lookup.domain},
          {"domain_id", or_null(lookup.bound_id)},
          {"hostname", lookup.hostname},
          {"in_account", or_null(lookup.in_account)},
          {"input", lookup.input}};
}

}  // namespace qv::publish
