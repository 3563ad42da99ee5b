/*
 * Runs one background thread that turns Docker container starts and stops into published or
 * withdrawn hostname mappings. Run reads the settings and hands each connection to Follow, which
 * reconciles the store with the running containers and then passes events to Handle; both paths
 * end in Publish or Unpublish. A generation number tells the thread that its settings are out of
 * date. The wake mutex serves the sleeping thread, while a second mutex guards what Status shows
 * and is released before calls to the publisher, so a slow publish does not hold up a reader.
 */
#include "docker/discovery.h"

#include <fmt/core.h>

#include <algorithm>
#include <set>

#include "core/log.h"
#include "core/messages.h"
#include "core/timestamp.h"
#include "docker/labels.h"
#include "publish/hostnames.h"
#include "publish/publisher.h"
#include "publish/service_address.h"
#include "store/store.h"

namespace qv::docker {

namespace {

// Bounds the wait for the head of the event stream's answer, not the life of the stream.
constexpr std::chrono::milliseconds kOpenDeadline{10000};
constexpr std::chrono::milliseconds kEventWait{500};  // how often a quiet stream checks for Stop

std::string Now() { return FormatTimestamp(NowSeconds()); }

// A missing label and an empty one both come back as "", so callers need a single test.
std::string LabelOf(const std::map<std::string, std::string>& labels, const char* key) {
  auto it = labels.find(key);
  return it == labels.end() ? "" : it->second;
}

}  // namespace

Discovery::Discovery(store::Store& store, publish::Publisher& publisher, Options options)
    : store_(store), publisher_(publisher), options_(options) {}

Discovery::~Discovery() { Stop(); }

// The thread stays joinable until Stop has joined it, which makes a second call a no-op. Clearing
// the flag lets a stopped object be started again.
void Discovery::Start() {
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread([this] { Run(); });
}

void Discovery::Stop() {
  {
    // The flag changes under the mutex that Pause waits with. Otherwise the change could fall
    // between its test and its sleep, and the notification would be lost.
    std::lock_guard lock(wake_mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Discovery::Reconfigure() {
  {
    std::lock_guard lock(wake_mu_);
    ++generation_;
  }
  wake_.notify_all();
}

// Builds a snapshot under one lock. Problems are keyed by container id, so they are sorted by name
// here; the set merges containers that share a hostname and puts the hostnames in order.
DiscoveryStatus Discovery::Status() const {
  std::lock_guard lock(mu_);
  DiscoveryStatus out = status_;
  for (const auto& [id, problem] : problems_) out.problems.push_back(problem);
  std::ranges::sort(out.problems, {}, &Problem::container);
  std::set<std::string> hosts;
  for (const auto& [id, hostname] : running_) hosts.insert(hostname);
  out.published.assign(hosts.begin(), hosts.end());
  return out;
}

// Returns true both when the time has run out and when Reconfigure cut it short; Run tells the two
// apart by reading the generation again.
bool Discovery::Pause(std::chrono::milliseconds pause, uint64_t generation) {
  std::unique_lock lock(wake_mu_);
  wake_.wait_for(lock, pause, [&] { return !Current(generation); });
  return !stopping_;
}

// Leaving out `error` clears the previous one. The problem and hostname lists survive the error
// and connecting states, so the status keeps the last known picture during a retry; switching off
// empties them.
void Discovery::SetState(const char* state, std::string error) {
  std::lock_guard lock(mu_);
  status_.state = state;
  status_.error = std::move(error);
  if (status_.state == kStateConnected) status_.connected_at = Now();
  if (status_.state == kStateOff) {
    problems_.clear();
    running_.clear();
  }
}

// The text is logged before it is moved into the record. A later report for the same container
// replaces the earlier one.
void Discovery::Report(const std::string& id, const std::string& name,
                       const std::string& hostname, std::string text) {
  Log("docker: {} ({}) not published: {}", name, hostname, text);
  std::lock_guard lock(mu_);
  problems_[id] = Problem{id, name, hostname, std::move(text), Now()};
}

void Discovery::Published(const std::string& id, const std::string& hostname) {
  std::lock_guard lock(mu_);
  problems_.erase(id);
  running_[id] = hostname;
}

void Discovery::Run() {
  auto retry = options_.first_retry;
  while (!stopping_) {
    // Read before the settings: a Reconfigure that comes in after this line makes the number
    // stale, so settings read too early are not kept in use.
    const uint64_t generation = generation_.load();
    auto settings = store_.GetDockerSettings();
    if (settings && !settings->enabled) {
      SetState(kStateOff);
      // The day is just an upper bound, since Reconfigure or Stop ends the wait. The result can be
      // ignored because the loop condition tests for stopping.
      Pause(std::chrono::hours(24), generation);
      continue;
    }
    bool carried = false;
    Error failure = settings ? Follow(*settings, generation, carried) : settings.error();
    // Also true of a Stop, in which case the loop condition ends the thread. Neither case is shown
    // as a connection error.
    if (!Current(generation)) {
      retry = options_.first_retry;  // new settings: try them at once
      continue;
    }
    // A connection that carried events worked: its end starts the pauses over.
    if (carried) retry = options_.first_retry;
    SetState(kStateError, fmt::format(msg::kDockerConnectionLost, failure.text()));
    Log("docker: {}; again in {} ms", failure.text(), retry.count());
    if (!Pause(retry, generation)) break;
    // With the default options, failures in a row wait 500, 1000, 2000, 4000, 8000 and then 10000
    // ms, as 16000 is capped. After a connection that carried events the pause stays at its first
    // value for one more round.
    if (!carried) retry = std::min(retry * 2, options_.longest_retry);
  }
}

Error Discovery::Follow(const store::DockerSettings& settings, uint64_t generation,
                        bool& carried) {
  SetState(kStateConnecting);
  // The stream first, then the list: a change between the two is seen in the stream.
  auto stream = EventStream::Open(settings.socket_path, kOpenDeadline);
  if (!stream) return stream.error();
  auto running = ListContainers(settings.socket_path, kHostnameLabel);
  if (!running) return running.error();
  SetState(kStateConnected);
  Log("docker: connected to {}, {} labelled containers running", settings.socket_path,
      running->size());
  Reconcile(*running, settings);
  while (Current(generation)) {
    auto next = stream->Next(kEventWait);
    if (!next) return next.error();
    // A quiet wait is not a failure; going round again tests whether the thread should stop or
    // reconnect.
    if (!*next) continue;
    Handle(**next, settings);
    carried = true;
  }
  // Reached when the generation is stale or the thread is stopping; Run tests the same condition
  // first and discards this text.
  return Error("stopped");
}

void Discovery::Reconcile(const std::vector<Container>& running,
                          const store::DockerSettings& settings) {
  {
    // The fresh list replaces all earlier knowledge. The lock ends with this block because Publish
    // takes the same non-recursive mutex through Report and Published.
    std::lock_guard lock(mu_);
    running_.clear();
    problems_.clear();
  }
  for (const auto& c : running) Publish(c);
  std::set<std::string> wanted;
  for (const auto& c : running) {
    // Taken from the label whether or not Publish succeeded, so a container that is running but
    // has a problem does not lose the mapping it already had.
    wanted.insert(publish::NormaliseHostname(LabelOf(c.labels, kHostnameLabel)));
  }
  auto mappings = store_.ListMappings();
  if (!mappings) return Log("docker: mappings not read: {}", mappings.error().text());
  for (const auto& m : *mappings) {
    if (m.kind != store::kKindDocker || wanted.contains(m.hostname)) continue;
    // Its container stopped while the panel was not listening.
    Unpublish(m.hostname, "", "", settings);
  }
}

// Acts on one event. A start is looked up again because the event carries labels but no ports or
// addresses; a stop needs just the hostname.
void Discovery::Handle(const ContainerEvent& event, const store::DockerSettings& settings) {
  {
    std::lock_guard lock(mu_);
    status_.last_event_at = Now();
    status_.last_event_action = event.action;
    status_.last_event_container = event.name.empty() ? event.id : event.name;
  }
  if (event.action == "start") {
    auto found = FindContainer(settings.socket_path, event.id, kHostnameLabel);
    if (found) return Publish(*found);
    // Not labelled, or gone again already: its stop event follows.
    if (!found.error().Is(ErrorKind::kNotFound)) {
      Log("docker: container {} not read: {}", event.id, found.error().text());
    }
    return;
  }
  if (event.action != "die" && event.action != "stop") return;
  std::string hostname = LabelOf(event.attributes, kHostnameLabel);
  {
    std::lock_guard lock(mu_);
    // The event's own label comes first, and the remembered hostname serves when it is missing.
    // The entry must go before Unpublish looks for other holders of the hostname.
    if (auto it = running_.find(event.id); it != running_.end()) {
      if (hostname.empty()) hostname = it->second;
      running_.erase(it);
    }
    problems_.erase(event.id);
  }
  if (hostname.empty()) return;
  Unpublish(publish::NormaliseHostname(hostname), event.id, event.name, settings);
}

// Checks run from the container's own labels to the bound domains and then the store, and the
// first that fails is reported under the container's id. Nothing is changed until all have passed.
void Discovery::Publish(const Container& c) {
  const std::string labelled = LabelOf(c.labels, kHostnameLabel);
  auto wanted = WantedFrom(c);
  if (!wanted) return Report(c.id, c.name, labelled, wanted.error().text());
  auto hostname = publish::CheckHostname(wanted->hostname);
  if (!hostname) {
    return Report(c.id, c.name, labelled,
                  fmt::format(msg::kDockerHostnameInvalid, hostname.error().text()));
  }
  auto service = publish::CheckServiceAddress(wanted->service);
  if (!service) {
    return Report(c.id, c.name, labelled,
                  fmt::format(msg::kDockerServiceInvalid, service.error().text()));
  }
  if (!publisher_.ZoneIDForHostname(*hostname)) {
    return Report(c.id, c.name, labelled, fmt::format(msg::kDockerHostnameUnbound, *hostname));
  }
  auto existing = store_.GetMappingByHostname(*hostname);
  if (existing && existing->kind != store::kKindDocker) {
    return Report(c.id, c.name, labelled, fmt::format(msg::kDockerHostnameTaken, *hostname));
  }
  // Already as wanted, which is common after a reconnect: record it and skip the publisher call.
  if (existing && existing->enabled && existing->service == *service) {
    return Published(c.id, *hostname);
  }
  Result<store::Mapping> stored;
  if (existing) {
    // Starts from the stored record so that its other fields, such as `proxied`, keep their
    // values; the defaults below apply to a new mapping only.
    store::Mapping m = std::move(*existing);
    m.enabled = true;
    m.service = *service;
    stored = publisher_.Update(std::move(m));
  } else {
    store::Mapping m;
    m.hostname = *hostname;
    m.service = *service;
    m.enabled = true;
    m.proxied = true;
    m.kind = store::kKindDocker;
    stored = publisher_.Create(std::move(m));
  }
  if (!stored) {
    return Report(c.id, c.name, labelled,
                  fmt::format(msg::kDockerPublishFailed, stored.error().text()));
  }
  Published(c.id, *hostname);
  Log("docker: {} published for container {} -> {}", *hostname, c.name, *service);
}

void Discovery::Unpublish(const std::string& hostname, const std::string& container_id,
                          const std::string& container, const store::DockerSettings& settings) {
  {
    // Another running container labelled with the same hostname keeps it.
    std::lock_guard lock(mu_);
    // Reconcile passes an empty id, which matches no container, so there any running holder of the
    // hostname keeps the mapping.
    for (const auto& [id, host] : running_) {
      if (host == hostname && id != container_id) return;
    }
  }
  auto m = store_.GetMappingByHostname(hostname);
  if (!m || m->kind != store::kKindDocker) return;  // a hand-made one is never touched
  qv::Status done;
  if (settings.on_stop == "disable") {
    // One stop can bring both "die" and "stop"; the second finds the mapping already off and ends
    // here.
    if (!m->enabled) return;
    store::Mapping off = *m;
    off.enabled = false;
    auto updated = publisher_.Update(std::move(off));
    // Update yields a mapping and Delete a bare status, so only the error is carried over; `done`
    // starts out as success.
    if (!updated) done = std::unexpected(updated.error());
  } else {
    done = publisher_.Delete(*m);
  }
  if (!done) {
    // Without an id, as from Reconcile, there is no container to attach a problem to, so the
    // failure is just logged.
    if (!container_id.empty()) {
      Report(container_id, container, hostname,
             fmt::format(msg::kDockerUnpublishFailed, done.error().text()));
    }
    return Log("docker: {} not unpublished: {}", hostname, done.error().text());
  }
  Log("docker: {} {} after its container stopped", hostname,
      settings.on_stop == "disable" ? "switched off" : "deleted");
}

}  // namespace qv::docker
