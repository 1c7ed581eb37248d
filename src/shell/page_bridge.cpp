/*
 * Takes a page's raw message to a command body and brings the answer back. serve_page_call spawns
 * run_page_call, which parses the message and awaits handle_call; that checks the caller, then
 * picks a body by the "plugin:" prefix. The origin test used for calls also decides navigation.
 * Registered platform commands live in the shell's memory under their own mutex.
 */
#include "shell/page_bridge.hpp"

#include <map>
#include <mutex>
#include <utility>

#include "api/server.hpp"
#include "config/names.hpp"
#include "json/access.hpp"
#include "runtime/task.hpp"
#include "shell/acl.hpp"
#include "shell/commands.hpp"
#include "shell/launch.hpp"
#include "shell/memory.hpp"

namespace lumivane::shell::bridge {

namespace {

// Reads the page's message {"cmd": name, "args": object}; the command and its arguments, or
// the error text for the page.
support::Result<std::pair<std::string, nlohmann::json>> read_message(std::string_view text) {
  // Tested before parsing, so an oversized message costs no parse.
  if (text.size() > platform::kMaxPageMessage) return support::fail("the call is too large");
  nlohmann::json message = json::parse_payload(text);
  const std::string* command = json::string_member(message, "cmd");
  if (!command) return support::fail("the call names no command");
  nlohmann::json args = nlohmann::json::object();
  if (const nlohmann::json* given = json::member(message, "args")) {
    // A null "args" counts as absent: {"cmd":"x","args":null} gives an empty object, while an
    // array is refused.
    if (!given->is_null() && !given->is_object()) return support::fail("the arguments of a call must be an object");
    if (given->is_object()) args = std::move(message["args"]);
  }
  return std::pair<std::string, nlohmann::json>(*command, std::move(args));
}

// On the runtime thread: the message is read there, not on the windows' thread.
boost::asio::awaitable<void> run_page_call(platform::AppHandle app, state::SharedState state, SharedMemory memory,
                                           platform::PageCall call, platform::PageReply reply) {
  support::Result<std::pair<std::string, nlohmann::json>> read = read_message(call.message);
  if (!read) {
    reply(false, read.error());
    co_return;
  }
  std::string command = std::move(read->first);
  // Only a starting value: the call's result or the catch below replaces it before any reply.
  Outcome out = support::fail(not_found_text(command));
  try {
    Caller caller{std::move(call.label), std::move(call.url)};
    out = co_await handle_call(std::move(app), std::move(state), std::move(memory), std::move(caller),
                               std::move(command), std::move(read->second));
  } catch (const std::exception& e) {
    // Cancellation must keep unwinding the task; it is not turned into an error text, and the page
    // gets no reply.
    if (runtime::is_cancellation(e)) throw;
    out = support::fail(std::string(e.what()));
  }
  // Invalid UTF-8 in a result is replaced because dump would otherwise throw, and this line is
  // outside the try block.
  if (out)
    reply(true, out->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  else
    reply(false, out.error());
}

}  // namespace

void register_platform_command(Memory& memory, std::string name, PlatformCommand body) {
  Memory::PlatformCommands& r = memory.platform_commands;
  std::lock_guard lk(r.mutex);
  r.bodies.insert_or_assign(std::move(name), std::move(body));
}

// Answers a copy, so the body runs after the lock is released and a later registration cannot
// replace it mid-call.
std::optional<PlatformCommand> find_platform_command(Memory& memory, std::string_view name) {
  Memory::PlatformCommands& r = memory.platform_commands;
  std::lock_guard lk(r.mutex);
  auto it = r.bodies.find(name);
  if (it == r.bodies.end()) return std::nullopt;
  return it->second;
}

std::string not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::string not_found_text(std::string_view command) { return "Command " + std::string(command) + " not found"; }

bool own_origin(std::string_view url, std::uint16_t bound_port, bool host_names) {
  const std::optional<acl::Origin> origin = acl::parse_origin(url);
  if (!origin) return false;
  if (origin->scheme == config::kWebviewScheme) return origin->host == config::kWebviewLoopbackHost;
  if (origin->scheme != "http" && origin->scheme != "https") return false;
  const std::uint16_t port = origin->port.value_or(origin->scheme == "https" ? 443 : 80);
  if (port == bound_port && (host_names || origin->host == "127.0.0.1")) return true;
  const std::optional<std::string> dev_url = launch::dev_page_origin();
  if (!dev_url) return false;
  const std::optional<acl::Origin> dev = acl::parse_origin(*dev_url);
  return dev && dev->scheme == origin->scheme && dev->host == origin->host && dev->port == origin->port;
}

bool host_names_ours(const state::AppState& state) {
  // Every state other than Foreign counts as ours.
  return state.ipv6_loopback.load(std::memory_order_acquire) != state::Ipv6Loopback::Foreign;
}

bool allow_navigation(std::string_view url, std::uint16_t bound_port, bool host_names) {
  const std::optional<acl::Origin> origin = acl::parse_origin(url);
  if (!origin) return false;
  if (origin->scheme != config::kWebviewScheme) {
    bool admitted = false;
    // Only scheme and host are matched here; the port is left to own_origin. The application's own
    // scheme skips this list and has its host checked there.
    for (const acl::OriginPattern& p : acl::capability().remote)
      admitted = admitted || (p.scheme == origin->scheme && p.host == origin->host);
    if (!admitted) return false;
  }
  return own_origin(url, bound_port, host_names);
}

boost::asio::awaitable<Outcome> handle_call(platform::AppHandle app, state::SharedState state, SharedMemory memory,
                                            Caller caller, std::string command, nlohmann::json args) {
  // Both checks come before any lookup, so a refused caller gets the same text whether or not the
  // command exists.
  if (!acl::allowed(command, caller.label, caller.url) ||
      !own_origin(caller.url, static_cast<std::uint16_t>(state->bound_port.load()), host_names_ours(*state)))
    co_return support::fail(not_allowed_text(command));
  Context context{std::move(app), std::move(state), std::move(caller), std::move(memory)};
  // This branch moves the context away but always returns, so the platform branch below still has
  // it whole.
  if (!command.starts_with("plugin:")) {
    std::optional<Outcome> own = co_await commands::dispatch(std::move(context), command, std::move(args));
    if (own) co_return std::move(*own);
    co_return support::fail(not_found_text(command));
  }
  // A built-in body wins over a registered one of the same name.
  std::optional<PlatformCommand> body = commands::builtin_platform_command(command);
  if (!body) body = find_platform_command(*context.memory, command);
  if (!body) co_return support::fail(not_found_text(command));
  // The function object stays in this coroutine's frame until its awaitable has finished.
  boost::asio::awaitable<Outcome> run = (*body)(std::move(context), std::move(args));
  Outcome out = co_await std::move(run);
  co_return out;
}

void serve_page_call(const platform::AppHandle& app, const state::SharedState& state, const SharedMemory& memory,
                     const boost::asio::any_io_executor& executor, platform::PageCall call, platform::PageReply reply) {
  // The coroutine takes its parameters by value, so its frame keeps the app, state and memory
  // handles after this function returns.
  runtime::spawn(executor, run_page_call(app, state, memory, std::move(call), std::move(reply)));
}

}  // namespace lumivane::shell::bridge
