#pragma once
// The splash window shown while the server starts, and the boot finish that runs once per
// shell, whoever gets there first: the splash page's `finish_boot`, the closing splash
// window, or the boot task when no splash window exists.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/platform.hpp"
#include "shell/memory_fwd.hpp"
#include "state/app_state.hpp"

namespace lumivane::shell::splash {

inline constexpr double kWidth = 340;
inline constexpr double kHeight = 400;
inline constexpr double kCornerRadius = 16;

// The embedded splash page, served by the shell's own scheme.
std::string page_url();

// The dashboard's page background in each scheme (its light and dark themes).
inline constexpr std::uint32_t kPageBackgroundLight = 0xF3F4F7;
inline constexpr std::uint32_t kPageBackgroundDark = 0x080B10;

// What the splash window shows before its page paints, for the settings' theme ("light",
// "dark", anything else follows the desktop), so that no white frame comes first.
platform::PageBackground page_background(std::string_view theme);

// Shows the existing splash window, or builds it (hidden until its page has loaded, then
// shown and focused; rounded corners; the background of `theme` from its first frame). True
// when a splash window exists afterwards; a failed build logs WARN "splash window failed: {}"
// and answers false.
bool show(platform::App& app, std::string_view theme = "system");

// The splash window's page-load hook: shows and focuses the window on the first finished load
// (`shown` swapped atomically); later loads do nothing.
void splash_page_load_hook(const std::shared_ptr<std::atomic<bool>>& shown, platform::App& app, std::string_view label,
                           platform::PageLoad event);

// Asks the splash window to close, when there is one; the window-event handler then runs the
// boot finish. Failures are dropped.
void close(platform::App& app);

// The boot finish: once per shell (the memory's `boot_complete`), applies the launch settings,
// then closes the splash unless a main window has just been built and not painted yet (its
// page load closes the splash when it shows).
boost::asio::awaitable<void> finish(platform::AppHandle app, state::SharedState state, SharedMemory memory);

}  // namespace lumivane::shell::splash
