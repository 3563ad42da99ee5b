// Differences between what the store says is published and what Cloudflare holds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace qv::api {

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

// True for one of the kinds above.
bool IsDriftKind(std::string_view kind);
// True for the kinds that a repair fixes by uploading the tunnel's ingress list again.
bool IsIngressKind(std::string_view kind);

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

// Items to repair: every item of the kinds (orphans excepted), and the items of the ids.
struct DriftSelection {
  std::vector<std::string> kinds;
  std::vector<std::string> ids;
};

struct DriftRepairOutcome {
  std::vector<std::string> repaired;
  std::vector<std::pair<std::string, std::string>> failed;  // id, error
};

OrderedJson ToJson(const DriftReport& report);
OrderedJson ToJson(const DriftRepairOutcome& outcome);

}  // namespace qv::api
