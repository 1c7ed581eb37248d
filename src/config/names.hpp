#pragma once
// The names this application goes by: its host names and the desktop shell's URL scheme.
#include <string_view>

namespace lumivane::config {

// The application's own name under .localhost (the default public host name) and under .local.
inline constexpr std::string_view kDefaultPublicHostname = "lumivane.localhost";
inline constexpr std::string_view kAppLocalHostname = "lumivane.local";
// The desktop shell's custom URL scheme and the host its pages are served under.
inline constexpr std::string_view kWebviewScheme = "lumivane";
inline constexpr std::string_view kWebviewLoopbackHost = "localhost";

}  // namespace lumivane::config
