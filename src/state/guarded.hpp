#pragma once
// A value behind an ordinary mutex, never held across a suspension point.
#include <mutex>

namespace lumivane::state {

template <class T>
class Guarded {
 public:
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mutex_);
    return f(value_);
  }
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace lumivane::state
