// Diagnosis of one mapping: the path of a visitor's request, checked step by step. The
// zone, the CNAME record, the tunnel's connectors, its ingress rule, the local service and
// the mapping's own switch, each passed, failed with a hint, or not checked.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cf/types.h"
#include "core/error.h"
#include "core/json_object.h"
#include "insight/service_check.h"
#include "store/records.h"

namespace qv::insight {

struct DiagnosisCheck {
  std::string name;        // "zone_active", "cname", ... as the API names them
  std::optional<bool> ok;  // nullopt: not checked
  std::string detail;      // plain Chinese
  std::string hint;        // what to do, for a failed check; "" otherwise
};

// Cloudflare's side of the path, read on demand. Diagnosis calls each read only when the
// checks before it leave it meaningful, so a failed check spares the calls behind it.
class PathReader {
 public:
  virtual ~PathReader() = default;
  [[nodiscard]] virtual Result<cf::Zone> Zone(const std::string& zone_id) = 0;
  // The CNAME record of `host`, nullopt when there is none.
  [[nodiscard]] virtual Result<std::optional<cf::DNSRecord>> CNAME(const std::string& zone_id,
                                                                   const std::string& host) = 0;
  [[nodiscard]] virtual Result<std::vector<cf::TunnelClient>> Connectors(
      const std::string& tunnel_id) = 0;
  [[nodiscard]] virtual Result<cf::TunnelConfiguration> Ingress(const std::string& tunnel_id) = 0;
};

// Checks a local service address; insight::CheckService in the panel.
using ServiceProbe = std::function<ServiceResult(std::string_view service)>;

// What the caller gathered before the walk.
struct PathFacts {
  const store::Mapping& mapping;
  // Reads Cloudflare, or why it cannot be read at all (no usable credential).
  Result<PathReader*> cloudflare;
  // The zone that holds the hostname; "" when no bound domain does.
  std::string zone_id;
};

// The checks, in the order of the path: zone_active, cname, tunnel_connectors,
// ingress_rule, local_service, mapping_enabled. A Cloudflare check whose ground failed
// before it is not checked; the local service is probed (through `probe`) whatever
// Cloudflare said. Never fails: every failure is a check's detail.
std::vector<DiagnosisCheck> DiagnoseMapping(const PathFacts& facts, const ServiceProbe& probe);

// {"checks": [{"check", "detail", "hint", "ok"}...]}, keys in byte order as in every
// answer object; "ok" null for a check not made.
JsonObject ToJson(const std::vector<DiagnosisCheck>& checks);

}  // namespace qv::insight
