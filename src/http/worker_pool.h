// Threads for handlers that may block (a Cloudflare call can take 45 s): started on
// demand up to a limit and kept for the life of the pool; beyond the limit tasks queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace qv::http {

// Starts a thread running `body`; nullopt when the system has no thread to give.
using ThreadStarter = std::function<std::optional<std::thread>(std::function<void()> body)>;
std::optional<std::thread> StartThread(std::function<void()> body);

class WorkerPool {
 public:
  WorkerPool(int max_threads, ThreadStarter start);
  ~WorkerPool();  // Stop() with no time limit
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`, starting a thread when none is idle and the limit allows. False (and
  // the task dropped) when no thread exists and none could be started.
  [[nodiscard]] bool Submit(std::function<void()> task);
  // Threads waiting for a task.
  int IdleThreads();

  // Refuses new tasks, lets queued and running ones finish and joins the threads. When
  // `limit` passes first, returns the number of tasks still unfinished and leaves their
  // threads running (the caller must then end the process, not destroy the pool).
  int Stop(std::chrono::milliseconds limit = std::chrono::milliseconds::max());

 private:
  void Work();

  const int max_threads_;
  const ThreadStarter start_;
  std::mutex mu_;                 // guards everything below
  std::condition_variable wake_;  // a task arrived or the pool stops
  std::condition_variable done_;  // a task finished
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  int idle_ = 0;
  int running_ = 0;
  bool stopping_ = false;
};

}  // namespace qv::http
