#include "gateway/chat.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "adapters/ollama/ollama.hpp"
#include "gateway/native_chat.hpp"
#include "gateway/proxy.hpp"
#include "json/access.hpp"
#include "json/event_scan.hpp"
#include "json/rewritable.hpp"
#include "providers/provider_set.hpp"
#include "runtime/task.hpp"
#include "runtime/time_limit.hpp"
#include "runtime/waiter.hpp"
#include "support/log.hpp"
#include "web/extract.hpp"

namespace lumivane::gateway::chat {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "lumivane::gateway";

// The Ollama server behind a route, when it is one: the key of its per-model settings
// ("ollama" or the custom provider's id) and its token.
struct OllamaTarget {
  std::string settings_key;
  std::optional<std::string> token;
};

// The route's provider in the state's provider set; null when the set has none by that reference.
std::shared_ptr<adapters::Provider> route_provider(state::AppState& state, const ResolvedRoute& route) {
  return providers::provider_set(state).of(state.settings.live()).find(route.provider);
}

asio::awaitable<std::optional<OllamaTarget>> ollama_target(std::shared_ptr<adapters::Provider> provider,
                                                           const ResolvedRoute& route) {
  if (!provider) co_return std::nullopt;
  // A custom provider named by its bare id (a model map entry, the default provider, a listed
  // record) is not checked: only the "custom:{id}" spelling is.
  if (route.provider.is_custom() && !route.provider.spelled_custom) co_return std::nullopt;
  const std::optional<bool> known = provider->known_ollama();
  bool is_ollama = false;
  if (known)
    is_ollama = *known;
  else
    is_ollama = co_await provider->serves_ollama();
  if (!is_ollama) co_return std::nullopt;
  co_return OllamaTarget{provider->label(), provider->native_access().token};
}

// Runs the check and logs its outcome; gives the length the chat must ask for.
asio::awaitable<std::optional<std::uint32_t>> run_context_check(state::SharedState state, const ResolvedRoute& route,
                                                                const OllamaTarget& target, std::int64_t keep_alive,
                                                                adapters::ollama::LoadOptions options) {
  // A provider that does not answer must not hold the chat: the check is given up after its limit.
  std::optional<support::Result<adapters::ollama::ContextCheck>> checked = co_await runtime::within(
      *state->clock, kContextCheckLimit,
      adapters::ollama::ensure_context_at(route.base_url, target.token, route.model, keep_alive, options));
  const std::string wanted = std::to_string(options.num_ctx);
  if (!checked) {
    support::log_warn(kLogTarget, "context check for " + route.model + " took longer than " +
                                      std::to_string(kContextCheckLimit.count()) + " s; going on without it");
    co_return options.num_ctx;
  }
  const support::Result<adapters::ollama::ContextCheck>& outcome = *checked;
  if (!outcome) {
    support::log_warn(kLogTarget, "could not set context " + wanted + " for " + route.model + ": " + outcome.error());
    co_return options.num_ctx;
  }
  if (outcome->reloaded)
    support::log_info(kLogTarget, "reloaded " + route.model + " at context " + wanted + " before inference");
  co_return outcome->num_ctx;
}

// Chats that start together for one model of one server share one context check: the first
// runs it and the others wait for its outcome, so a burst of chats asks the server once and
// never has the model reloaded twice at once. When the running chat goes away first, a waiting
// one runs the check itself.
struct SharedCheck {
  std::mutex mutex;
  runtime::detail::WaitList waiters{mutex};
  bool done = false;       // guarded by mutex
  bool abandoned = false;  // done without an outcome
  std::optional<std::uint32_t> outcome;
};

class SharedChecks {
 public:
  // The check under way for `key`, and whether the caller is the one to run it.
  std::pair<std::shared_ptr<SharedCheck>, bool> join(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto& slot = running_[key];
    if (slot) return {slot, false};
    slot = std::make_shared<SharedCheck>();
    return {slot, true};
  }
  // Ends the check run for `key` and wakes whoever waits for it.
  void finish(const std::string& key, const std::shared_ptr<SharedCheck>& check, std::optional<std::uint32_t> outcome,
              bool abandoned) {
    {
      std::lock_guard lock(mutex_);
      if (auto it = running_.find(key); it != running_.end() && it->second == check) running_.erase(it);
    }
    std::vector<std::shared_ptr<runtime::detail::Waiter>> waiting;
    {
      std::lock_guard lock(check->mutex);
      check->done = true;
      check->abandoned = abandoned;
      check->outcome = outcome;
      check->waiters.take_all(waiting);
    }
    runtime::detail::wake_all(waiting);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<SharedCheck>> running_;
};

SharedChecks& shared_checks() {
  static SharedChecks checks;
  return checks;
}

// Ends a shared check as abandoned when its runner leaves before the outcome (cancelled).
struct RunnerGuard {
  std::string key;
  std::shared_ptr<SharedCheck> check;
  bool finished = false;
  void finish(std::optional<std::uint32_t> outcome) {
    finished = true;
    shared_checks().finish(key, check, outcome, false);
  }
  ~RunnerGuard() {
    if (!finished) shared_checks().finish(key, check, std::nullopt, true);
  }
};

}  // namespace

asio::awaitable<std::optional<std::uint32_t>> ensure_ollama_context(state::SharedState state, ResolvedRoute route,
                                                                    std::shared_ptr<adapters::Provider> provider) {
  const std::optional<OllamaTarget> target = co_await ollama_target(std::move(provider), route);
  if (!target) co_return std::nullopt;
  // Read now, on the runtime thread, with nothing awaited before the options are taken.
  const config::Settings& settings = state->settings.live();

  adapters::ollama::LoadOptions options;
  std::int64_t keep_alive = 0;
  if (const config::ModelOverride* o = settings.model_override_for(target->settings_key, route.model)) {
    options.num_ctx = o->context_length;
    options.temperature = o->temperature;
    options.top_p = o->top_p;
    options.repeat_penalty = o->repeat_penalty;
    options.num_gpu = o->num_gpu;
    keep_alive = o->keep_alive_seconds;
  } else {
    options.num_ctx = settings.model_defaults.context_length;
    options.temperature = settings.model_defaults.temperature;
    options.top_p = 0.9f;
    options.repeat_penalty = 1.1f;
    keep_alive = settings.model_defaults.keep_alive_seconds;
  }

  // One check for the chats that start together for this model with these options: the texts
  // each ended by a NUL, then the numbers' bytes as they are (a float's text would round).
  std::string key;
  key.reserve(route.base_url.size() + route.model.size() + target->settings_key.size() + 40);
  for (std::string_view part : {std::string_view(route.base_url), std::string_view(route.model),
                                 std::string_view(target->settings_key)}) {
    key += part;
    key.push_back('\0');
  }
  const auto add_bytes = [&key](const auto& value) {
    key.append(reinterpret_cast<const char*>(&value), sizeof value);
  };
  add_bytes(options.num_ctx);
  add_bytes(keep_alive);
  add_bytes(options.temperature);
  add_bytes(options.top_p);
  add_bytes(options.repeat_penalty);
  add_bytes(options.num_gpu.has_value());
  add_bytes(options.num_gpu.value_or(0));
  auto [check, runs] = shared_checks().join(key);
  if (!runs) {
    std::shared_ptr<runtime::detail::Waiter> waiter;
    {
      std::lock_guard lock(check->mutex);
      if (!check->done) waiter = check->waiters.park();
    }
    if (waiter) co_await waiter->wait();
    {
      std::lock_guard lock(check->mutex);
      if (!check->abandoned) co_return check->outcome;
    }
    co_return co_await run_context_check(std::move(state), route, *target, keep_alive, options);
  }
  RunnerGuard guard{key, check};
  std::optional<std::uint32_t> outcome = co_await run_context_check(std::move(state), route, *target, keep_alive, options);
  guard.finish(outcome);
  co_return outcome;
}

// The dispatchers are plain functions: each gives the chosen path's own awaitable, so the
// answer comes back without a coroutine frame per dispatch.
asio::awaitable<web::Response> chat_non_stream(state::SharedState state, ChatRequest chat) {
  if (native_chat::takes_native(chat)) return native_chat::native_collect(std::move(state), std::move(chat));
  if (proxy::wants_non_text_output(chat.body)) {
    return proxy::proxy_non_text(std::move(state), std::move(chat.route), std::move(chat.body), std::move(chat.ctx));
  }
  return proxy::proxy_forced_stream(std::move(state), std::move(chat.route), std::move(chat.body), std::move(chat.ctx));
}

asio::awaitable<web::Response> dispatch_chat(state::SharedState state, ChatRequest chat) {
  if (!chat.stream) return chat_non_stream(std::move(state), std::move(chat));
  if (native_chat::takes_native(chat)) return native_chat::native_stream(std::move(state), std::move(chat));
  if (chat.wire_body) {
    return proxy::proxy_openai_stream_text(std::move(state), std::move(chat.route), std::move(*chat.wire_body),
                                           std::move(chat.ctx));
  }
  return proxy::proxy_openai_stream(std::move(state), std::move(chat.route), std::move(chat.body), std::move(chat.ctx));
}

namespace {

// Stops the task when the awaiting one leaves early (aborted itself); no-op once it has ended.
struct AbortOnLeave {
  runtime::TaskHandle task;
  ~AbortOnLeave() { task.abort(); }
};

// On the relay loop, the chat counts among that loop's chats before their first token.
asio::awaitable<web::Response> dispatch_here(state::SharedState state, ChatRequest chat) {
  if (chat.ctx.first_token)
    chat.ctx.first_token = std::make_shared<first_tokens::Ticket>(co_await asio::this_coro::executor);
  co_return co_await dispatch_chat(std::move(state), std::move(chat));
}

asio::awaitable<web::Response> dispatch_there(state::SharedState state, ChatRequest chat, asio::any_io_executor loop) {
  if (chat.ctx.first_token) chat.ctx.first_token->release();
  runtime::ValueTaskHandle<web::Response> task = runtime::spawn(loop, dispatch_here(state, std::move(chat)));
  AbortOnLeave leave{task};
  web::Response res = co_await task.result();
  if (res.stream) res.extras().stream_executor = loop;
  co_return res;
}

}  // namespace

asio::awaitable<web::Response> dispatch_on_relay_loop(state::SharedState state, ChatRequest chat) {
  if (!state->relay_loops || state->status.inferences_in_flight() <= state->relay_loops.kept_home)
    return dispatch_chat(std::move(state), std::move(chat));
  asio::any_io_executor loop = state->relay_loops.next();
  return dispatch_there(std::move(state), std::move(chat), std::move(loop));
}

namespace {

// The client's body read into a tree (`body`), as every path but a passed-through stream needs
// it; the answer when it cannot be read.
std::optional<web::Response> read_tree(std::string_view content_type, std::string_view text, nlohmann::json& body) {
  web::BodyResult<json::Rewritable> tree = web::read_json_body<json::Rewritable>(content_type, text);
  if (!tree) return web::Response::rejection(tree.rejection);
  body = std::move(tree.value->value);
  return std::nullopt;
}

}  // namespace

namespace {

// The rest of a chat once the Ollama context check has settled the context length.
asio::awaitable<web::Response> chat_after_context_check(state::SharedState state, ChatRequest chat,
                                                        std::shared_ptr<adapters::Provider> provider,
                                                        std::shared_ptr<first_tokens::Ticket> first_token,
                                                        std::string requested) {
  chat.wanted_context = co_await ensure_ollama_context(state, chat.route, std::move(provider));
  chat.ctx = stream_task::start_activity(*state, chat.route.provider.key(), chat.route.model, std::move(requested),
                                         "processing");
  chat.ctx.first_token = std::move(first_token);
  co_return co_await dispatch_on_relay_loop(std::move(state), std::move(chat));
}

// Everything between the body's read and the chosen path's answer that does not wait, in a plain
// function: its many locals live on the stack, not in the handler's coroutine frame.
asio::awaitable<web::Response> start_chat(state::SharedState& state, std::string_view content_type,
                                          std::string_view text, std::shared_ptr<first_tokens::Ticket> first_token) {
  // A stream passed through to an OpenAI-compatible server needs no tree: one scan of the body
  // finds `model` and `stream`, and the body goes upstream written from the scan (the same bytes
  // as from the tree). The scan is this thread's and is read only within this call. What the
  // scan declines goes to the reader, which gives the same answers as before.
  thread_local json::event_scan::EventScan scan;
  // What a large body made the scan grow is given back once it has been read (on every way out).
  struct GiveBackLarge {
    json::event_scan::EventScan* scan;
    void now() {
      if (scan != nullptr) scan->release_large();
      scan = nullptr;
    }
    ~GiveBackLarge() { now(); }
  } give_back{&scan};
  const json::event_scan::Node* model_node = nullptr;
  if (scan.scan(text) && scan.root()->kind == json::event_scan::Kind::Object) {
    model_node = scan.member(scan.root(), "model");
    if (model_node != nullptr && model_node->kind != json::event_scan::Kind::String) model_node = nullptr;
  }
  nlohmann::json body;
  std::string requested;
  if (model_node != nullptr) {
    std::string scratch;
    requested = std::string(scan.text(*model_node, scratch));
  } else {
    if (std::optional<web::Response> refused = read_tree(content_type, text, body))
      return web::answered(std::move(*refused));
    const std::string* model = json::string_member(body, "model");
    if (model == nullptr) return web::answered(stream_task::error_answer(400, std::string(kMissingModel)));
    requested = *model;
  }

  routing::RouteOutcome routed = routing::resolve_route(*state, requested);
  if (auto* failed = std::get_if<routing::RouteFailure>(&routed))
    return web::answered(stream_task::exact_error_answer(failed->status, failed->message));

  ChatRequest chat;
  chat.route = std::get<ResolvedRoute>(std::move(routed));
  std::shared_ptr<adapters::Provider> provider = route_provider(*state, chat.route);
  if (provider) chat.native = provider->native_chat();

  if (model_node != nullptr) {
    const json::event_scan::Node* stream = scan.member(scan.root(), "stream");
    if (stream != nullptr && stream->kind == json::event_scan::Kind::Literal && scan.raw(*stream) == "true" &&
        chat.native == nullptr) {
      chat.stream = true;
      chat.wire_body = routing::endpoints::body_with_model(scan, chat.route.model);
    } else if (std::optional<web::Response> refused = read_tree(content_type, text, body)) {
      return web::answered(std::move(*refused));
    }
  }
  give_back.now();
  if (!chat.wire_body) {
    body["model"] = chat.route.model;
    chat.stream = proxy::stream_flag(body);
    chat.has_tools = proxy::has_tools(body);
    chat.body = std::move(body);
  }
  if (!chat.stream) first_token.reset();  // an answer given whole has no first token

  // A provider that cannot be an Ollama server by its kind has no context to check.
  if (provider && provider->known_ollama() != false) {
    return chat_after_context_check(std::move(state), std::move(chat), std::move(provider), std::move(first_token),
                                    std::move(requested));
  }
  chat.ctx = stream_task::start_activity(*state, chat.route.provider.key(), chat.route.model, std::move(requested),
                                         "processing");
  chat.ctx.first_token = std::move(first_token);
  return dispatch_on_relay_loop(std::move(state), std::move(chat));
}

}  // namespace

asio::awaitable<web::Response> chat_completions(state::SharedState state, web::Request request) {
  // Until its first token is out, the chat comes before the relays of the streams under way.
  auto first_token = std::make_shared<first_tokens::Ticket>(co_await asio::this_coro::executor);
  // One chat's start per turn of the loop: the answers to the chats started before come first.
  co_await first_tokens::start_turn();
  const std::string_view content_type = request.header("content-type").value_or("");
  if (!web::is_json_content_type(content_type))
    co_return web::Response::rejection(web::missing_json_content_type());
  web::BodyRead read = co_await web::read_body(request);
  if (read.rejection) co_return web::Response::rejection(*read.rejection);
  co_return co_await start_chat(state, content_type, read.data, std::move(first_token));
}

}  // namespace lumivane::gateway::chat
