// The default tunnel, the one the local connector runs, as the store and Cloudflare see it.
#pragma once

#include <optional>
#include <string>

#include "cf/types.h"
#include "core/error.h"
#include "store/records.h"

namespace qv::store {
class Store;
}

namespace qv::api {

struct TunnelSnapshot {
  std::string token;  // the default tunnel's connector token, "" when none
  std::optional<store::Tunnel> record;
  std::optional<cf::Tunnel> remote;
  int connector_count = 0;
};

// Reads the snapshot; fails only when no client can be built or the store cannot be read.
// Stores a token it had to fetch.
[[nodiscard]] Result<TunnelSnapshot> ReadTunnelSnapshot(store::Store& store);

}  // namespace qv::api
