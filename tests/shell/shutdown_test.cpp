// The shutdown sequence: unloads, the shutting-down flag, the two task aborts, exit code 0.
#include "shell/shutdown.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/clock.hpp"
#include "support/log.hpp"
#include "shell_fixture.hpp"

namespace lumivane::shell_testing {
namespace {

using ::testing::ElementsAre;

boost::asio::awaitable<void> sleep_long() { co_await runtime::system_clock().sleep(std::chrono::hours(1)); }

class Shutdown : public ShellTest {
 protected:
  void start(const config::Settings& s) {
    make_state(s);
    poller = runtime::spawn(rt.executor(), sleep_long());
    server = runtime::spawn(rt.executor(), sleep_long());
    on_rt([&] {
      state->tasks.poller_task = poller;
      state->tasks.server_task = server;
    });
    app->install(shell::make_handlers(make_shell()));
  }

  void TearDown() override {
    app->install({});
    ShellTest::TearDown();
  }

  void expect_stopped_and_exited() {
    const state::TaskRegistry after = tasks();
    EXPECT_TRUE(after.shutting_down);
    EXPECT_FALSE(after.poller_task.has_value());
    EXPECT_FALSE(after.server_task.has_value());
    EXPECT_TRUE(run(poller.join()).aborted());
    EXPECT_TRUE(run(server.join()).aborted());
    app->run_pending();
    ASSERT_TRUE(app->loop_end());
    EXPECT_EQ(app->loop_end()->code, 0);
  }

  runtime::TaskHandle poller;
  runtime::TaskHandle server;
};

TEST_F(Shutdown, UnloadsEveryLoadedModelThenStopsAndExitsWithZero) {
  FakeOllama ollama({"alpha", "beta"});
  config::Settings s;
  s.ollama_url = ollama.url();
  s.lmstudio_url = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  s.exit.stop_providers = false;
  start(s);

  run(shell::shutdown_sequence(app, state));

  EXPECT_THAT(ollama.unloads(), ElementsAre("alpha", "beta"));
  expect_stopped_and_exited();
}

// The unloads share one deadline: a provider that never answers holds the exit once, not
// once per loaded model. The unload running when it passes is cancelled, the rest are not
// started, and one WARN names them.
TEST_F(Shutdown, UnloadsThatNeverEndShareOneDeadline) {
  FakeOllama ollama({"alpha", "beta", "gamma", "delta", "epsilon"});
  ollama.peer.on("POST", "/api/generate").silent();
  config::Settings s;
  s.ollama_url = ollama.url();
  s.lmstudio_enabled = false;
  start(s);
  support::LogCapture logs;

  constexpr auto kDeadline = 2s;
  const auto started = std::chrono::steady_clock::now();
  runtime::TaskHandle sequence = runtime::spawn(rt.executor(), shell::shutdown_sequence(app, state, kDeadline));
  ASSERT_TRUE(eventually([&] { return sequence.finished(); }, 30s)) << "the shutdown hangs on the unloads";
  // One deadline (2 s), not five in a row (10 s).
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2 * kDeadline + 1s);
  EXPECT_TRUE(run(sequence.join()).completed());

  // The first model was tried and its late request cancelled, not left open; no other was.
  EXPECT_TRUE(ollama.peer.wait_for_client_aborts(1, 5s));
  EXPECT_EQ(ollama.peer.count("POST", "/api/generate"), 1u);
  std::vector<support::CapturedLog> warnings;
  for (const auto& r : logs.records())
    if (r.level == support::LogLevel::Warn) warnings.push_back(r);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("models"), "ollama/alpha, ollama/beta, ollama/gamma, ollama/delta, ollama/epsilon");
  EXPECT_EQ(warnings[0].field("deadline_ms"), "2000");
  expect_stopped_and_exited();
}

TEST_F(Shutdown, WithNoProviderRunningItStillExitsWithZero) {
  config::Settings s;
  s.ollama_url = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  s.lmstudio_url = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  start(s);
  run(shell::shutdown_sequence(app, state));
  expect_stopped_and_exited();
}

TEST_F(Shutdown, ASecondSequenceFindsTheHandlesGoneAndEndsTheSameWay) {
  config::Settings s;
  s.ollama_url = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  s.lmstudio_enabled = false;
  start(s);
  run(shell::shutdown_sequence(app, state));
  run(shell::shutdown_sequence(app, state));
  EXPECT_EQ(app->calls("exit").size(), 2u);
  expect_stopped_and_exited();
}

}  // namespace
}  // namespace lumivane::shell_testing
