// The platform tests' entry: the tests, or one of the child roles that session_test.cpp starts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/platform.hpp"
#include "session_children.hpp"

namespace lumivane::platform::testing {

namespace {

using namespace std::chrono_literals;

// Flushes after each line because the test sends stdout to a file and polls it; without the flush
// a line could sit in the buffer until exit. The explicit length is needed since a string_view
// need not end in a null.
void say(std::string_view line) {
  std::printf("%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stdout);
}

// Asks for a windowed app. make_app may turn the choice headless and give a reason; that yields
// null, and both roles then exit with 2.
AppHandle make_windowed(AppOptions options) {
  Choice choice{false, "a test display"};
  AppHandle app = make_app(choice, std::move(options));
  if (choice.headless) {
    std::printf("no GTK platform: %s\n", choice.reason.c_str());
    return nullptr;
  }
  return app;
}

}  // namespace

int run_instance_child(int argc, char** argv) {
  if (argc < 3) return 2;
  AppOptions options;
  options.embedded_scheme = "lumivane";
  options.application_id = argv[2];
  // Only the exact word "not-unique" turns uniqueness off; any other third argument leaves it on.
  options.unique = !(argc > 3 && std::string_view(argv[3]) == "not-unique");
  AppHandle app = make_windowed(options);
  if (!app) return 2;
  App* raw = app.get();
  Handlers h;
  h.setup = [] {
    say(kInstanceReady);
    return support::Result<void>{};
  };
  h.second_instance = [raw] {
    say(kInstanceSecondStart);
    raw->request_exit(0);
  };
  // Not unique: nothing will end it but the test's kill, after 60 s at the latest.
  std::thread([raw] {
    std::this_thread::sleep_for(60s);
    // Code 3 keeps a timeout apart from 0 (a second start arrived), 2 (bad arguments or no
    // display) and kExitHandedOver.
    raw->request_exit(3);
  }).detach();
  const LoopEnd end = app->run(h);
  if (end.handed_over) {
    say("handed over");
    return kExitHandedOver;
  }
  return end.code;
}

int run_opener_child(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string received = argv[2];
  AppOptions options;
  options.embedded_scheme = "lumivane";
  options.unique = false;
  AppHandle app = make_windowed(options);
  if (!app) return 2;
  // run() blocks this thread, so the addresses are opened from a second one that holds its own
  // copies of the handle and the path.
  std::thread driver([app, received] {
    bool refused = !app->open_url("file:///etc/passwd");
    // One at a time, so the handler writes them in this order.
    const char* urls[] = {"http://localhost:8787", "https://example.com/a?b=c", "mailto:someone@example.com",
                          "tel:+15551234567"};
    int expected = 0;
    bool ok = refused;
    for (const char* url : urls) {
      ok = ok && app->open_url(url);
      ++expected;
      const auto deadline = std::chrono::steady_clock::now() + 120s;  // only catches a hang
      int lines = 0;
      while (std::chrono::steady_clock::now() < deadline) {
        // Each pass reads the whole file again and counts from zero; a file that does not exist
        // yet counts as no lines. After the second address, for example, it waits for two.
        std::ifstream in(received);
        std::string line;
        lines = 0;
        while (std::getline(in, line)) ++lines;
        if (lines >= expected) break;
        std::this_thread::sleep_for(20ms);
      }
      ok = ok && lines >= expected;
    }
    if (!refused) say("a file address was not refused");
    app->request_exit(ok ? 0 : 1);
  });
  const LoopEnd end = app->run(Handlers{});
  // The driver asks for the exit as its last step, so the join is short once run() has returned.
  driver.join();
  return end.code;
}

}  // namespace lumivane::platform::testing

int main(int argc, char** argv) {
  using namespace lumivane::platform::testing;
  // The roles are checked before GoogleTest starts, so a child never runs the tests itself.
  if (argc >= 2 && std::string_view(argv[1]) == kInstanceRole) return run_instance_child(argc, argv);
  if (argc >= 2 && std::string_view(argv[1]) == kOpenerRole) return run_opener_child(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
