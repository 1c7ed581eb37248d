#pragma once
// Commands as the main window's page calls them: through the bridge's entry, from the
// dashboard's page, with the server's port at 8787.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/page_bridge.hpp"
#include "shell_fixture.hpp"

namespace lumivane::shell_testing {

class MainPageTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    config::Settings s;
    s.server_port = 8787;
    make_state(s);
  }

  std::string page(std::uint16_t port = 8787) { return "http://127.0.0.1:" + std::to_string(port) + "/?v=0.1.61"; }

  // `command` from window `label` showing `url` (the dashboard's page when none is given).
  shell::bridge::Outcome call(std::string command, nlohmann::json args = nlohmann::json::object(),
                              std::string label = "main", std::optional<std::string> url = std::nullopt) {
    shell::bridge::Caller caller{std::move(label), url.value_or(page())};
    return run(shell::bridge::handle_call(app, state, memory, std::move(caller), std::move(command), std::move(args)));
  }
};

}  // namespace lumivane::shell_testing
