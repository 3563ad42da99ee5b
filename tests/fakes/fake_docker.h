// A fake Docker Engine API on a unix socket, for tests: answers GET /containers/json
// (the "status", "label" and "id" filters) from the containers a test runs, and keeps
// every GET /events connection open as a chunked stream the test writes to: a started
// container sends "start", a stopped one "die" then "stop", each with the container's
// labels among the actor's attributes, one JSON object per line as the daemon does.
//
// Faults: SendRaw writes any bytes into the open streams (garbage), EndStreams ends them
// cleanly, Down closes the socket and every connection and removes the socket file, Up
// listens again. Every method is thread-safe.
//
//   qv::fake::FakeDocker docker(dir + "/docker.sock");
//   docker.Start("c1", "web", {{"quorvane.hostname", "app.example.com"}}, 8080, 49153);
//   docker.Stop("c1");
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::fake {

class FakeDocker {
 public:
  // Listens on `socket_path` (replacing a stale file there) at once.
  explicit FakeDocker(std::string socket_path);
  ~FakeDocker();
  FakeDocker(const FakeDocker&) = delete;
  FakeDocker& operator=(const FakeDocker&) = delete;

  const std::string& path() const { return path_; }

  // Runs a container with `labels`; `private_port` (when not 0) is exposed, and published
  // on the host as `public_port` when that is not 0. Its address on the "bridge" network
  // is 172.17.0.<n>. Sends "start" to the open streams.
  void Start(const std::string& id, const std::string& name,
             const std::map<std::string, std::string>& labels, int private_port = 0,
             int public_port = 0);
  // Removes the running container and sends "die" and "stop".
  void Stop(const std::string& id);
  // Writes `bytes` as one chunk into every open event stream.
  void SendRaw(const std::string& bytes);
  // Ends every open event stream with the last chunk and closes it.
  void EndStreams();
  // Stops listening: closes every connection and removes the socket file; returns once
  // done. Up listens again.
  void Down();
  void Up();

  // Event streams open now, and /events requests answered so far.
  int OpenStreams();
  int EventRequests() const;

 private:
  void Serve();
  void Answer(int fd);
  bool Listen();  // mu_ held
  void SendEvent(const std::string& action, const nlohmann::json& container);  // mu_ held
  void WriteChunk(const std::string& bytes);                                   // mu_ held
  nlohmann::json ListAnswer(const std::string& target) const;                  // mu_ held

  const std::string path_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable changed_;
  int listener_ = -1;
  bool want_up_ = true;
  bool stopping_ = false;
  std::vector<int> streams_;
  int event_requests_ = 0;
  int next_address_ = 2;
  std::vector<nlohmann::json> running_;  // in the daemon's list shape
  std::thread thread_;
};

}  // namespace qv::fake
