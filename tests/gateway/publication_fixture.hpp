#pragma once
// A running runtime with a fresh shared state, for tests of what a stream reader publishes on
// the status channel.
#include <gtest/gtest.h>

#include <vector>

#include <nlohmann/json.hpp>

#include "config/settings.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"

namespace lumivane::api::testing {

class PublicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_.start();
    state_ = state::AppState::create(config::Settings::defaults());
  }
  void TearDown() override { rt_.stop(); }

  // Every text queued on `rx`, parsed.
  static std::vector<nlohmann::json> received(runtime::BroadcastReceiver& rx) {
    std::vector<nlohmann::json> out;
    for (auto r = rx.try_recv(); r.is_message(); r = rx.try_recv()) out.push_back(nlohmann::json::parse(*r.text));
    return out;
  }

  runtime::Runtime rt_;
  state::SharedState state_;
};

}  // namespace lumivane::api::testing
