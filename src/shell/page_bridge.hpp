#pragma once
// The shell's end of the page bridge: every call a page makes passes the permission check
// (shell/acl.hpp) and then reaches one body, an application command (shell/commands.hpp) by
// its bare name or a platform command by "plugin:<plugin>|<command>".
//
// Other modules add platform commands to the shell's memory before the event loop runs, for
// example the updater:
//
//   boost::asio::awaitable<bridge::Outcome> check_command(bridge::Context context, nlohmann::json args);
//   ...
//   bridge::register_platform_command(memory, "plugin:updater|check", &check_command);
//
// A body runs on the runtime thread and answers its JSON value (null when it has nothing to
// say) or an error text, which the page's promise rejects with. Write bodies as named
// coroutine functions taking their parameters by value (g++ 12 mishandles capturing coroutine
// lambdas); a body must not block: waits go to the blocking pool.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/platform.hpp"
#include "shell/memory_fwd.hpp"
#include "state/app_state.hpp"
#include "support/result.hpp"

namespace lumivane::shell::bridge {

// Who called: the calling window's label and the address of the page that called.
struct Caller {
  std::string label;
  std::string url;
};

// A command's answer: its JSON value (keys kept in the order written), or the error text the
// page receives.
using Value = nlohmann::ordered_json;
using Outcome = support::Result<Value>;

// What a body gets besides its arguments: the application, the shared state, the caller and
// the shell's memory.
struct Context {
  platform::AppHandle app;
  state::SharedState state;
  Caller caller;
  SharedMemory memory;
};

// A platform command's body; `args` is the call's argument object (empty when none was sent).
using PlatformCommand = std::function<boost::asio::awaitable<Outcome>(Context context, nlohmann::json args)>;

// Adds the body of the platform command `name` ("plugin:updater|check") to the shell's memory,
// replacing an earlier one of that name. Any thread. Calls still pass the permission check
// first; a granted name without a body answers "Command {} not found".
void register_platform_command(Memory& memory, std::string name, PlatformCommand body);
// The body registered for `name`, if any.
std::optional<PlatformCommand> find_platform_command(Memory& memory, std::string_view name);

// "Command {} not allowed by ACL" and "Command {} not found", the name as called.
std::string not_allowed_text(std::string_view command);
std::string not_found_text(std::string_view command);

// Whether a page at `url` is served by this process: the application's own scheme, the local
// server at `bound_port` (http or https, any of the permitted host names, or only 127.0.0.1
// without `host_names`), or the development server when the windows load the dashboard from
// it. Pages on other ports get no command.
bool own_origin(std::string_view url, std::uint16_t bound_port, bool host_names);

// Whether host names of this machine (localhost and the application's names) reach only this
// process at the bound port: false while another program may hold [::1] there.
bool host_names_ours(const state::AppState& state);

// Whether a window may show `url`: one of this process's own pages (own_origin) under a host
// name the permission set admits. Our pages need no frames and no documents of their own
// making: "about:blank" and "about:srcdoc" are refused (the platform refuses every subframe's
// document besides).
bool allow_navigation(std::string_view url, std::uint16_t bound_port, bool host_names);

// One call: the permission check for the caller (at the origins served by this process), then
// the body. Runtime thread.
boost::asio::awaitable<Outcome> handle_call(platform::AppHandle app, state::SharedState state, SharedMemory memory,
                                            Caller caller, std::string command, nlohmann::json args);

// The platform's page-call handler for the shell: parses the page's message, runs handle_call
// on `executor` and replies. Command arguments are never logged.
void serve_page_call(const platform::AppHandle& app, const state::SharedState& state, const SharedMemory& memory,
                     const boost::asio::any_io_executor& executor, platform::PageCall call, platform::PageReply reply);

}  // namespace lumivane::shell::bridge
