// The delete and capabilities routes of the model API over a fake Ollama.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "api/models_routes.hpp"
#include "config/settings.hpp"
#include "harness/fake_peer.hpp"
#include "harness/on_runtime.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"

namespace lumivane::api::models_routes {
namespace {

using lumivane::testing::FakePeer;
using ::testing::StartsWith;

// Each test scripts the fake peer, creates `state` from `settings`, and then sends requests
// straight into the router's handler on the runtime. `state` is null until the test creates it, so
// `call`, `stored` and `view_text` work only after that step. Both readers go through
// `on_runtime`, so the status is read on the runtime and not from the test thread.
class ModelRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    rt.start();
    // The trailing slash covers a base URL that ends in one, while the scripted paths bring their
    // own leading slash.
    settings.ollama_url = ollama.url() + "/";
    settings.lmstudio_enabled = false;
  }
  void TearDown() override { rt.stop(); }

  web::Response call(std::string method, std::string target, std::string body = {}) {
    web::Headers headers;
    if (!body.empty()) headers.set("Content-Type", "application/json");
    web::Request req = web::Request::make(std::move(method), std::move(target), std::move(headers), std::move(body));
    return rt.block_on(router(state).into_handler()(std::move(req)));
  }

  state::StatusSnapshot stored() {
    return lumivane::testing::on_runtime(rt, [&] { return state->status.provider_snapshot(); });
  }
  std::shared_ptr<const std::string> view_text() {
    return lumivane::testing::on_runtime(rt, [&] { return state->status.view_text(); });
  }

  FakePeer ollama;
  runtime::Runtime rt;
  config::Settings settings;
  state::SharedState state;
};

TEST_F(ModelRoutes, DeleteStoresAndBroadcastsTheStatusOnlyOnSuccess) {
  ollama.on("GET", "/api/tags").json(200, R"({"models":[{"name":"a"}]})");
  ollama.on("DELETE", "/api/delete").json(404, R"({"error":"model 'a' not found"})");
  state = state::AppState::create(settings);
  // The subscription has to exist before the first delete, or the check that a failed delete
  // broadcasts nothing would prove nothing.
  auto live = state->status.subscribe();
  const state::StatusSnapshot initial = stored();

  web::Response reply = call("POST", "/api/models/delete", R"({"provider":"ollama","model":"a"})");
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.body, R"(Ollama delete failed: 404 Not Found {"error":"model 'a' not found"})");
  EXPECT_EQ(reply.headers.get("Content-Type"), "text/plain; charset=utf-8");
  // By the final count, the failed delete asked `/api/tags` once as well, but what it learned is
  // neither stored nor sent.
  EXPECT_EQ(stored(), initial);
  EXPECT_FALSE(live.try_recv().is_message());

  ollama.on("DELETE", "/api/delete").json(200, "");
  reply = call("POST", "/api/models/delete", R"({"provider":"ollama","model":"a"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"ok":true,"provider":"ollama"})");
  EXPECT_EQ(reply.headers.get("Content-Type"), "application/json");
  const auto now = stored();
  ASSERT_EQ(now.models.size(), 1u);
  EXPECT_EQ(now.models[0].id, "ollama:a");
  EXPECT_TRUE(now.ollama.connected);
  auto message = live.try_recv();
  ASSERT_TRUE(message.is_message());
  EXPECT_EQ(*message.text, state::snapshot_to_json(now));  // with the refresh's own time
  // This compares shared pointers, not characters: subscribers and the stored view hold the same
  // string object.
  EXPECT_EQ(message.text, view_text());
  EXPECT_EQ(ollama.count("GET", "/api/tags"), 3u);  // one refresh per delete, one more after the success
}

TEST_F(ModelRoutes, CapabilitiesAnswerJsonOrPlainText) {
  ollama.on("POST", "/api/show").json(200, R"({"parameters":"num_ctx 64"})");
  state = state::AppState::create(settings);

  web::Response ok = call("GET", "/api/models/capabilities?provider=ollama&model=m");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.headers.get("Content-Type"), "application/json");
  // `num_ctx 64` from the scripted parameters text comes back as the number 64.0, while the 300
  // seconds do not come from the peer's answer. Matching only the prefix leaves the metadata open.
  EXPECT_THAT(ok.body,
              StartsWith(R"({"features":[],"options":{"keep_alive_seconds":300,"num_ctx":64.0},"metadata":{)"));

  web::Response refused = call("GET", "/api/models/capabilities?provider=nope&model=m");
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.body, "Unknown provider: nope");
}

}  // namespace
}  // namespace lumivane::api::models_routes
