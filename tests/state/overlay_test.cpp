/*
 * Checks how live requests and loads are laid over a status snapshot. Small builders make
 * snapshots, requests and maps, the function under test changes the snapshot in place, and the
 * expectations read the records and the totals from it. Name matching is covered first on its own,
 * since requests find their records through loosely written model names. The later cases fix which
 * request speaks for a model, how queues are counted and which earlier values survive a merge.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "state/overlay.hpp"

namespace lumivane::state {
namespace {

// Each record gets the id provider:name and otherwise default values, so what a merge adds stands
// out.
StatusSnapshot snapshot_of(std::initializer_list<std::pair<const char*, const char*>> records) {
  StatusSnapshot s;
  for (const auto& [provider, name] : records) {
    ModelRecord r;
    r.provider = provider;
    r.name = name;
    r.id = std::string(provider) + ":" + name;
    s.models.push_back(r);
  }
  return s;
}

// The map id is id-5 for seq 5, while a merged record lists the request as 5. The difference shows
// that the merge takes the id from seq and not from the map id.
InferenceActivity request(const char* provider, const char* model, std::uint32_t seq,
                          const char* phase = "processing") {
  InferenceActivity a;
  a.id = "id-" + std::to_string(seq);
  a.provider = provider;
  a.model = model;
  a.seq = seq;
  a.phase = phase;
  return a;
}

InferenceMap map_of(std::initializer_list<InferenceActivity> items) {
  InferenceMap m;
  // Keyed by id, so two requests with the same seq in one call would collapse into one.
  for (const auto& a : items) m[a.id] = a;
  return m;
}

TEST(CanonicalizeModelName, Table) {
  struct Case {
    StatusSnapshot snapshot;
    const char* provider;
    const char* model;
    const char* expected;
  } cases[] = {
      {snapshot_of({{"ollama", "llama3:latest"}}), "ollama", "llama3", "llama3:latest"},
      {snapshot_of({{"ollama", "llama3:latest"}}), "ollama", "LLAMA3:LATEST", "llama3:latest"},
      {snapshot_of({{"ollama", "qwen:7b"}, {"ollama", "qwen:14b"}}), "ollama", "qwen", "qwen:14b"},
      {snapshot_of({{"ollama", "mistral:7b"}, {"ollama", "mistral:latest"}}), "ollama", "mistral", "mistral:latest"},
      {snapshot_of({{"ollama", "llama3:latest"}}), "lmstudio", "llama3", "llama3"},
      {snapshot_of({{"ollama", "phi"}}), "ollama", "Phi4", "Phi4"},
      // A custom provider by its id; another provider's records never match.
      {snapshot_of({{"box", "Gemma:2b"}}), "box", "gemma", "Gemma:2b"},
      {snapshot_of({{"box", "gemma:2b"}}), "boxer", "GEMMA:2B", "GEMMA:2B"},
      {snapshot_of({{"ollama", "ÇAĞ:1b"}}), "ollama", "çağ", "ÇAĞ:1b"},
      // Several loose candidates without ":latest": byte order, shorter first on a prefix.
      {snapshot_of({{"ollama", "m:b"}, {"ollama", "M:a"}, {"ollama", "m"}}), "ollama", "m", "m"},
  };
  // Letter case and a missing tag are forgiven, and the record's own spelling is returned. For
  // qwen the choice is qwen:14b over qwen:7b, since the byte 1 sorts before 7, but a :latest tag
  // wins over that order. With no match the asked name comes back unchanged: Phi4 does not match
  // phi.
  for (const auto& c : cases)
    EXPECT_EQ(canonicalize_model_name(c.snapshot, c.provider, c.model), c.expected) << c.provider << " " << c.model;
}

TEST(MergeRuntimeOverlays, MatchesRequestsToRecords) {
  StatusSnapshot s = snapshot_of({{"ollama", "llama3:latest"}, {"ollama", "qwen:7b"}, {"lmstudio", "phi"}});
  merge_runtime_overlays(s, map_of({request("ollama", "llama3", 1), request("lmstudio", "PHI", 2)}), {});
  EXPECT_TRUE(s.models[0].processing);
  ASSERT_EQ(s.models[0].active_requests.size(), 1u);
  EXPECT_EQ(s.models[0].active_requests[0].id, "1");
  EXPECT_FALSE(s.models[1].processing);
  EXPECT_TRUE(s.models[2].processing);
  // The total queue is the number of requests less the one being served: 2 - 1 = 1, although the
  // two run on different models.
  EXPECT_EQ(s.activity.total_queue, 1u);
  EXPECT_TRUE(s.activity.any_processing);
}

TEST(MergeRuntimeOverlays, PrimaryRequestQueueAndTokens) {
  StatusSnapshot s = snapshot_of({{"ollama", "m"}});
  s.models[0].tokens_per_sec = 9.0f;
  s.models[0].completion_tokens = 77;
  auto gen = request("ollama", "m", 5, "generating");
  gen.completion_tokens = 40;
  gen.prompt_tokens = 12;
  auto proc = request("ollama", "m", 6, "processing");
  proc.completion_tokens = 1;
  proc.tokens_per_sec = 3.0f;
  merge_runtime_overlays(s, map_of({proc, gen}), {});
  const ModelRecord& r = s.models[0];
  // Per record, too, one request is being served and the rest wait: 2 - 1 = 1.
  EXPECT_EQ(r.queue_count, 1u);
  ASSERT_EQ(r.active_requests.size(), 2u);
  EXPECT_EQ(r.active_requests[0].id, "5");
  EXPECT_EQ(r.active_requests[1].id, "6");
  // Generating outranks processing, so request 5 is primary although 6 is later, and the record
  // takes its phase and its 40 completion tokens.
  EXPECT_EQ(r.phase, "generating");
  EXPECT_EQ(r.completion_tokens, 40u);
  EXPECT_EQ(r.prompt_tokens, 12u);
  EXPECT_EQ(r.tokens_per_sec, 9.0f);  // primary reports 0: earlier value stays
  // The total follows the record's value; the 1 token of request 6 is not added.
  EXPECT_EQ(s.activity.total_completion_tokens, 40u);

  // Equal ranks: the later request is primary; its zero tokens replace the earlier value.
  StatusSnapshot t = snapshot_of({{"ollama", "m"}});
  t.models[0].completion_tokens = 77;
  auto a = request("ollama", "m", 5, "thinking");
  a.completion_tokens = 10;
  auto b = request("ollama", "m", 6, "thinking");
  merge_runtime_overlays(t, map_of({a, b}), {});
  // Unlike the token rate, a count of 0 does overwrite: request 6 wins the tie and puts 0 in place
  // of 77.
  EXPECT_EQ(t.models[0].completion_tokens, 0u);
}

TEST(MergeRuntimeOverlays, ProgressLoadsAndTotals) {
  StatusSnapshot s = snapshot_of({{"ollama", "a"}, {"ollama", "b"}, {"ollama", "c"}});
  s.models[0].load_percent = 10.0f;
  auto r1 = request("ollama", "a", 1);
  // NaN stands for no usable progress and must not hide the 35 of the other request, which then
  // replaces the record's earlier 10.
  r1.progress_percent = NAN;
  auto r2 = request("ollama", "a", 2);
  r2.progress_percent = 35.0f;
  LoadMap loads;
  // Loads are matched by exact name, unlike requests: C does not mark the record c as loading,
  // while b finds its record.
  loads["ollama:C"] = {"ollama", "C", "t", 50.0f};
  loads["ollama:b"] = {"ollama", "b", "t", 20.0f};
  merge_runtime_overlays(s, map_of({r1, r2, request("ollama", "nowhere", 3)}), loads);
  EXPECT_EQ(s.models[0].load_percent, 35.0f);
  EXPECT_TRUE(s.models[1].loading);
  EXPECT_EQ(s.models[1].load_percent, 20.0f);
  EXPECT_FALSE(s.models[2].loading);
  EXPECT_TRUE(s.activity.any_loading);
  // Three requests less one gives 2, so the request for a model without a record counts as well.
  EXPECT_EQ(s.activity.total_queue, 2u);

  // Values of a record without activity persist; only active_requests is cleared.
  merge_runtime_overlays(s, {}, {});
  EXPECT_TRUE(s.models[0].processing);
  EXPECT_TRUE(s.models[0].active_requests.empty());
  EXPECT_TRUE(s.activity.any_processing);
  EXPECT_EQ(s.activity.total_queue, 0u);

  // No records at all: totals follow the maps.
  StatusSnapshot empty;
  merge_runtime_overlays(empty, map_of({request("ollama", "x", 1)}), loads);
  // With no record to carry the flags, the request and the loads set the totals themselves; the
  // token totals stay 0.
  EXPECT_TRUE(empty.activity.any_processing);
  EXPECT_TRUE(empty.activity.any_loading);
  EXPECT_EQ(empty.activity.total_prompt_tokens, 0u);
}

TEST(MergeRuntimeOverlays, ThreeModelsEachUnqueued) {
  StatusSnapshot s = snapshot_of({{"ollama", "a"}, {"ollama", "b"}, {"ollama", "c"}});
  merge_runtime_overlays(s, map_of({request("ollama", "a", 1), request("ollama", "b", 2), request("ollama", "c", 3)}),
                         {});
  for (const auto& r : s.models) EXPECT_EQ(r.queue_count, 0u);
  // Each model serves its one request, so no record has a queue, yet the total is 3 - 1 = 2,
  // because it is counted over the whole map.
  EXPECT_EQ(s.activity.total_queue, 2u);
}

}  // namespace
}  // namespace lumivane::state
