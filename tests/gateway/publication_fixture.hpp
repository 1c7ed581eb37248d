#pragma once
// A running runtime with a fresh shared state, for tests of what a stream reader publishes on
// the status channel.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/settings.hpp"
#include "harness/on_runtime.hpp"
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

  // Runs `f` on the runtime thread (where the status service lives) and waits for it.
  template <class F>
  auto run(F f) {
    return lumivane::testing::on_runtime(rt_, std::move(f));
  }
  // Registers a gateway request (publishing it) and returns its id.
  std::string start(std::string provider, std::string model) {
    return run([&] { return state_->status.start_inference(provider, model, "processing"); });
  }
  // A copy of the request's activity; none once it has ended.
  std::optional<state::InferenceActivity> activity(const std::string& id) {
    return run([&]() -> std::optional<state::InferenceActivity> {
      const state::InferenceActivity* a = state_->status.find_inference(id);
      return a ? std::optional<state::InferenceActivity>(*a) : std::nullopt;
    });
  }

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
