// The connector layer's only use of time: short pauses that let a new process show.
#pragma once

#include <chrono>
#include <thread>

namespace qv::connector {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual void SleepFor(std::chrono::milliseconds duration) = 0;
};

class SystemClock final : public Clock {
 public:
  void SleepFor(std::chrono::milliseconds duration) override {
    std::this_thread::sleep_for(duration);
  }
};

}  // namespace qv::connector
