/*
 * Pins the exact JSON text written for a status snapshot, a provider scan and a pull job, and the
 * text of UTC time stamps. The values are built by hand and compared as raw text, not parsed, so
 * key order, nulls and the form of each number are part of what is checked. The tests need no
 * runtime and share no state.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "state/status.hpp"
#include "support/time.hpp"

namespace lumivane::state {
namespace {

TEST(StatusModel, DefaultSnapshotKeysInOrder) {
  StatusSnapshot s = StatusSnapshot::defaults();
  // A fixed time replaces the one defaults() filled in; otherwise the text could not be compared
  // whole.
  s.updated_at = "2025-01-01T10:00:00+00:00";
  const std::string provider =
      R"({"connected":false,"error":null,"model_count":0,"loaded_count":0,"version":null,"enabled":false,"backend":null})";
  EXPECT_EQ(snapshot_to_json(s), R"({"ollama":)" + provider + R"(,"lmstudio":)" + provider +
                                     R"(,"models":[],"activity":{"any_processing":false,"any_loading":false,)"
                                     R"("total_queue":0,"total_prompt_tokens":0,"total_completion_tokens":0},)"
                                     R"("updated_at":"2025-01-01T10:00:00+00:00","custom":{}})");
  EXPECT_FALSE(StatusSnapshot::defaults().updated_at.empty());
}

TEST(StatusModel, ModelRecordWritesAllKeysAndCustomSorted) {
  StatusSnapshot s;
  ModelRecord m;
  m.id = "ollama:llama3:latest";
  m.name = "llama3:latest";
  m.provider = "ollama";
  // JSON has no NaN, so the writer has to put null here.
  m.tokens_per_sec = NAN;
  // 0.7f widened to a double is 0.69999998..., so the expected 0.7 holds only if the value is
  // written at float precision.
  m.load_percent = 0.7f;
  m.active_requests.push_back({"1", "generating", 12.5f, 3, 42.0f});
  s.models.push_back(m);
  ModelRecord configured = m;
  // Given as z then a, expected as a then z: keys inside load_config come out sorted, while the
  // record's own keys keep a fixed order.
  configured.load_config = nlohmann::json::parse(R"({"z":1,"a":[0.5,"x"]})");
  s.models.push_back(configured);
  s.custom["b"] = ProviderStatus{};
  s.custom["a"] = ProviderStatus{true, std::nullopt, 2, 1, "0.5", true, "openai"};
  std::string text = snapshot_to_json(s);
  EXPECT_NE(text.find(R"({"id":"ollama:llama3:latest","name":"llama3:latest","provider":"ollama","loaded":false,)"
                      R"("loading":false,"load_percent":0.7,"size_bytes":0,"vram_bytes":0,"context_length":null,)"
                      R"("expires_at":null,"instance_id":null,"processing":false,"queue_count":0,"prompt_tokens":0,)"
                      R"("completion_tokens":0,"tokens_per_sec":null,"phase":"","load_config":null,"format":null,)"
                      R"("quantization":null,"parameter_size":null,"family":null,"active_requests":[{"id":"1",)"
                      R"("phase":"generating","progress_percent":12.5,"completion_tokens":3,"tokens_per_sec":42.0}]})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("load_config":{"a":[0.5,"x"],"z":1})"), std::string::npos);
  EXPECT_NE(text.find(R"("custom":{"a":{"connected":true,"error":null,"model_count":2,"loaded_count":1,)"
                      R"("version":"0.5","enabled":true,"backend":"openai"},"b":{)"),
            std::string::npos);
}

TEST(StatusModel, ScanAndPullJobKeyOrder) {
  EXPECT_EQ(json::to_json(ProviderScan{2, 1, {"LM Studio"}, false}),
            R"({"total":2,"done":1,"pending":["LM Studio"],"finished":false})");
  // The whole percent 50.0f keeps its ".0" in the text, while the byte counts are written as plain
  // integers.
  PullJob job{"j1", "ollama", "m", "downloading", 10, 5, 50.0f, "pulling", std::nullopt, "t"};
  EXPECT_EQ(json::to_json(job),
            R"({"job_id":"j1","provider":"ollama","model":"m","status":"downloading","total_bytes":10,)"
            R"("downloaded_bytes":5,"percent":50.0,"message":"pulling","error":null,"updated_at":"t"})");
}

TEST(TimeStamps, FractionOnlyWhenNonZero) {
  using namespace std::chrono;
  const sys_seconds base = sys_days{year{2025} / 1 / 1} + hours{10};
  EXPECT_EQ(support::rfc3339_utc(base), "2025-01-01T10:00:00+00:00");
  EXPECT_EQ(support::rfc3339_utc(base + milliseconds{500}), "2025-01-01T10:00:00.500+00:00");
  // 1500 ns is not a whole number of microseconds, so nine digits are written, closing zeros
  // included; the 500 ms above take three.
  EXPECT_EQ(support::rfc3339_utc(base + nanoseconds{1500}), "2025-01-01T10:00:00.000001500+00:00");
}

}  // namespace
}  // namespace lumivane::state
