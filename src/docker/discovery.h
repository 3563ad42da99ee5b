// Docker discovery: while the operator has it switched on, the panel follows the Docker
// daemon on its unix socket and keeps one mapping (kind "docker") for each running
// container labelled quorvane.hostname (docker/labels.h says how the service address is
// chosen).
//
// On every (re)connection the event stream is opened first and the running containers
// listed second, so no start or stop falls between the two; the list is then reconciled
// with the store: labelled containers are published, and docker mappings whose container
// is gone are unpublished, which also covers what happened while the socket was away.
// A start publishes through publish::Publisher; a stop ("die" or "stop") deletes the
// mapping, or switches it off when the operator chose that.
//
// Nothing here is fatal: a socket that cannot be reached, a stream that ends or carries
// garbage is retried with a growing pause (first_retry doubling up to longest_retry) and
// shown in the status. A hostname that a hand-made mapping already has is never taken
// over, and one outside the bound domains is never published; both are reported as the
// container's problem until it stops or publishes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "docker/engine.h"
#include "store/records.h"

namespace qv::store {
class Store;
}
namespace qv::publish {
class Publisher;
}

namespace qv::docker {

inline constexpr char kStateOff[] = "off";
inline constexpr char kStateConnecting[] = "connecting";
inline constexpr char kStateConnected[] = "connected";
inline constexpr char kStateError[] = "error";

// Why one container is not published as its labels ask.
struct Problem {
  std::string container_id;
  std::string container;  // its name
  std::string hostname;   // as labelled
  std::string text;       // the operator's text
  std::string at;         // RFC 3339
};

struct DiscoveryStatus {
  std::string state = kStateOff;  // kStateOff, kStateConnecting, kStateConnected, kStateError
  std::string error;              // the last failure of the connection, while in kStateError
  std::string connected_at;       // the last time the daemon was reached
  std::string last_event_at;
  std::string last_event_action;
  std::string last_event_container;  // its name, else its id
  std::vector<Problem> problems;     // ordered by container name
  std::vector<std::string> published;  // hostnames of the running labelled containers
};

class Discovery {
 public:
  struct Options {
    std::chrono::milliseconds first_retry{500};
    std::chrono::milliseconds longest_retry{10000};
  };

  // Both must outlive this.
  Discovery(store::Store& store, publish::Publisher& publisher, Options options);
  Discovery(store::Store& store, publish::Publisher& publisher)
      : Discovery(store, publisher, Options{}) {}
  ~Discovery();  // stops
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;

  // Starts the background thread; it reads the settings and idles while they say off.
  // A second call does nothing.
  void Start();
  // Ends the thread and waits for it (at most one Cloudflare call). Idempotent.
  void Stop();
  // The settings changed: drops the connection and starts over with them at once.
  void Reconfigure();

  // Thread-safe.
  [[nodiscard]] DiscoveryStatus Status() const;

 private:
  void Run();
  // One connection, from opening the stream to its end; returns the failure that ended it.
  // `carried` is set once an event came through.
  Error Follow(const store::DockerSettings& settings, uint64_t generation, bool& carried);
  void Reconcile(const std::vector<Container>& running, const store::DockerSettings& settings);
  void Handle(const ContainerEvent& event, const store::DockerSettings& settings);
  void Publish(const Container& c);
  void Unpublish(const std::string& hostname, const std::string& container_id,
                 const std::string& container, const store::DockerSettings& settings);

  void SetState(const char* state, std::string error = "");
  void Report(const std::string& id, const std::string& name, const std::string& hostname,
              std::string text);
  // The container's hostname is published: no problem left, and the hostname is its.
  void Published(const std::string& id, const std::string& hostname);
  // Sleeps up to `pause`, waking early on Stop or Reconfigure; false when stopping.
  bool Pause(std::chrono::milliseconds pause, uint64_t generation);
  bool Current(uint64_t generation) const {
    return !stopping_ && generation_.load() == generation;
  }

  store::Store& store_;
  publish::Publisher& publisher_;
  const Options options_;

  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> generation_{0};  // moves on each Reconfigure
  std::mutex wake_mu_;                   // pairs with wake_
  std::condition_variable wake_;

  mutable std::mutex mu_;  // guards status_, problems_ and running_
  DiscoveryStatus status_;
  std::map<std::string, Problem> problems_;       // by container id
  std::map<std::string, std::string> running_;    // container id -> normal hostname
};

}  // namespace qv::docker
