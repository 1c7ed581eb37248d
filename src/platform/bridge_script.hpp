#pragma once
// The page side of the bridge, injected at document start into the top frame of every window.
//
// Two scripts. The relay runs in a script world of its own (kBridgeWorld), the only world that
// sees the message handler, and only in the top frame: scripts of the page itself, and every
// subframe, have no way to post to the shell. A same-origin subframe could still reach the top
// page's entry point (or dispatch the relay's event on it), so while the page holds any frame
// the relay answers every call with kNoFramesError (the windows load no subframe document). The page script runs in the page's world and
// defines the one entry point, window[kBridgeEntryPoint] = {invoke, listen}; it hands calls to
// the relay as DOM events carrying JSON text and gets the answers back the same way.
//
//   invoke(command, args) -> Promise: resolves with the command's value, rejects with its error
//     text (a string). Function-valued arguments become channels: the shell sends them messages
//     as the event "__channel__:<id>", and the argument arrives as {"__lumivaneChannel": id}.
//   listen(event, handler) -> Promise<unlisten>: `handler(payload)` for every event of that
//     name sent to pages; calling `unlisten` stops it.
//
// Elements carrying kDragRegionAttribute move the window when pressed with the primary button
// and maximise or restore it on a double click.
#include <string>
#include <string_view>

namespace lumivane::platform {

// Fixed by the names the dashboard shares (ui/src/lib/shell-names.json; CMake passes them in).
#ifndef LUMIVANE_BRIDGE_ENTRY
#error "LUMIVANE_BRIDGE_ENTRY must come from the build"
#endif
inline constexpr std::string_view kBridgeEntryPoint = LUMIVANE_BRIDGE_ENTRY;
inline constexpr std::string_view kDragRegionAttribute = LUMIVANE_DRAG_ATTRIBUTE;

inline constexpr const char* kBridgeWorld = "lumivane-bridge";
inline constexpr const char* kBridgeHandler = "lumivane";
// What a call from a page that holds frames is rejected with.
inline constexpr std::string_view kNoFramesError = "the page bridge answers pages without frames only";
// The page event that carries events to pages, detail {event, payload}.
inline constexpr std::string_view kPageEvent = "lumivane:event";

std::string bridge_page_script();
std::string bridge_relay_script();

}  // namespace lumivane::platform
