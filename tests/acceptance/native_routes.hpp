#pragma once
// The native chat APIs of the fake upstream, so the same process stands in for the built-in
// Ollama (/api/chat, NDJSON) and LM Studio (/api/v1/chat, server-sent events) as well:
//   model "m"    answers "Hello world" in three pieces, then the provider's final line/event
//   model "boom" (Ollama) answers one error line {"error":"boom"}
// GET /api/ps lists nothing and POST /api/generate succeeds, so the Ollama context check
// warm-loads and goes on.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness/fake_peer.hpp"

namespace fake_native {

using lumivane::testing::FakePeer;
using lumivane::testing::RecordedRequest;
using lumivane::testing::Reply;
using nlohmann::json;

inline const std::vector<std::string> kNativePieces = {"Hel", "lo", " world"};

inline std::string model_of(const RecordedRequest& r) {
  const json body = json::parse(r.body, nullptr, false);
  return body.is_object() ? body.value("model", "") : "";
}

inline Reply streamed(std::string content_type, std::vector<std::string> chunks) {
  Reply reply;
  reply.status = 200;
  reply.headers = {{"Content-Type", std::move(content_type)}};
  reply.chunks = std::move(chunks);
  reply.chunk_gap = std::chrono::milliseconds(5);
  return reply;
}

inline Reply ollama_chat(const RecordedRequest& r) {
  const std::string model = model_of(r);
  std::vector<std::string> lines;
  if (model == "boom") {
    lines.push_back("{\"error\":\"boom\"}\n");
  } else {
    for (const auto& piece : kNativePieces) {
      lines.push_back(
          json{{"model", model}, {"message", {{"role", "assistant"}, {"content", piece}}}, {"done", false}}.dump() +
          "\n");
    }
    lines.push_back(json{{"model", model},
                         {"message", {{"role", "assistant"}, {"content", ""}}},
                         {"done", true},
                         {"done_reason", "stop"},
                         {"prompt_eval_count", 4},
                         {"eval_count", 3},
                         {"eval_duration", 30000000}}
                        .dump() +
                    "\n");
  }
  return streamed("application/x-ndjson", std::move(lines));
}

inline std::string event(const std::string& name, const json& payload) {
  return "event: " + name + "\ndata: " + payload.dump() + "\n\n";
}

inline Reply lms_chat(const RecordedRequest&) {
  std::vector<std::string> events;
  events.push_back(event("prompt_processing.progress", {{"type", "prompt_processing.progress"}, {"progress", 1}}));
  for (const auto& piece : kNativePieces) {
    events.push_back(event("message.delta", {{"type", "message.delta"}, {"content", piece}}));
  }
  events.push_back(event(
      "chat.end", {{"type", "chat.end"},
                   {"result",
                    {{"response_id", "resp-lms-1"},
                     {"stats", {{"input_tokens", 4}, {"total_output_tokens", 3}, {"tokens_per_second", 50.0}}}}}}));
  return streamed("text/event-stream", std::move(events));
}

inline void add_native_routes(FakePeer& peer) {
  peer.on("GET", "/api/ps").json(200, R"({"models":[]})");
  peer.on("POST", "/api/generate").json(200, R"({"done":true})");
  peer.on("POST", "/api/chat").handle(ollama_chat);
  peer.on("POST", "/api/v1/chat").handle(lms_chat);
}

}  // namespace fake_native
