// A local server whose status lists 500 models, for measuring GET /api/status against
// GET /api/health with an HTTP load generator in the same run (make bench-status runs the
// whole comparison, see bench/README.md):
//
//   ./build/status_serve 8799 &
//   wrk -t2 -c32 -d10s -H 'Host: 127.0.0.1' http://127.0.0.1:8799/api/health
//   wrk -t2 -c32 -d10s -H 'Host: 127.0.0.1' http://127.0.0.1:8799/api/status
//
// Loopback requests with a local Host pass the access gate without a token. No provider is
// asked (both are switched off and no poller runs), so the status stays as built here. Runs
// until it is stopped.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/server.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "support/log.hpp"

namespace {

using namespace lumivane;

state::StatusSnapshot five_hundred_models() {
  state::StatusSnapshot s = state::StatusSnapshot::defaults();
  s.ollama.connected = true;
  s.ollama.enabled = true;
  s.ollama.version = "0.6.2";
  for (int i = 0; i < 500; ++i) {
    state::ModelRecord r;
    r.provider = "ollama";
    r.name = "family-" + std::to_string(i % 37) + "/model-" + std::to_string(i) + ":q4_K_M";
    r.id = r.provider + ":" + r.name;
    r.loaded = i % 50 == 0;
    r.size_bytes = 4'683'087'332ull + static_cast<std::uint64_t>(i) * 1'000'003ull;
    r.vram_bytes = r.loaded ? r.size_bytes : 0;
    r.context_length = 8192;
    if (r.loaded) r.expires_at = "2026-01-01T10:00:00.123456789+00:00";
    r.format = "gguf";
    r.quantization = "Q4_K_M";
    r.parameter_size = "8.0B";
    r.family = "llama";
    s.models.push_back(std::move(r));
  }
  s.ollama.model_count = s.models.size();
  s.ollama.loaded_count = 10;
  return s;
}

boost::asio::awaitable<void> serve(state::SharedState state, std::filesystem::path static_dir) {
  state->status.replace_provider_snapshot(five_hundred_models(), state::Stamp::Now);
  api::StartHooks hooks;
  hooks.static_dir = std::move(static_dir);
  api::StartResult started = co_await api::start(state, web::Router{}, web::Router{}, std::move(hooks));
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error.c_str());
    std::exit(1);
  }
  const std::string text = *state->status.view_text();
  std::printf("listening on 127.0.0.1:%u, status %zu bytes\n", static_cast<unsigned>(state->bound_port.load()),
              text.size());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  config::Settings settings;
  settings.ollama_enabled = false;
  settings.lmstudio_enabled = false;
  settings.server_port = argc > 1 ? static_cast<std::uint16_t>(std::atoi(argv[1])) : 8799;
  settings.api_token = "bench";
  std::signal(SIGPIPE, SIG_IGN);
  support::init_logging();

  const std::filesystem::path static_dir = std::filesystem::temp_directory_path() / "lumivane-status-serve";
  std::filesystem::create_directories(static_dir);

  // Blocked before the runtime thread starts, so only the wait below takes them.
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGINT);
  sigaddset(&quit, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);

  runtime::Runtime rt;
  rt.start();
  auto state = state::AppState::create(settings);
  rt.block_on(serve(state, static_dir));
  int sig = 0;
  sigwait(&quit, &sig);
  rt.stop();
  return 0;
}
