#pragma once
// The one publisher of the status: it owns the providers' last report, the activities only the
// backend knows about (gateway requests in flight with their abort handles, model loads), the
// merge of both and the broadcast channel every live client listens on.
//
// Every publication merges the activities onto a copy of the providers' report, never into the
// report itself, so an ended request or load leaves no trace while what the providers said
// stays. The written text of the merged view is kept until something changes, so a status
// request or a new client costs no merge and no writing.
//
// Live writers (attach_live) are called with every text at the moment it is sent, on the
// runtime thread: a publication reaches the dashboards' sockets in the turn that makes it, not
// after the gateway work waiting in the event loop's queue.
//
// Runtime thread only, apart from the channel calls marked thread-safe: the methods are
// synchronous, so the event loop serialises them and no lock is needed.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "runtime/broadcast.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "state/activity.hpp"
#include "state/overlay.hpp"
#include "state/status.hpp"

namespace lumivane::state {

// A text on its way to the live writers, with a slot for its form on the wire: the first
// writer that needs it makes it, the others share it.
struct LiveText {
  std::shared_ptr<const std::string> text;
  mutable std::shared_ptr<const std::string> wire;
};
using LiveWriter = std::function<void(const LiveText&)>;

namespace detail {
struct LiveWriters;
}

// Keeps a live writer attached; destroying it (on the runtime thread) detaches it.
class LiveAttachment {
 public:
  LiveAttachment() = default;
  LiveAttachment(std::shared_ptr<detail::LiveWriters> writers, std::uint64_t id)
      : writers_(std::move(writers)), id_(id) {}
  LiveAttachment(LiveAttachment&& o) noexcept : writers_(std::move(o.writers_)), id_(o.id_) {}
  LiveAttachment& operator=(LiveAttachment&& o) noexcept;
  LiveAttachment(const LiveAttachment&) = delete;
  LiveAttachment& operator=(const LiveAttachment&) = delete;
  ~LiveAttachment() { reset(); }
  void reset();

 private:
  std::shared_ptr<detail::LiveWriters> writers_;
  std::uint64_t id_ = 0;
};

// The `updated_at` a new provider report is published with: now, or the report's own.
enum class Stamp { Now, Keep };

class StatusService {
 public:
  explicit StatusService(std::size_t channel_capacity = runtime::Broadcast::DEFAULT_CAPACITY);
  StatusService(const StatusService&) = delete;
  StatusService& operator=(const StatusService&) = delete;

  // ---- The providers' own report ----

  // The last report, without any activity merged in (the defaults before the first).
  const StatusSnapshot& provider_snapshot() const { return provider_; }
  // Stores a new report and publishes it with the activities merged in.
  void replace_provider_snapshot(StatusSnapshot fresh, Stamp stamp);
  // Stores a new report without publishing it; the merged view is built again when next asked
  // for, stamped with the report's own time.
  void store_provider_snapshot(StatusSnapshot fresh);
  // The boot-time provider scan (GET /api/boot/providers).
  ProviderScan& scan() { return scan_; }

  // ---- Gateway requests in flight ----

  // Registers a request (phase "processing", "embedding" or "rerank") under a new random id,
  // with the next sequence number, publishes and returns the id.
  std::string start_inference(std::string provider, std::string model, std::string phase);
  // The same, but published at the next turn of the loop rather than at once (with coalescing
  // on; at once otherwise): the caller's own work of this turn (a chat's upstream request) does
  // not wait for the status to be written. A request that ends (or is aborted) before that turn
  // is published as started first, so it is still seen.
  std::string start_inference_soon(std::string provider, std::string model, std::string phase);
  // Keeps the abort handle of the task reading the request's upstream answer; a request that
  // has already ended has its task aborted at once.
  void attach_abort(const std::string& id, runtime::AbortHandle handle);
  // Forgets the request and its handle without aborting the task, and publishes (also for an
  // unknown id).
  void end_inference(const std::string& id);
  // Aborts and forgets every request of exactly this provider and model (bytes compared);
  // publishes once when there was any. Returns how many.
  std::uint64_t force_abort_inferences(std::string_view provider, std::string_view model);
  // Applies `apply(InferenceActivity&)` to the request, when it is still registered. Does not
  // publish. True when it was found.
  template <class F>
  bool update_inference(const std::string& id, F&& apply) {
    auto it = inferences_.find(id);
    if (it == inferences_.end()) return false;
    apply(it->second);
    changed();
    return true;
  }
  const InferenceActivity* find_inference(const std::string& id) const;
  std::size_t inferences_in_flight() const { return inferences_.size(); }
  bool has_abort_handle(const std::string& id) const { return aborts_.count(id) != 0; }

  // ---- Model loads ----

  // Records a load under load_key(provider, model), replacing one recorded there. Does not
  // publish.
  void begin_load(LoadActivity load);
  bool has_load(const std::string& key) const { return loads_.count(key) != 0; }
  // Applies `apply(LoadActivity&)` to the load under `key`, when there is one. Does not publish.
  template <class F>
  bool update_load(const std::string& key, F&& apply) {
    auto it = loads_.find(key);
    if (it == loads_.end()) return false;
    apply(it->second);
    changed();
    return true;
  }
  // Forgets the load under `key`. Does not publish. True when there was one.
  bool end_load(const std::string& key);
  // Forgets every load of exactly this provider and model, whatever its key. Does not publish.
  std::size_t end_loads_of(std::string_view provider, std::string_view model);
  std::size_t loads_in_flight() const { return loads_.size(); }

  // ---- The merged view and its publication ----

  // The providers' report with the activities merged in, `updated_at` being the last
  // publication's stamp. Built again only after a change.
  const StatusSnapshot& view();
  // view() written as JSON, shared as it is. Written again only after a change. Throws when
  // the snapshot cannot be written.
  std::shared_ptr<const std::string> view_text();
  // view_text() in gzip, for clients that accept it. Made again only after a change, and only
  // when asked for. Throws when the snapshot cannot be written or compressed.
  std::shared_ptr<const std::string> view_gzip();
  // How many times view_gzip() has compressed a view.
  std::uint64_t gzip_count() const { return gzip_count_; }
  // Stamps the view now, writes it and sends the text to every subscriber. When the writing
  // fails the error is logged and nothing is sent. Once coalesce_on() was called, that holds
  // for a publication asked for at least `gap` after the last one (the leading edge); one
  // asked for sooner is made `gap` after the last one instead, once for every publish()
  // asked for until then (the trailing edge). So a state that lasts no time at all is still
  // published when it follows a quiet gap, and a burst costs two publications.
  void publish();
  // Publications from now on coalesce on `executor`'s loop (which runs every caller), at
  // most one per `gap`: many streams that start, end or report progress cost one merge and
  // one written view per gap, not one each (each costs a merge of every activity, and a
  // live client that receives a view per stream falls behind and is dropped). The gap is
  // measured on `clock`.
  void coalesce_on(boost::asio::any_io_executor executor, std::chrono::steady_clock::duration gap = kPublicationGap,
                   runtime::Clock& clock = runtime::system_clock());
  static constexpr std::chrono::milliseconds kPublicationGap{50};

  // ---- The channel (thread-safe) ----

  // Sends a text of another kind (a generation event, a download job) to every subscriber;
  // an empty text is never sent. False when nobody listens.
  bool send_event(std::string text) const;
  // A receiver of every text sent from now on.
  runtime::BroadcastReceiver subscribe() const { return tx_.subscribe(); }
  std::size_t receiver_count() const { return tx_.receiver_count(); }

  // Calls `writer` with every text sent from now on (publications and events, in order), at
  // the moment it is sent. Call on the runtime thread; texts sent from another thread reach
  // the writers through a post to `executor`, the runtime's. The writer must not call back
  // into this service.
  LiveAttachment attach_live(boost::asio::any_io_executor executor, LiveWriter writer);
  std::size_t live_writer_count() const;

 private:
  // Something the view depends on changed: the cached view and text are stale.
  void changed() {
    view_.reset();
    view_text_.reset();
    view_gzip_.reset();
  }
  void publish_stamped(std::string stamp);
  // Registers the request; no publication.
  std::string register_inference(std::string provider, std::string model, std::string phase);
  // When start_inference_soon posted a publication for `id` that has not gone out yet, it goes
  // out now (before the request leaves the map).
  void flush_soon(const std::string& id);
  static boost::asio::awaitable<void> publish_when_due(boost::asio::awaitable<void> gap_passed,
                                                       std::weak_ptr<StatusService*> weak);
  // Sends to the channel and the live writers; true when anybody listens.
  bool send_text(std::shared_ptr<const std::string> text) const;

  StatusSnapshot provider_;
  std::string published_at_;
  InferenceMap inferences_;
  std::unordered_map<std::string, runtime::AbortHandle> aborts_;
  LoadMap loads_;
  std::uint32_t next_seq_ = 1;
  ProviderScan scan_;
  std::optional<StatusSnapshot> view_;
  std::shared_ptr<const std::string> view_text_;
  std::shared_ptr<const std::string> view_gzip_;
  std::uint64_t gzip_count_ = 0;
  runtime::Broadcast tx_;
  std::shared_ptr<detail::LiveWriters> live_;
  std::optional<boost::asio::any_io_executor> coalesce_;
  std::chrono::steady_clock::duration gap_{};
  runtime::Clock* clock_ = &runtime::system_clock();
  runtime::Clock::time_point last_publication_{};
  bool publish_due_ = false;
  // start_inference_soon posted a publication that no other has carried yet, for these requests.
  bool soon_posted_ = false;
  std::vector<std::string> unpublished_;
  // The posted publication holds this weakly: it does nothing once the service is gone.
  std::shared_ptr<StatusService*> self_ = std::make_shared<StatusService*>(this);
};

}  // namespace lumivane::state
