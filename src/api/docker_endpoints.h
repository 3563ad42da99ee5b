// Docker discovery's switch and state: GET /api/docker shows the settings and what the
// discovery sees (connection, last event, containers it could not publish); PUT
// /api/docker changes the settings (on/off, the socket path, what a stopped container's
// mapping gets) and makes the discovery start over with them at once.
#pragma once

#include "http/message.h"

namespace qv::store {
class Store;
}
namespace qv::docker {
class Discovery;
}

namespace qv::api {

class Routes;

class DockerEndpoints {
 public:
  // Both must outlive this.
  DockerEndpoints(store::Store& store, docker::Discovery& discovery)
      : store_(store), discovery_(discovery) {}
  DockerEndpoints(const DockerEndpoints&) = delete;
  DockerEndpoints& operator=(const DockerEndpoints&) = delete;

  void Register(Routes& routes);

 private:
  void Show(http::Request& req, http::Response& res);
  void Save(http::Request& req, http::Response& res);
  void Answer(http::Response& res);

  store::Store& store_;
  docker::Discovery& discovery_;
};

}  // namespace qv::api
