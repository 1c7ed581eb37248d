/*
 * Turns the dashboard's usage requests into calls on the shared telemetry object. `router` binds
 * one context, holding state and telemetry, to both handlers. The screen handler parses its JSON
 * body and hands the values to `report_view`; the activity handler only records the instant.
 */
#include "shell/telemetry_routes.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "web/extract.hpp"

namespace lumivane::shell::telemetry_routes {

const json::Record& ScreenReport::json_record() {
  static const json::Record r =
      json::record<ScreenReport>("ScreenReport", {
                                                     json::field<&ScreenReport::path>("path"),
                                                     json::field<&ScreenReport::width>("width"),
                                                     json::field<&ScreenReport::height>("height"),
                                                 });
  return r;
}

namespace {

struct Context {
  state::SharedState state;
  telemetry::SharedTelemetry telemetry;
};

boost::asio::awaitable<web::Response> screen(Context ctx, web::Request req) {
  web::Extracted<ScreenReport> report = co_await web::json_body<ScreenReport>(req);
  // A body that cannot be extracted is answered with the extractor's own rejection, and nothing is
  // recorded.
  if (!report) co_return std::move(report.rejection);
  co_await telemetry::report_view(std::move(ctx.state), std::move(ctx.telemetry), std::move(report->path),
                                  report->width, report->height);
  co_return web::Response::empty(204);
}

// The body is not read: whatever came with the report does not matter.
boost::asio::awaitable<web::Response> activity(Context ctx, web::Request) {
  ctx.telemetry->touch();
  co_return web::Response::empty(204);
}

}  // namespace

web::Router router(state::SharedState state, telemetry::SharedTelemetry telemetry) {
  Context ctx{std::move(state), std::move(telemetry)};
  web::Router r;
  // This bind copies the context and the next one moves it, so a further route must be added
  // before the move.
  r.post("/api/telemetry/screen", web::bind(ctx, screen));
  r.post("/api/telemetry/activity", web::bind(std::move(ctx), activity));
  return r;
}

}  // namespace lumivane::shell::telemetry_routes
