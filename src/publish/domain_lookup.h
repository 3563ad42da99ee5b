// What the domain field of the console learns before binding: the zone a pasted URL,
// hostname or subdomain belongs to, and whether the panel and the account have it.
// Read-only: nothing is written here or at Cloudflare.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json_object.h"
#include "store/store.h"

namespace qv::publish {

struct DomainLookup {
  std::string input;                // as the operator gave it
  std::string hostname;             // the hostname read from it (HostnameFromPasted)
  std::string domain;               // its registrable domain (RegistrableDomain)
  std::optional<int64_t> bound_id;  // the bound domain of that name, if any
  // Whether the account has a zone of that name; nullopt when Cloudflare could not be
  // asked, with the reason in account_error.
  std::optional<bool> in_account;
  std::string account_error;
};

// Reads the hostname and its registrable domain from `input`, then asks the store and
// the account (a zone search by name). Fails only on input that names no domain (the
// operator's text, kind Invalid) or when the store cannot be read.
[[nodiscard]] Result<DomainLookup> LookUpDomain(store::Store& store, std::string_view input);

// {"account_error", "bound", "domain", "domain_id", "hostname", "in_account", "input"},
// keys in byte order; account_error, domain_id and in_account are null when unknown.
JsonObject ToJson(const DomainLookup& lookup);

}  // namespace qv::publish
