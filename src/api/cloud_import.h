// Import from Cloudflare: zones as domains, tunnels with their tokens, ingress rules and
// tunnel CNAME records as mappings. Reads Cloudflare only; deletes nothing in the store.
#pragma once

#include <mutex>

#include "core/error.h"
#include "core/json_object.h"

namespace qv::cf {
class Client;
struct Tunnel;
}  // namespace qv::cf
namespace qv::store {
class Store;
}

namespace qv::api {

class CloudImport {
 public:
  // `store` must outlive this.
  explicit CloudImport(store::Store& store) : store_(store) {}
  CloudImport(const CloudImport&) = delete;
  CloudImport& operator=(const CloudImport&) = delete;

  // One whole import; the answer object with what it counted. Fails when Cloudflare
  // cannot be asked for the zones or tunnels, or the store refuses a write. Imports run
  // one at a time.
  [[nodiscard]] Result<JsonObject> Run();

  // Holds off imports while the caller changes which mapping carries the remote-panel
  // hostname: an import must see the setting and the mappings agree for its whole pass.
  [[nodiscard]] std::unique_lock<std::mutex> Exclusive() { return std::unique_lock(mu_); }

 private:
  store::Store& store_;
  std::mutex mu_;  // held for a whole import and a whole remote-panel switch
};

// Stores a Cloudflare tunnel with its freshly fetched token; a failed fetch keeps the
// stored token, which the connector may need to start.
[[nodiscard]] Status SaveCloudTunnel(store::Store& store, cf::Client& client,
                                     const cf::Tunnel& tunnel);

}  // namespace qv::api
