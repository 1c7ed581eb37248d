#pragma once
// A started runtime, a dashboard directory in a temporary place and a server started on it
// through api::start, torn down again after each test.
#include <gtest/gtest.h>

#include "harness/temp_env.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include "api/server.hpp"
#include "config/settings.hpp"
#include "harness/raw_http.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"

namespace lumivane::api::testing {

namespace fs = std::filesystem;
using lumivane::testing::HeaderList;
using lumivane::testing::RawConnection;
using lumivane::testing::RawResponse;

inline void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

using lumivane::testing::ScopedEnv;
using lumivane::testing::TempDir;

inline constexpr const char* kIndexHtml = "<!doctype html><title>dashboard</title>";
inline constexpr const char* kFallbackHtml = "<!doctype html><title>fallback page</title>";
inline constexpr const char* kTrayHtml = "<!doctype html><title>tray</title>";
inline constexpr const char* kToken = "0b7e4a1c-3f5e-4c2d-9a8b-1c2d3e4f5a6b";

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt.start();
    dir = tmp.path() / "ui";
    write_file(dir / "index.html", kIndexHtml);
    write_file(dir / "200.html", kFallbackHtml);
    write_file(dir / "tray-menu.html", kTrayHtml);
    write_file(dir / "_app" / "app.js", "console.log(1)");
    write_file(dir / "docs" / "index.html", "<p>docs</p>");
    write_file(tmp.path() / "secret.txt", "outside the dashboard");
    settings.server_port = 0;  // the system chooses
    settings.api_token = kToken;
  }

  void TearDown() override {
    stop_server();
    rt.stop();
  }

  // Starts the server with `settings` (LUMIVANE_SERVER_PORT unset unless a test set it).
  void start_server(api::StartHooks hooks = {}) {
    state = state::AppState::create(settings);
    if (!hooks.static_dir) hooks.static_dir = dir;
    api::StartResult r = rt.block_on(api::start(state, web::Router{}, web::Router{}, std::move(hooks)));
    ASSERT_TRUE(r) << r.error;
    task = *r.task;
    port = static_cast<std::uint16_t>(state->bound_port.load());
  }

  void stop_server() {
    if (!task) return;
    task->abort();
    runtime::TaskHandle t = *task;
    rt.block_on(t.join());
    task.reset();
  }

  // One request on a connection of its own.
  std::optional<RawResponse> request(std::string_view method, std::string_view target, HeaderList headers = {},
                                     std::string_view body = {}) {
    RawConnection c("127.0.0.1", port);
    if (!c.send(lumivane::testing::raw_request(method, target, headers, body))) return std::nullopt;
    return c.read_response(method == "HEAD");
  }
  std::optional<RawResponse> get(std::string_view target, HeaderList headers = {{"Host", "127.0.0.1"}}) {
    return request("GET", target, std::move(headers));
  }

  runtime::Runtime rt;
  TempDir tmp;
  fs::path dir;
  config::Settings settings;
  state::SharedState state;
  std::optional<runtime::TaskHandle> task;
  std::uint16_t port = 0;
};

}  // namespace lumivane::api::testing
