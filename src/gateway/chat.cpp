#include "gateway/chat.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "adapters/ollama/ollama.hpp"
#include "gateway/native_chat.hpp"
#include "gateway/proxy.hpp"
#include "json/access.hpp"
#include "json/rewritable.hpp"
#include "providers/provider_set.hpp"
#include "runtime/task.hpp"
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
  const bool is_ollama = co_await provider->serves_ollama();
  if (!is_ollama) co_return std::nullopt;
  co_return OllamaTarget{provider->label(), provider->native_access().token};
}

}  // namespace

asio::awaitable<std::optional<std::uint32_t>> ensure_ollama_context(state::SharedState state, ResolvedRoute route) {
  const config::Settings settings = state->settings.live();
  const std::optional<OllamaTarget> target = co_await ollama_target(route_provider(*state, route), route);
  if (!target) co_return std::nullopt;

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

  // A provider that does not answer must not hold the chat: the check is given up after its limit.
  using namespace asio::experimental::awaitable_operators;
  std::variant<support::Result<adapters::ollama::ContextCheck>, std::monostate> checked =
      co_await (adapters::ollama::ensure_context_at(route.base_url, target->token, route.model, keep_alive, options) ||
                state->clock->sleep(kContextCheckLimit));
  const std::string wanted = std::to_string(options.num_ctx);
  if (checked.index() == 1) {
    support::log_warn(kLogTarget, "context check for " + route.model + " took longer than " +
                                      std::to_string(kContextCheckLimit.count()) + " s; going on without it");
    co_return options.num_ctx;
  }
  const support::Result<adapters::ollama::ContextCheck>& outcome = std::get<0>(checked);
  if (!outcome) {
    support::log_warn(kLogTarget, "could not set context " + wanted + " for " + route.model + ": " + outcome.error());
    co_return options.num_ctx;
  }
  if (outcome->reloaded)
    support::log_info(kLogTarget, "reloaded " + route.model + " at context " + wanted + " before inference");
  co_return outcome->num_ctx;
}

asio::awaitable<web::Response> chat_non_stream(state::SharedState state, ChatRequest chat) {
  if (native_chat::takes_native(chat))
    co_return co_await native_chat::native_collect(std::move(state), std::move(chat));
  if (proxy::wants_non_text_output(chat.body)) {
    co_return co_await proxy::proxy_non_text(std::move(state), std::move(chat.route), std::move(chat.body),
                                             std::move(chat.ctx));
  }
  co_return co_await proxy::proxy_forced_stream(std::move(state), std::move(chat.route), std::move(chat.body),
                                                std::move(chat.ctx));
}

asio::awaitable<web::Response> dispatch_chat(state::SharedState state, ChatRequest chat) {
  if (!chat.stream) co_return co_await chat_non_stream(std::move(state), std::move(chat));
  if (native_chat::takes_native(chat)) co_return co_await native_chat::native_stream(std::move(state), std::move(chat));
  co_return co_await proxy::proxy_openai_stream(std::move(state), std::move(chat.route), std::move(chat.body),
                                                std::move(chat.ctx));
}

namespace {

// Stops the task when the awaiting one leaves early (aborted itself); no-op once it has ended.
struct AbortOnLeave {
  runtime::TaskHandle task;
  ~AbortOnLeave() { task.abort(); }
};

}  // namespace

asio::awaitable<web::Response> dispatch_on_relay_loop(state::SharedState state, ChatRequest chat) {
  if (!state->relay_loops) co_return co_await dispatch_chat(std::move(state), std::move(chat));
  const asio::any_io_executor loop = state->relay_loops.next();
  runtime::ValueTaskHandle<web::Response> task = runtime::spawn(loop, dispatch_chat(state, std::move(chat)));
  AbortOnLeave leave{task};
  web::Response res = co_await task.result();
  if (res.stream) res.stream_executor = loop;
  co_return res;
}

asio::awaitable<web::Response> chat_completions(state::SharedState state, web::Request request) {
  web::Extracted<json::Rewritable> extracted = co_await web::json_body<json::Rewritable>(request);
  if (!extracted) co_return std::move(extracted.rejection);
  nlohmann::json body = std::move(extracted->value);

  const std::string* model = json::string_member(body, "model");
  if (model == nullptr) co_return stream_task::error_answer(400, std::string(kMissingModel));
  std::string requested = *model;

  routing::RouteOutcome routed = routing::resolve_route(*state, requested);
  if (auto* failed = std::get_if<routing::RouteFailure>(&routed))
    co_return stream_task::exact_error_answer(failed->status, failed->message);

  ChatRequest chat;
  chat.route = std::get<ResolvedRoute>(std::move(routed));
  body["model"] = chat.route.model;
  chat.stream = proxy::stream_flag(body);
  chat.has_tools = proxy::has_tools(body);
  chat.body = std::move(body);
  if (const std::shared_ptr<adapters::Provider> provider = route_provider(*state, chat.route))
    chat.native = provider->native_chat();

  chat.wanted_context = co_await ensure_ollama_context(state, chat.route);

  chat.ctx =
      stream_task::start_activity(*state, chat.route.provider.key(), chat.route.model, std::move(requested), "processing");
  co_return co_await dispatch_on_relay_loop(std::move(state), std::move(chat));
}

}  // namespace lumivane::gateway::chat
