#pragma once
// Async read-write lock, fair in arrival order: many readers or one writer; a queued writer holds
// back every reader that arrives after it. Guards are movable, may be held across awaits and
// may be released on any thread. A task aborted while it waits leaves the queue without taking
// the lock.

#include "runtime/semaphore.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace lumivane::runtime {

namespace detail {
// A writer takes every permit; readers take one each.
inline constexpr std::size_t RWLOCK_MAX_READERS = std::size_t(1) << 30;
}  // namespace detail

template <class T>
class RwLockReadGuard {
 public:
  RwLockReadGuard(RwLockReadGuard&& o) noexcept : sem_(std::move(o.sem_)), value_(std::exchange(o.value_, nullptr)) {}
  RwLockReadGuard& operator=(RwLockReadGuard&& o) noexcept {
    if (this != &o) {
      unlock();
      sem_ = std::move(o.sem_);
      value_ = std::exchange(o.value_, nullptr);
    }
    return *this;
  }
  RwLockReadGuard(const RwLockReadGuard&) = delete;
  RwLockReadGuard& operator=(const RwLockReadGuard&) = delete;
  ~RwLockReadGuard() { unlock(); }

  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_; }

  // Releases the lock early; the guard is empty afterwards.
  void unlock() {
    if (sem_) {
      value_ = nullptr;
      std::exchange(sem_, nullptr)->release(1);
    }
  }
  bool owns_lock() const { return sem_ != nullptr; }

 private:
  template <class>
  friend class RwLock;
  RwLockReadGuard(std::shared_ptr<Semaphore> sem, const T* value) : sem_(std::move(sem)), value_(value) {}
  std::shared_ptr<Semaphore> sem_;
  const T* value_;
};

template <class T>
class RwLockWriteGuard {
 public:
  RwLockWriteGuard(RwLockWriteGuard&& o) noexcept : sem_(std::move(o.sem_)), value_(std::exchange(o.value_, nullptr)) {}
  RwLockWriteGuard& operator=(RwLockWriteGuard&& o) noexcept {
    if (this != &o) {
      unlock();
      sem_ = std::move(o.sem_);
      value_ = std::exchange(o.value_, nullptr);
    }
    return *this;
  }
  RwLockWriteGuard(const RwLockWriteGuard&) = delete;
  RwLockWriteGuard& operator=(const RwLockWriteGuard&) = delete;
  ~RwLockWriteGuard() { unlock(); }

  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

  void unlock() {
    if (sem_) {
      value_ = nullptr;
      std::exchange(sem_, nullptr)->release(detail::RWLOCK_MAX_READERS);
    }
  }
  bool owns_lock() const { return sem_ != nullptr; }

 private:
  template <class>
  friend class RwLock;
  RwLockWriteGuard(std::shared_ptr<Semaphore> sem, T* value) : sem_(std::move(sem)), value_(value) {}
  std::shared_ptr<Semaphore> sem_;
  T* value_;
};

// The lock must outlive its guards and every task waiting on it. Not copyable or movable.
template <class T>
class RwLock {
 public:
  using ReadGuard = RwLockReadGuard<T>;
  using WriteGuard = RwLockWriteGuard<T>;

  RwLock() : RwLock(T{}) {}
  explicit RwLock(T value) : sem_(std::make_shared<Semaphore>(detail::RWLOCK_MAX_READERS)), value_(std::move(value)) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  boost::asio::awaitable<ReadGuard> read() {
    std::shared_ptr<Semaphore> sem = sem_;
    co_await Semaphore::acquire(sem, 1);
    co_return ReadGuard(std::move(sem), &value_);
  }

  boost::asio::awaitable<WriteGuard> write() {
    std::shared_ptr<Semaphore> sem = sem_;
    co_await Semaphore::acquire(sem, detail::RWLOCK_MAX_READERS);
    co_return WriteGuard(std::move(sem), &value_);
  }

  std::optional<ReadGuard> try_read() {
    if (!sem_->try_acquire(1)) return std::nullopt;
    return ReadGuard(sem_, &value_);
  }

  std::optional<WriteGuard> try_write() {
    if (!sem_->try_acquire(detail::RWLOCK_MAX_READERS)) return std::nullopt;
    return WriteGuard(sem_, &value_);
  }

  // Number of tasks queued for the lock (diagnostics and tests).
  std::size_t waiting() const { return sem_->waiting(); }

 private:
  std::shared_ptr<Semaphore> sem_;
  T value_;
};

}  // namespace lumivane::runtime
