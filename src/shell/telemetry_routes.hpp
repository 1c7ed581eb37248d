#pragma once
// The dashboard's two usage reports, under /api/telemetry:
//   POST /api/telemetry/screen    {"path":"/models","width":1512,"height":982} (or the three
//                                 values as an array): a page view of that screen
//   POST /api/telemetry/activity  any body, any content type: the user just did something
// Both answer 204 without a body; the collector's fate never reaches them. They sit behind the
// server's cross-origin layer and access gate like every other /api route.
#include <cstdint>
#include <string>

#include "json/reader.hpp"
#include "shell/telemetry.hpp"
#include "state/app_state.hpp"
#include "web/router.hpp"

namespace lumivane::shell::telemetry_routes {

struct ScreenReport {
  std::string path;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  static const json::Record& json_record();
};

// The two routes, working on `state`'s live settings and on `telemetry`.
web::Router router(state::SharedState state, telemetry::SharedTelemetry telemetry);

}  // namespace lumivane::shell::telemetry_routes
