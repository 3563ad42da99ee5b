// What the panel reads from the Docker Engine API: the running containers with their
// labels, ports and addresses (GET /containers/json) and the stream of container start
// and stop events (GET /events), each decoded into plain values.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "docker/unix_http.h"

namespace qv::docker {

struct PortBinding {
  int private_port = 0;
  int public_port = 0;  // 0 when the port is not published on the host
  std::string host_ip;  // where it is published ("0.0.0.0", "127.0.0.1", "::")
  std::string type;     // "tcp" or "udp"
};

struct Container {
  std::string id;
  std::string name;  // without the leading "/"
  std::map<std::string, std::string> labels;
  std::vector<PortBinding> ports;
  std::map<std::string, std::string> addresses;  // network name -> IPv4 address
};

struct ContainerEvent {
  std::string action;  // "start", "die", "stop"
  std::string id;
  std::string name;
  std::map<std::string, std::string> attributes;  // the container's labels among them
};

// The running containers that carry `label` (any value), in the daemon's order.
[[nodiscard]] Result<std::vector<Container>> ListContainers(const std::string& socket_path,
                                                            std::string_view label);
// The running container `id` when it carries `label`; kNotFound otherwise.
[[nodiscard]] Result<Container> FindContainer(const std::string& socket_path,
                                              const std::string& id, std::string_view label);

// The decoders, exposed for tests. A body that is not the documented shape fails.
[[nodiscard]] Result<std::vector<Container>> ParseContainers(std::string_view body);
[[nodiscard]] Result<ContainerEvent> ParseEvent(std::string_view line);

// The event stream of container starts and stops, one connection. Reads never block
// longer than asked, so the owner can stop between reads.
class EventStream {
 public:
  // Connects, asks for the events and reads the answer's head within `deadline`; fails
  // when the socket cannot be reached or the daemon does not answer 200.
  [[nodiscard]] static Result<EventStream> Open(const std::string& socket_path,
                                                std::chrono::milliseconds deadline);
  EventStream(EventStream&&) noexcept;
  EventStream& operator=(EventStream&&) noexcept;
  ~EventStream();

  // The next event, waiting up to `wait`; nullopt when none arrived in time. Fails when
  // the stream ended or carried something that is not an event (the stream is then
  // useless: open a new one).
  [[nodiscard]] Result<std::optional<ContainerEvent>> Next(std::chrono::milliseconds wait);

 private:
  struct State;
  explicit EventStream(std::unique_ptr<State> state);
  // Feeds the bytes read so far to the HTTP parser; the body goes to lines_.
  [[nodiscard]] Status Feed();
  std::unique_ptr<State> state_;
};

}  // namespace qv::docker
