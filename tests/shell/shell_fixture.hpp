#pragma once
// What the shell's tests share: a temporary settings directory (XDG_CONFIG_HOME), a started
// runtime, a headless platform, a shell memory of its own, and a fake Ollama whose models stay
// loaded until an unload reaches them.
#include <gtest/gtest.h>

#include "harness/temp_env.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/settings.hpp"
#include "config/settings_file.hpp"
#include "harness/fake_peer.hpp"
#include "harness/on_runtime.hpp"
#include "platform/headless.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "shell/boot.hpp"
#include "shell/launch.hpp"
#include "shell/memory.hpp"
#include "shell/splash.hpp"
#include "state/app_state.hpp"

namespace lumivane::shell_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using lumivane::testing::ScopedEnv;
using lumivane::testing::TempDir;

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Polls `done` until it holds or `timeout` passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// A shell around `app` and `state` with its tasks on `executor`, as `shell::run` builds it but
// for the server's parts.
inline std::shared_ptr<shell::Shell> new_shell(platform::AppHandle app, state::SharedState state,
                                               boost::asio::any_io_executor executor) {
  auto shell = std::make_shared<shell::Shell>();
  shell->app = std::move(app);
  shell->state = std::move(state);
  shell->telemetry = std::make_shared<shell::telemetry::Telemetry>("00000000-0000-4000-8000-000000000000");
  shell->executor = std::move(executor);
  return shell;
}

// A fake Ollama with `models` installed and loaded; an unload (generate with keep_alive 0)
// takes the model off /api/ps.
class FakeOllama {
 public:
  explicit FakeOllama(std::vector<std::string> models) : loaded_(models.begin(), models.end()) {
    std::string tags = R"({"models":[)";
    for (std::size_t i = 0; i < models.size(); ++i) {
      if (i) tags += ",";
      tags += R"({"name":")" + models[i] + R"("})";
    }
    tags += "]}";
    peer.on("GET", "/api/version").json(200, R"({"version":"0.6.0"})");
    peer.on("GET", "/api/tags").json(200, tags);
    peer.on("GET", "/api/ps").handle([this](const testing::RecordedRequest&) { return ps(); });
    peer.on("POST", "/api/generate").handle([this](const testing::RecordedRequest& r) { return generate(r); });
  }

  // The models that unloads reached, in order.
  std::vector<std::string> unloads() const {
    std::lock_guard lk(mutex_);
    return unloads_;
  }
  std::string url() const { return peer.url(); }
  // Takes `model` off /api/ps as if something else had unloaded it.
  void drop(const std::string& model) {
    std::lock_guard lk(mutex_);
    loaded_.erase(model);
  }

  testing::FakePeer peer;

 private:
  testing::Reply ps() {
    std::lock_guard lk(mutex_);
    std::string body = R"({"models":[)";
    bool first = true;
    for (const std::string& m : loaded_) {
      if (!first) body += ",";
      first = false;
      body += R"({"name":")" + m + R"(","model":")" + m + R"(","size":1000,"size_vram":1000})";
    }
    return testing::Reply::json(200, body + "]}");
  }

  testing::Reply generate(const testing::RecordedRequest& r) {
    nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
    if (body.is_object() && body.value("keep_alive", -1) == 0) {
      std::lock_guard lk(mutex_);
      const std::string model = body.value("model", "");
      unloads_.push_back(model);
      loaded_.erase(model);
    }
    return testing::Reply::json(200, R"({"done":true})");
  }

  mutable std::mutex mutex_;
  std::set<std::string> loaded_;
  std::vector<std::string> unloads_;
};

// A runtime, a settings directory of its own, a headless platform and a fresh shell memory for
// each test.
class ShellTest : public ::testing::Test {
 protected:
  ShellTest() : xdg_("XDG_CONFIG_HOME", tmp.path().string()), port_env_("LUMIVANE_SERVER_PORT", std::nullopt) {}

  void SetUp() override { rt.start(); }

  void TearDown() override {
    if (state) {
      lumivane::testing::on_runtime(rt, [&] {
        state::abort_task(state->tasks.poller_task);
        state::abort_task(state->tasks.server_task);
      });
    }
    rt.stop();
  }

  // The shared state and the shell around `app` (the test's headless platform).
  void make_state(const config::Settings& s) { state = state::AppState::create(s); }

  // A shell around `app`, `state` and `memory`.
  std::shared_ptr<shell::Shell> make_shell() {
    std::shared_ptr<shell::Shell> made = new_shell(app, state, rt.executor());
    made->memory = memory;
    return made;
  }

  fs::path settings_file() const { return tmp.path() / "lumivane" / "settings.json"; }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return rt.block_on(std::move(task));
  }
  // Runs `f` on the runtime thread, where the shared state lives, and waits for it.
  template <class F>
  auto on_rt(F f) {
    return lumivane::testing::on_runtime(rt, std::move(f));
  }
  config::Settings live() {
    return on_rt([&] { return state->settings.live(); });
  }
  state::TaskRegistry tasks() {
    return on_rt([&] { return state->tasks; });
  }

  TempDir tmp;
  runtime::Runtime rt;
  std::shared_ptr<platform::HeadlessApp> app = std::make_shared<platform::HeadlessApp>();
  state::SharedState state;
  shell::SharedMemory memory = std::make_shared<shell::Memory>();

 private:
  ScopedEnv xdg_;
  ScopedEnv port_env_;
};

}  // namespace lumivane::shell_testing
