#include "runtime/waiter.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <thread>
#include <unordered_set>
#include <utility>

namespace lumivane::runtime::detail {

namespace asio = boost::asio;
using boost::system::error_code;

// The stored completion handler of a parked coroutine, with a work-tracking executor so that a
// context with only parked coroutines does not run out of work.
struct PendingHandler {
  explicit PendingHandler(asio::any_io_executor ex)
      : executor(asio::prefer(std::move(ex), asio::execution::outstanding_work.tracked)) {}
  virtual ~PendingHandler() = default;
  virtual void complete(error_code ec) = 0;
  asio::any_io_executor executor;
};

namespace {

template <class Handler>
struct HandlerImpl final : PendingHandler {
  HandlerImpl(Handler&& h, asio::any_io_executor ex) : PendingHandler(std::move(ex)), handler(std::move(h)) {}
  void complete(error_code ec) override { std::move(handler)(ec); }
  Handler handler;
};

struct Deliver {
  std::unique_ptr<PendingHandler> pending;
  error_code ec;
  void operator()() {
    std::unique_ptr<PendingHandler> p = std::move(pending);
    p->complete(ec);
  }
};

// Often called from a foreign thread. Once the completion is queued, the waiting coroutine may
// resume, finish, and its execution context be destroyed at any moment, so nothing here may touch
// the context afterwards: post through an untracked executor (destroying a work-tracking copy would
// call into the context), and let the tracked one travel inside the posted completion.
void deliver(std::unique_ptr<PendingHandler> pending, error_code ec) {
  asio::any_io_executor ex = asio::prefer(pending->executor, asio::execution::outstanding_work.untracked);
  asio::post(ex, Deliver{std::move(pending), ec});
}

}  // namespace

// Per execution context: the waiters currently parked with a handler. When the context shuts down
// their handlers (and with them the suspended coroutines) are destroyed, as Asio does for its own
// pending operations, instead of leaking.
class WaiterRegistry : public asio::execution_context::service {
 public:
  using key_type = WaiterRegistry;
  static inline asio::execution_context::id id;

  explicit WaiterRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void add(Waiter* w) {
    std::lock_guard lk(mutex_);
    waiters_.insert(w);
  }
  void remove(Waiter* w) {
    std::lock_guard lk(mutex_);
    waiters_.erase(w);
  }

  void shutdown() override {
    std::vector<std::unique_ptr<PendingHandler>> doomed;
    {
      std::lock_guard lk(mutex_);
      for (Waiter* w : waiters_) {
        std::lock_guard wl(w->mutex_);
        w->registry_ = nullptr;
        if (w->state_ == Waiter::State::waiting) {
          w->state_ = Waiter::State::done;
          doomed.push_back(std::move(w->handler_));
        }
      }
      waiters_.clear();
    }
    // A thread that woke a waiter just before may still be inside post(): Asio signals the
    // scheduler after queueing, so the scheduler must outlive that call.
    while (posting.load() != 0) std::this_thread::yield();
    doomed.clear();  // destroys the suspended coroutines, outside every lock
  }

  // Completions being posted from a wake(); counted while the waiter's handler is in hand.
  std::atomic<std::size_t> posting{0};

 private:
  std::mutex mutex_;
  std::unordered_set<Waiter*> waiters_;
};

struct WaiterAccess {
  static void start(Waiter& w, std::unique_ptr<PendingHandler> pending, asio::cancellation_slot slot) {
    auto& registry = asio::use_service<WaiterRegistry>(asio::query(pending->executor, asio::execution::context));
    registry.add(&w);
    {
      std::unique_lock lk(w.mutex_);
      if (w.state_ != Waiter::State::woken) {
        w.state_ = Waiter::State::waiting;
        w.handler_ = std::move(pending);
        w.registry_ = &registry;
        lk.unlock();
        // Cancellation is emitted on this coroutine's executor, the thread we are on now.
        if (slot.is_connected()) slot.template emplace<CancelHandler>(&w);
        return;
      }
      w.state_ = Waiter::State::done;
    }
    registry.remove(&w);
    deliver(std::move(pending), {});
  }

  static void finish(Waiter& w, error_code ec, bool only_if_withdrawn) {
    std::unique_ptr<PendingHandler> pending;
    WaiterRegistry* registry = nullptr;
    {
      std::lock_guard lk(w.mutex_);
      if (w.state_ == Waiter::State::idle && !only_if_withdrawn) {
        w.state_ = Waiter::State::woken;
        return;
      }
      if (w.state_ != Waiter::State::waiting) return;
      w.state_ = Waiter::State::done;
      pending = std::move(w.handler_);
      registry = std::exchange(w.registry_, nullptr);
      if (registry) registry->posting.fetch_add(1);
    }
    if (!registry) {
      deliver(std::move(pending), ec);
      return;
    }
    registry->remove(&w);
    deliver(std::move(pending), ec);
    registry->posting.fetch_sub(1);  // the last touch: the context may be torn down from here on
  }

  static void on_cancel(Waiter& w) {
    {
      std::lock_guard lk(w.mutex_);
      if (w.state_ != Waiter::State::waiting) return;
    }
    if (!w.withdraw()) return;
    finish(w, asio::error::operation_aborted, true);
  }

  // Asio constructs the handler with parentheses: a constructor, not an aggregate, so that
  // compilers without parenthesized aggregate initialisation (clang before 16) accept it.
  struct CancelHandler {
    explicit CancelHandler(Waiter* w) : waiter(w) {}
    Waiter* waiter;
    void operator()(asio::cancellation_type_t type) const {
      if (type != asio::cancellation_type::none) on_cancel(*waiter);
    }
  };
};

namespace {

struct InitWait {
  Waiter* self;
  template <class Handler>
  void operator()(Handler&& handler) const {
    using H = std::decay_t<Handler>;
    asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
    asio::any_io_executor ex = asio::get_associated_executor(handler);
    auto pending = std::make_unique<HandlerImpl<H>>(std::move(handler), std::move(ex));
    WaiterAccess::start(*self, std::move(pending), slot);
  }
};

}  // namespace

Waiter::Waiter() = default;

Waiter::~Waiter() {
  if (registry_) registry_->remove(this);
}

asio::awaitable<void> Waiter::wait() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(InitWait{this}, asio::use_awaitable);
}

asio::awaitable<bool> Waiter::wait_or_cancelled() {
  auto [ec] = co_await asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>&, void(error_code)>(
      InitWait{this}, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

void Waiter::wake() { WaiterAccess::finish(*this, {}, false); }

class ListWaiter final : public Waiter {
 public:
  explicit ListWaiter(WaitList* list) : list_(list) {}

  bool withdraw() override {
    WaitList* list = list_;
    if (!list) return false;
    std::lock_guard lk(list->mutex_);
    if (!linked_) return false;
    linked_ = false;
    std::shared_ptr<ListWaiter> keep = std::move(*pos_);
    list->list_.erase(pos_);
    return true;
  }

  WaitList* list_;
  std::list<std::shared_ptr<ListWaiter>>::iterator pos_;
  bool linked_ = false;
};

WaitList::WaitList(std::mutex& owner_mutex) : mutex_(owner_mutex) {}

WaitList::~WaitList() {
  for (auto& w : list_) {
    w->linked_ = false;
    w->list_ = nullptr;
  }
}

std::shared_ptr<Waiter> WaitList::park() {
  auto w = std::make_shared<ListWaiter>(this);
  w->pos_ = list_.insert(list_.end(), w);
  w->linked_ = true;
  return w;
}

std::shared_ptr<Waiter> WaitList::take_front() {
  if (list_.empty()) return nullptr;
  std::shared_ptr<ListWaiter> w = std::move(list_.front());
  list_.pop_front();
  w->linked_ = false;
  return w;
}

void WaitList::take_all(std::vector<std::shared_ptr<Waiter>>& out) {
  for (auto& w : list_) {
    w->linked_ = false;
    out.push_back(std::move(w));
  }
  list_.clear();
}

void wake_all(std::vector<std::shared_ptr<Waiter>>& waiters) {
  for (auto& w : waiters) w->wake();
  waiters.clear();
}

}  // namespace lumivane::runtime::detail
