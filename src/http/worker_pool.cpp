#include "http/worker_pool.h"

#include <system_error>

namespace qv::http {

std::optional<std::thread> StartThread(std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error&) {
    return std::nullopt;  // out of threads or address space: the caller sheds the work
  }
}

WorkerPool::WorkerPool(int max_threads, ThreadStarter start)
    : max_threads_(max_threads), start_(std::move(start)) {}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::Submit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (stopping_) return false;
  queue_.push_back(std::move(task));
  // Each idle thread takes one queued task; a woken thread counts as idle until it has
  // taken its task, so tasks beyond the idle threads need threads of their own, or they
  // would wait behind a task that may block for a long time.
  if (idle_ >= static_cast<int>(queue_.size())) {
    wake_.notify_one();
    return true;
  }
  if (static_cast<int>(threads_.size()) < max_threads_) {
    if (auto t = start_([this] { Work(); })) {
      threads_.push_back(std::move(*t));
      return true;
    }
  }
  // A busy thread will take the task later; with no thread at all it would wait forever.
  if (!threads_.empty()) return true;
  queue_.pop_back();
  return false;
}

void WorkerPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping with nothing left to do
    auto task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    task();
    task = nullptr;  // release what the task held before taking the lock
    lock.lock();
    --running_;
    done_.notify_all();
  }
}

int WorkerPool::IdleThreads() {
  std::lock_guard lock(mu_);
  return idle_;
}

int WorkerPool::Stop(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  stopping_ = true;
  wake_.notify_all();
  auto finished = [&] { return running_ == 0 && queue_.empty(); };
  if (limit == std::chrono::milliseconds::max()) {
    done_.wait(lock, finished);
  } else if (!done_.wait_for(lock, limit, finished)) {
    return running_ + static_cast<int>(queue_.size());
  }
  std::vector<std::thread> threads = std::move(threads_);
  lock.unlock();
  for (auto& t : threads) t.join();
  return 0;
}

}  // namespace qv::http
