#include "state/status_service.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "support/gzip.hpp"
#include "support/log.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace lumivane::state {

namespace {

constexpr std::string_view kLogTarget = "lumivane::state";

}  // namespace

// The trailing publication: once `gap_passed` completes, publishes when still due (a direct
// publication may have covered it meanwhile) and the service is still there.
boost::asio::awaitable<void> StatusService::publish_when_due(boost::asio::awaitable<void> gap_passed,
                                                             std::weak_ptr<StatusService*> weak) {
  co_await std::move(gap_passed);
  const std::shared_ptr<StatusService*> self = weak.lock();
  if (self && (*self)->publish_due_) (*self)->publish_stamped(support::rfc3339_now());
}

namespace detail {

// The live writers of one service. Written on the runtime thread only; `count` may be read
// from any thread.
struct LiveWriters {
  std::vector<std::pair<std::uint64_t, LiveWriter>> list;
  std::uint64_t next_id = 1;
  std::atomic<std::size_t> count{0};
  std::optional<boost::asio::any_io_executor> executor;
  std::thread::id thread;
  // Set while the writers are being called: a detach then only empties its entry.
  bool delivering = false;
  bool holes = false;

  void deliver(const LiveText& text) {
    delivering = true;
    // Writers attached during the delivery start with the next text.
    const std::size_t n = list.size();
    for (std::size_t i = 0; i < n; ++i)
      if (list[i].second) list[i].second(text);
    delivering = false;
    if (holes) {
      std::erase_if(list, [](const auto& entry) { return !entry.second; });
      holes = false;
    }
  }

  void detach(std::uint64_t id) {
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->first != id) continue;
      if (delivering) {
        it->second = nullptr;
        holes = true;
      } else {
        list.erase(it);
      }
      --count;
      return;
    }
  }
};

}  // namespace detail

LiveAttachment& LiveAttachment::operator=(LiveAttachment&& o) noexcept {
  if (this != &o) {
    reset();
    writers_ = std::move(o.writers_);
    id_ = o.id_;
  }
  return *this;
}

void LiveAttachment::reset() {
  if (std::shared_ptr<detail::LiveWriters> writers = std::move(writers_)) writers->detach(id_);
}

StatusService::StatusService(std::size_t channel_capacity)
    : provider_(StatusSnapshot::defaults()),
      published_at_(provider_.updated_at),
      tx_(channel_capacity),
      live_(std::make_shared<detail::LiveWriters>()) {}

LiveAttachment StatusService::attach_live(boost::asio::any_io_executor executor, LiveWriter writer) {
  // Set once: other threads read them after seeing a writer counted.
  if (!live_->executor) {
    live_->executor = std::move(executor);
    live_->thread = std::this_thread::get_id();
  }
  const std::uint64_t id = live_->next_id++;
  live_->list.emplace_back(id, std::move(writer));
  ++live_->count;
  return LiveAttachment(live_, id);
}

std::size_t StatusService::live_writer_count() const { return live_->count.load(); }

bool StatusService::send_text(std::shared_ptr<const std::string> text) const {
  const bool live = live_->count.load() != 0;
  if (live) {
    if (std::this_thread::get_id() == live_->thread) {
      live_->deliver(LiveText{text, nullptr});
    } else if (live_->executor) {
      // From another thread: the runtime thread delivers it, in the order of the posts.
      std::weak_ptr<detail::LiveWriters> weak = live_;
      boost::asio::post(*live_->executor, [weak, text] {
        if (std::shared_ptr<detail::LiveWriters> writers = weak.lock()) writers->deliver(LiveText{text, nullptr});
      });
    }
  }
  const bool channel = tx_.send(std::move(text));
  return channel || live;
}

void StatusService::replace_provider_snapshot(StatusSnapshot fresh, Stamp stamp) {
  std::string at = stamp == Stamp::Keep ? fresh.updated_at : support::rfc3339_now();
  provider_ = std::move(fresh);
  publish_stamped(std::move(at));
}

void StatusService::store_provider_snapshot(StatusSnapshot fresh) {
  published_at_ = fresh.updated_at;
  provider_ = std::move(fresh);
  changed();
}

std::string StatusService::start_inference(std::string provider, std::string model, std::string phase) {
  std::string id = register_inference(std::move(provider), std::move(model), std::move(phase));
  publish();
  return id;
}

std::string StatusService::start_inference_soon(std::string provider, std::string model, std::string phase) {
  std::string id = register_inference(std::move(provider), std::move(model), std::move(phase));
  if (soon_posted_) {  // the publication posted already carries it
    unpublished_.push_back(id);
    return id;
  }
  // Only a publication that would go out at once (the leading edge) waits for the next turn; a
  // trailing one is only scheduled here, as start_inference does.
  if (!coalesce_ || publish_due_ || clock_->now() < last_publication_ + gap_) {
    publish();
    return id;
  }
  soon_posted_ = true;
  unpublished_.push_back(id);
  boost::asio::post(*coalesce_, [weak = std::weak_ptr<StatusService*>(self_)] {
    const std::shared_ptr<StatusService*> self = weak.lock();
    if (!self || !(*self)->soon_posted_) return;  // carried by another publication meanwhile
    (*self)->publish();
  });
  return id;
}

std::string StatusService::register_inference(std::string provider, std::string model, std::string phase) {
  std::string id = support::new_uuid_v4();
  InferenceActivity a;
  a.id = id;
  a.provider = std::move(provider);
  a.model = std::move(model);
  a.started_at = support::rfc3339_now();
  a.phase = std::move(phase);
  a.seq = next_seq_++;
  inferences_.insert_or_assign(id, std::move(a));
  return id;
}

void StatusService::flush_soon(const std::string& id) {
  if (soon_posted_ && std::find(unpublished_.begin(), unpublished_.end(), id) != unpublished_.end())
    publish_stamped(support::rfc3339_now());
}

void StatusService::attach_abort(const std::string& id, runtime::AbortHandle handle) {
  if (inferences_.count(id) == 0) {
    handle.abort();
    return;
  }
  aborts_.insert_or_assign(id, std::move(handle));
}

void StatusService::end_inference(const std::string& id) {
  flush_soon(id);
  inferences_.erase(id);
  aborts_.erase(id);
  publish();
}

std::uint64_t StatusService::force_abort_inferences(std::string_view provider, std::string_view model) {
  for (const std::string& id : unpublished_) {
    auto it = inferences_.find(id);
    if (it != inferences_.end() && it->second.provider == provider && it->second.model == model) {
      flush_soon(id);
      break;
    }
  }
  std::vector<runtime::AbortHandle> handles;
  std::uint64_t count = 0;
  for (auto it = inferences_.begin(); it != inferences_.end();) {
    if (it->second.provider != provider || it->second.model != model) {
      ++it;
      continue;
    }
    if (auto h = aborts_.find(it->first); h != aborts_.end()) {
      handles.push_back(std::move(h->second));
      aborts_.erase(h);
    }
    it = inferences_.erase(it);
    ++count;
  }
  if (count == 0) return 0;
  // The maps are consistent before any task hears of its abort.
  for (const auto& h : handles) h.abort();
  publish();
  return count;
}

const InferenceActivity* StatusService::find_inference(const std::string& id) const {
  auto it = inferences_.find(id);
  return it == inferences_.end() ? nullptr : &it->second;
}

void StatusService::begin_load(LoadActivity load) {
  std::string key = load_key(load.provider, load.model);
  loads_.insert_or_assign(std::move(key), std::move(load));
  changed();
}

bool StatusService::end_load(const std::string& key) {
  if (loads_.erase(key) == 0) return false;
  changed();
  return true;
}

std::size_t StatusService::end_loads_of(std::string_view provider, std::string_view model) {
  std::size_t removed = 0;
  for (auto it = loads_.begin(); it != loads_.end();) {
    if (it->second.provider == provider && it->second.model == model) {
      it = loads_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  if (removed != 0) changed();
  return removed;
}

const StatusSnapshot& StatusService::view() {
  if (!view_) {
    StatusSnapshot merged = provider_;
    merge_runtime_overlays(merged, inferences_, loads_);
    merged.updated_at = published_at_;
    view_ = std::move(merged);
  }
  return *view_;
}

std::shared_ptr<const std::string> StatusService::view_text() {
  if (!view_text_) view_text_ = std::make_shared<const std::string>(snapshot_to_json(view()));
  return view_text_;
}

std::shared_ptr<const std::string> StatusService::view_gzip() {
  if (!view_gzip_) {
    std::shared_ptr<const std::string> text = view_text();
    view_gzip_ = std::make_shared<const std::string>(support::gzip(*text));
    ++gzip_count_;
  }
  return view_gzip_;
}

void StatusService::publish() {
  if (!coalesce_) {
    publish_stamped(support::rfc3339_now());
    return;
  }
  if (publish_due_) return;  // the pending publication will carry this change too
  const auto next = last_publication_ + gap_;
  if (clock_->now() >= next) {
    // Leading edge: the first change after a quiet gap goes out at once, so a short-lived
    // state (a load that fails at once) is still seen before the state that ends it.
    publish_stamped(support::rfc3339_now());
    return;
  }
  // Trailing edge: everything asked for within the gap goes out once, when it has passed.
  publish_due_ = true;
  boost::asio::co_spawn(*coalesce_, publish_when_due(clock_->sleep_until(next), self_), boost::asio::detached);
}

void StatusService::coalesce_on(boost::asio::any_io_executor executor, std::chrono::steady_clock::duration gap,
                                runtime::Clock& clock) {
  coalesce_ = std::move(executor);
  gap_ = gap;
  clock_ = &clock;
}

void StatusService::publish_stamped(std::string stamp) {
  publish_due_ = false;
  soon_posted_ = false;
  unpublished_.clear();
  last_publication_ = clock_->now();
  published_at_ = std::move(stamp);
  changed();
  std::shared_ptr<const std::string> text;
  try {
    text = view_text();
  } catch (const std::exception&) {
    text.reset();
  }
  if (!text || text->empty()) {
    // Never an empty text in place of a snapshot: the clients keep the last one they had.
    view_text_.reset();
    support::log_error(kLogTarget, "status snapshot could not be written as JSON");
    return;
  }
  send_text(std::move(text));
}

bool StatusService::send_event(std::string text) const {
  if (text.empty()) return false;
  return send_text(std::make_shared<const std::string>(std::move(text)));
}

}  // namespace lumivane::state
