#pragma once
// Helpers for the runtime tests: a started runtime, a thread-safe event log and polling waits.

#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace lumivane::runtime::testing {

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { rt.start(); }
  Runtime rt;
};

// Polls `pred` from the test thread until it holds; false after `timeout`.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class EventLog {
 public:
  void add(std::string e) {
    std::lock_guard lk(mutex_);
    events_.push_back(std::move(e));
  }
  std::vector<std::string> events() const {
    std::lock_guard lk(mutex_);
    return events_;
  }
  std::size_t size() const {
    std::lock_guard lk(mutex_);
    return events_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

}  // namespace lumivane::runtime::testing
