/*
 * Reduces pasted text to a registrable domain, looks that name up in the store and then in the
 * Cloudflare account, and renders the findings as JSON.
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

  // Not found only means unbound, so bound_id stays empty; another store error must not pass for
  // that.
  if (auto bound = store.GetDomainByName(lookup.domain)) {
    lookup.bound_id = bound->id;
  } else if (!bound.error().Is(ErrorKind::kNotFound)) {
    return std::unexpected(bound.error());
  }

  auto client = CloudflareClient(store);
  // From here failures land in account_error, so the binding already found still reaches the
  // caller.
  if (!client) {
    lookup.account_error = client.error().text();
    return lookup;
  }
  if (auto zone = client->FindZoneByName(lookup.domain)) {
    lookup.in_account = true;
  } else if (zone.error().Is(ErrorKind::kNotFound)) {
    // An explicit false, because nullopt would read as "could not be asked".
    lookup.in_account = false;
  } else {
    lookup.account_error = zone.error().text();
  }
  return lookup;
}

JsonObject ToJson(const DomainLookup& lookup) {
  JsonObject j;
  j.Add("account_error",
        lookup.account_error.empty() ? std::nullopt : std::optional(lookup.account_error))
      .Add("bound", lookup.bound_id.has_value())
      .Add("domain", lookup.domain)
      .Add("domain_id", lookup.bound_id)
      .Add("hostname", lookup.hostname)
      .Add("in_account", lookup.in_account)
      .Add("input", lookup.input);
  return j;
}

}  // namespace qv::publish
