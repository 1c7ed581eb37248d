#pragma once
// The dashboard's twenty commands and the platform commands the pages use (application
// version, event listeners, the calling window's size and state, dragging, restart). Calls reach
// them only after the permission check (shell/page_bridge.hpp); no body looks at the caller
// again, and none logs its arguments.
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "shell/page_bridge.hpp"

namespace lumivane::shell::commands {

// Runs the application command `name` (matched exactly) with its argument object; none when
// `name` is not one of the twenty. Arguments are read by key in the command's order; a missing
// or ill-typed one fails with "invalid args `{}` for command `{}`: {}" before the body runs.
boost::asio::awaitable<std::optional<bridge::Outcome>> dispatch(bridge::Context context, std::string name,
                                                                nlohmann::json args);

// The body of a platform command built into the shell ("plugin:window|inner_size"), if any.
std::optional<bridge::PlatformCommand> builtin_platform_command(std::string_view name);

// The local API's base URL on the loopback address and the dashboard's URL under the public host
// name: "https" with TLS on, the port left out when it is the scheme's default.
std::string api_base(const config::Settings& settings, std::uint16_t port);
std::string dashboard_url(const config::Settings& settings, std::uint16_t port);

}  // namespace lumivane::shell::commands
