// Watches whether the local connector runs and tells each change: a small thread that
// asks every `interval`. The first answer only sets the starting point, so a panel that
// starts beside a running connector (or none) announces nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace qv::alerts {

class ConnectorWatch {
 public:
  using IsRunning = std::function<bool()>;
  using OnChange = std::function<void(bool running)>;

  // `running` and `changed` are called on the watch's thread.
  ConnectorWatch(IsRunning running, OnChange changed, std::chrono::milliseconds interval);
  ~ConnectorWatch();  // stops
  ConnectorWatch(const ConnectorWatch&) = delete;
  ConnectorWatch& operator=(const ConnectorWatch&) = delete;

  // Starts the thread; a second call does nothing.
  void Start();
  // Ends the thread without waiting out the interval. Idempotent.
  void Stop();

 private:
  void Loop();

  const IsRunning running_;
  const OnChange changed_;
  const std::chrono::milliseconds interval_;
  std::mutex mu_;  // guards stop_, started_
  std::condition_variable wake_;
  bool stop_ = false;
  bool started_ = false;
  std::thread thread_;
};

}  // namespace qv::alerts
