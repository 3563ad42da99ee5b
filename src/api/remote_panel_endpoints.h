// The remote panel, the panel itself published under a hostname of a bound domain: GET
// /api/remote-panel and PUT|POST /api/remote-panel, which turns it on under a hostname
// (publishing the panel's port through the tunnel) or off (unpublishing it).
#pragma once

#include <cstdint>
#include <string>

#include "http/message.h"

namespace qv::publish {
class Publisher;
}
namespace qv::store {
class Store;
}

namespace qv::api {

class CloudImport;
class Routes;

class RemotePanelEndpoints {
 public:
  // Every reference must outlive this; `listen` is the panel's listen address, whose
  // port the remote-panel mapping serves.
  RemotePanelEndpoints(store::Store& store, publish::Publisher& publisher, CloudImport& import,
                       std::string listen)
      : store_(store), publisher_(publisher), import_(import), listen_(std::move(listen)) {}
  RemotePanelEndpoints(const RemotePanelEndpoints&) = delete;
  RemotePanelEndpoints& operator=(const RemotePanelEndpoints&) = delete;

  void Register(Routes& routes);

 private:
  void Show(http::Request& req, http::Response& res);
  // A new hostname is published before the former one is taken down, so a failed switch
  // leaves the panel reachable; an account with the default password is refused.
  void Switch(http::Request& req, http::Response& res);
  // Unpublishes every remote-panel mapping but the one with `keep_id`; failures ignored.
  void UnpublishOthers(int64_t keep_id);

  store::Store& store_;
  publish::Publisher& publisher_;
  CloudImport& import_;
  const std::string listen_;
};

}  // namespace qv::api
