// A fake OpenAI-compatible server for the acceptance tests: the test harness's scripted peer,
// run as a process of its own. It prints "PORT <n>" once it listens and serves until its
// standard input closes.
//
// Models: "m" (chats answer "Hello world" in three pieces), "slow" (a chat sends one piece and
// then nothing more), "emb" (embeddings). GET /__requests gives every request received so far
// (method, path, parsed JSON body) so a test can check what reached the provider.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness/fake_peer.hpp"
#include "native_routes.hpp"

namespace {

using lumivane::testing::FakePeer;
using lumivane::testing::RecordedRequest;
using lumivane::testing::Reply;
using nlohmann::json;

// Serves a small OpenAI-style API with fixed answers, so a test can predict each reply from the
// request alone. main registers the handlers on one FakePeer, announces the port and then blocks
// on standard input. The POST handlers parse the recorded body leniently and build either one JSON
// document or, for a streamed chat, a list of server-sent event chunks. The handlers keep no state
// of their own; what has been received is read back from the peer's request log.
const std::vector<std::string> kPieces = {"Hel", "lo", " world"};

// Parses without exceptions: a malformed or empty body gives a discarded value, for which
// is_object() is false, so handlers that test it fall back to their defaults.
json body_of(const RecordedRequest& r) { return json::parse(r.body, nullptr, false); }

std::string sse(const json& chunk) { return "data: " + chunk.dump() + "\n\n"; }

// finish_reason is taken as json rather than as a string so that callers can pass nullptr and get
// a JSON null, which marks a chunk that does not end the choice.
json chunk(const std::string& model, const json& delta, const json& finish_reason) {
  return json{{"id", "chatcmpl-fake"},
              {"object", "chat.completion.chunk"},
              {"created", 1700000000},
              {"model", model},
              {"choices", json::array({json{{"index", 0}, {"delta", delta}, {"finish_reason", finish_reason}}})}};
}

Reply chat(const RecordedRequest& r) {
  const json body = body_of(r);
  const std::string model = body.is_object() ? body.value("model", "") : "";
  const bool stream = body.is_object() && body.value("stream", false) == true;
  if (!stream) {
    json message{{"role", "assistant"}, {"content", "Hello world"}};
    json answer{{"id", "chatcmpl-fake"},
                {"object", "chat.completion"},
                {"created", 1700000000},
                {"model", model},
                {"choices", json::array({json{{"index", 0}, {"message", message}, {"finish_reason", "stop"}}})},
                {"usage", json{{"prompt_tokens", 3}, {"completion_tokens", 3}, {"total_tokens", 6}}}};
    return Reply::json(200, answer.dump());
  }
  Reply reply;
  reply.status = 200;
  reply.headers = {{"Content-Type", "text/event-stream"}};
  std::vector<std::string> chunks;
  // The opening chunk carries only the role with empty content; the text starts with the next one.
  chunks.push_back(sse(chunk(model, json{{"role", "assistant"}, {"content", ""}}, nullptr)));
  if (model == "slow") {
    chunks.push_back(sse(chunk(model, json{{"content", kPieces[0]}}, nullptr)));
    // Then nothing for a long while: the answer hangs until the client gives up.
    chunks.push_back("");
    reply.chunks = chunks;
    reply.chunk_gap = std::chrono::seconds(120);
    return reply;
  }
  for (const auto& piece : kPieces) chunks.push_back(sse(chunk(model, json{{"content", piece}}, nullptr)));
  chunks.push_back(sse(chunk(model, json::object(), "stop")));
  // stream can only be true for an object, so body is one here. It is const, and a const
  // operator[] must not be given a missing key, hence contains() first.
  const bool usage = body.contains("stream_options") && body["stream_options"].is_object() &&
                     body["stream_options"].value("include_usage", false) == true;
  // The usage chunk comes after the finish chunk and before the end marker, and its choices are
  // emptied: a client that reads choices[0] of each chunk without checking breaks on it.
  if (usage) {
    json last = chunk(model, json::object(), nullptr);
    last["choices"] = json::array();
    last["usage"] = json{{"prompt_tokens", 3}, {"completion_tokens", 3}, {"total_tokens", 6}};
    chunks.push_back(sse(last));
  }
  // The end marker is not JSON, so it bypasses sse().
  chunks.push_back("data: [DONE]\n\n");
  reply.chunks = chunks;
  return reply;
}

std::string base64(const std::string& bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Testing i + 2 rather than size() - 2 keeps the unsigned arithmetic from wrapping for inputs
  // shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts to uint8_t stop a char of 0x80 or more from sign-extending over the neighbouring
    // bytes; the bytes of -1.0f include such values.
    const std::uint32_t n =
        (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out.push_back(kAlphabet[(n >> k) & 63]);
  }
  // One or two bytes are left over. The byte "M" (0x4D) gives indexes 19 and 16, so "TQ=="; "Ma"
  // fills a third character and gives "TWE=".
  if (i < bytes.size()) {
    std::uint32_t n = std::uint8_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= std::uint8_t(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Reply embeddings(const RecordedRequest& r) {
  const json body = body_of(r);
  // All three values are exact in binary, so the JSON and the base64 form carry the same numbers
  // with no rounding.
  const std::vector<float> vector = {0.5f, -1.0f, 0.25f};
  const bool as_base64 = body.is_object() && body.value("encoding_format", "") == "base64";
  // A single string, or no input at all, counts as one; an empty array gives an empty data list.
  std::size_t inputs = 1;
  if (body.is_object() && body.contains("input") && body["input"].is_array()) inputs = body["input"].size();
  json data = json::array();
  for (std::size_t i = 0; i < inputs; ++i) {
    json item{{"object", "embedding"}, {"index", i}};
    if (as_base64) {
      // The floats are copied in the machine's own byte order: 12 bytes, so 16 base64 characters
      // without padding.
      std::string raw(vector.size() * sizeof(float), '\0');
      std::memcpy(raw.data(), vector.data(), raw.size());
      item["embedding"] = base64(raw);
    } else {
      item["embedding"] = vector;
    }
    data.push_back(item);
  }
  json answer{{"object", "list"},
              {"data", data},
              {"model", body.is_object() ? body.value("model", "") : ""},
              {"usage", json{{"prompt_tokens", 2}, {"total_tokens", 2}}}};
  return Reply::json(200, answer.dump());
}

Reply rerank(const RecordedRequest& r) {
  const json body = body_of(r);
  json results = json::array();
  std::size_t documents = 0;
  if (body.is_object() && body.contains("documents") && body["documents"].is_array())
    documents = body["documents"].size();
  // Scores fall with the index (1, 0.5, 0.333...), so the results are already in ranking order.
  for (std::size_t i = 0; i < documents; ++i)
    results.push_back(json{{"index", i}, {"relevance_score", 1.0 / static_cast<double>(i + 1)}});
  return Reply::json(200, json{{"results", results}, {"model", body.value("model", "")}}.dump());
}

}  // namespace

int main() {
  FakePeer peer;
  peer.on("GET", "/v1/models")
      .json(200, R"({"object":"list","data":[{"id":"m","object":"model"},{"id":"slow","object":"model"},)"
                 R"({"id":"emb","object":"model"}]})");
  peer.on("POST", "/v1/chat/completions").handle(chat);
  peer.on("POST", "/v1/embeddings").handle(embeddings);
  peer.on("POST", "/v1/rerank").handle(rerank);
  // These routes share the peer, so their requests show up in /__requests too.
  fake_native::add_native_routes(peer);
  peer.on("GET", "/__requests").handle([&peer](const RecordedRequest&) {
    json out = json::array();
    for (const auto& r : peer.requests()) {
      // Leaves out the inspection calls themselves, so asking twice does not change the answer.
      if (r.path == "/__requests") continue;
      const json body = body_of(r);
      // A body that is not JSON is given as a plain string; a GET without a body shows "".
      out.push_back(json{{"method", r.method}, {"path", r.path}, {"body", body.is_discarded() ? json(r.body) : body}});
    }
    return Reply::json(200, out.dump());
  });
  // std::endl flushes: on a pipe the line would otherwise stay in the buffer while main blocks
  // below. The routes are registered by now, so whoever reads the port can use them at once.
  std::cout << "PORT " << peer.port() << std::endl;
  // Serve until the test closes our standard input (or goes away).
  char buffer[256];
  // Input bytes are discarded; end of input (0) and a read error (-1) both end the loop.
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  return 0;
}
