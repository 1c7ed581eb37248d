#pragma once
// The scan of a streamed event lives with the JSON reader (json/event_scan.hpp), where the
// provider translators reach it too; the gateway keeps its name for it.
#include "json/event_scan.hpp"

namespace lumivane::gateway {
namespace event_scan = ::lumivane::json::event_scan;
}  // namespace lumivane::gateway
