// The local connector's tunnel and its start-up: the default tunnel's token (creating the
// tunnel when there is none), the auto-start flag, and bringing the connector up at
// start-up when the flag is on.
#pragma once

#include <mutex>
#include <string>
#include <thread>

#include "core/error.h"

namespace qv::connector {
class Manager;
}
namespace qv::publish {
class Publisher;
}
namespace qv::store {
class Store;
}

namespace qv::api {

class LocalConnector {
 public:
  // Every argument must outlive this.
  LocalConnector(store::Store& store, connector::Manager& connector, publish::Publisher& publisher)
      : store_(store), connector_(connector), publisher_(publisher) {}
  LocalConnector(const LocalConnector&) = delete;
  LocalConnector& operator=(const LocalConnector&) = delete;

  // The default tunnel's token, creating the tunnel when there is none.
  [[nodiscard]] Result<std::string> EnsureToken();
  // Writes the auto-start flag when it differs; failures ignored.
  void SetAutostart(bool on);

  // Brings the connector up for the default tunnel and logs the outcome; one at a time.
  void EnsureReady();
  // Runs EnsureReady when the auto-start flag is on.
  void MaybeAutostart();
  // Runs MaybeAutostart once on a background thread, which the destructor joins.
  void StartAutostart();

 private:
  store::Store& store_;
  connector::Manager& connector_;
  publish::Publisher& publisher_;
  std::mutex ensure_mu_;  // held for the whole of EnsureReady
  // Last, so it is joined before anything it uses goes away.
  std::jthread autostart_;
};

}  // namespace qv::api
