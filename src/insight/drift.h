// Drift: what the store says is published against what Cloudflare holds, and the plan of
// a repair. Pure functions over records already read: the caller reads the store and
// Cloudflare, and makes the repair's calls.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cf/types.h"
#include "core/error.h"
#include "core/json_object.h"
#include "store/records.h"

namespace qv::insight {

// The kinds of difference, as the API names them.
inline constexpr std::string_view kIngressRuleMissing = "ingress_rule_missing";
inline constexpr std::string_view kIngressRuleExtra = "ingress_rule_extra";
inline constexpr std::string_view kIngressServiceDiffers = "ingress_service_differs";
inline constexpr std::string_view kIngressCatchAllMissing = "ingress_catch_all_missing";
inline constexpr std::string_view kCNAMEMissing = "cname_missing";
inline constexpr std::string_view kCNAMETargetDiffers = "cname_target_differs";
inline constexpr std::string_view kCNAMEProxiedDiffers = "cname_proxied_differs";
inline constexpr std::string_view kCNAMEOrphan = "cname_orphan";
inline constexpr std::string_view kCNAMEOfDisabledMapping = "cname_of_disabled_mapping";
// A mapping whose domain is no longer bound (DomainOfMapping finds none): its record and
// rule cannot be compared or repaired until the domain is bound again or it is deleted.
inline constexpr std::string_view kMappingDomainUnbound = "mapping_domain_unbound";
// A protected mapping whose Access application is gone: its hostname is open to anyone.
inline constexpr std::string_view kAccessAppMissing = "access_app_missing";
// A protected mapping whose application no longer covers exactly its hostname, no longer
// names exactly its policy, or lets in other identity providers than the stored one.
inline constexpr std::string_view kAccessAppDiffers = "access_app_differs";
// A protected mapping whose reusable policy is gone or no longer allows exactly the
// stored people for the stored session length.
inline constexpr std::string_view kAccessPolicyDiffers = "access_policy_differs";

// True for one of the kinds above.
bool IsDriftKind(std::string_view kind);
// True for the kinds that a repair fixes by uploading the tunnel's ingress list again.
bool IsIngressKind(std::string_view kind);
// True for the kinds that a repair fixes by writing the mapping's Access application and
// policy again.
bool IsAccessKind(std::string_view kind);
// True for the kinds that a repair fixes by deleting the record.
bool RemovesRecord(std::string_view kind);

struct DriftItem {
  std::string id;  // stable between a listing and a repair: kind, tunnel or record, hostname
  std::string kind;
  std::string description;  // plain Chinese
  std::string hostname;     // "" for the catch-all rule
  std::string tunnel_id;
  // What a repair needs; not part of the answer.
  std::string zone_id;
  std::string record_id;
  int64_t mapping_id = 0;
};

// A part of Cloudflare that could not be read, so its differences are unknown.
struct DriftUnchecked {
  std::string part;
  std::string error;
};

struct DriftReport {
  std::vector<DriftItem> items;
  std::vector<DriftUnchecked> unchecked;
};

// What the store holds, read by the caller.
struct DriftStoreView {
  const std::vector<store::Mapping>& mappings;
  const std::vector<store::Domain>& domains;
  const std::vector<store::Tunnel>& tunnels;
  std::string default_tunnel_id;
  // The logins in front of mappings; none when null.
  const std::vector<store::Protection>* protections = nullptr;
};

// What Cloudflare answered, or why it could not be read: the ingress list of each tunnel
// of PublishedTunnels (by tunnel id), the DNS records of each domain with a zone id (by
// zone id). A tunnel or zone without an entry is left out of the comparison.
// The account's Access applications and reusable policies are read only when a mapping is
// protected; unset, the logins are left out of the comparison.
struct DriftCloudView {
  std::map<std::string, Result<std::vector<cf::IngressRule>>> ingress;
  std::map<std::string, Result<std::vector<cf::DNSRecord>>> dns;
  std::optional<Result<std::vector<cf::AccessApp>>> access_apps;
  std::optional<Result<std::vector<cf::AccessPolicy>>> access_policies;
};

// The tunnels the panel publishes to, in the order they are compared: the default one and
// those the mappings name.
std::set<std::string> PublishedTunnels(const DriftStoreView& store);

// The differences, tunnels first (in PublishedTunnels order), then zones (in the store's
// order of domains), then the logins (in the order of the protections), then the
// mappings of unbound domains (UnboundMappings); a part whose answer is an error is listed
// as unchecked instead.
DriftReport CompareWithCloudflare(const DriftStoreView& store, const DriftCloudView& cloud);

// The mappings whose domain is no longer bound, in the store's order: read from the
// store alone, so they are known even when Cloudflare cannot be asked.
std::vector<DriftItem> UnboundMappings(const DriftStoreView& store);

// Items to repair: every item of the kinds (orphans and mappings of unbound domains
// excepted), and the items of the ids.
struct DriftSelection {
  std::vector<std::string> kinds;
  std::vector<std::string> ids;
};

// Why a selection cannot be repaired as asked (an unknown kind, orphans chosen by kind,
// nothing chosen), or success. The text is the operator's.
[[nodiscard]] Status CheckSelection(const DriftSelection& selection);

struct DriftRepairOutcome {
  std::vector<std::string> repaired;
  std::vector<std::pair<std::string, std::string>> failed;  // id, error
};

struct DriftRepairPlan {
  std::vector<DriftItem> chosen;  // in the report's order: ingress items before records
  // The selected ids the report no longer holds, already failed.
  DriftRepairOutcome outcome;
};

// The items of a fresh `report` that `selection` chooses. A mapping of an unbound domain
// chosen by id is failed at once: only the operator can bind the domain or delete it.
DriftRepairPlan PlanRepair(const DriftReport& report, const DriftSelection& selection);

// {"items": [{"description", "hostname", "id", "kind", "tunnel_id"}...],
// "unchecked": [{"error", "part"}...]}, the answer of a drift listing.
JsonObject ToJson(const DriftReport& report);
// {"failed": [{"error", "id"}...], "repaired": [ids...]}, the answer of a repair.
JsonObject ToJson(const DriftRepairOutcome& outcome);

}  // namespace qv::insight
