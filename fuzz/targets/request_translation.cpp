// The request translations of the native chat paths: a client's chat body, read as the gateway
// reads it (every number keeps its text), becomes the Ollama /api/chat body (tool-call
// `arguments` strings parsed again), the LM Studio native body and the OpenAI fallback body.
// Each is one well-formed JSON object; and the client's value, written, read back and written
// again, gives the same text (a number's text is neither lost nor mangled).
#include <string>

#include <nlohmann/json.hpp>

#include "adapters/lmstudio/native_sse.hpp"
#include "adapters/ollama/adapter.hpp"
#include "fuzz_target.hpp"
#include "gateway/native_exchange.hpp"
#include "gateway/routing.hpp"
#include "json/rewritable.hpp"
#include "json/writer.hpp"
#include "web/extract.hpp"

namespace lumivane::fuzz {
namespace {

// Well-formed JSON object text. nlohmann's acceptor keeps no value, so a translation nested
// deeper than the reader's limit (a client's value placed inside the provider's body) passes.
void check_object_text(const std::string& text, std::string_view what) {
  check(text.starts_with('{') && nlohmann::json::accept(text), what);
}

}  // namespace
}  // namespace lumivane::fuzz

LUMIVANE_FUZZ_TARGET(request_translation) {
  using namespace lumivane;
  using fuzz::check;

  web::BodyResult<json::Rewritable> read = web::read_json_body<json::Rewritable>("application/json", input);
  if (!read) return;
  const nlohmann::json& body = read.value->value;

  const std::string written = json::dump(body);
  web::BodyResult<json::Rewritable> again = web::read_json_body<json::Rewritable>("application/json", written);
  check(again.value.has_value(), "a written client body that does not read back");
  check(json::dump(again.value->value) == written, "a client body that changes when written again");

  if (!body.is_object()) return;
  fuzz::check_object_text(
      json::dump(gateway::ollama_native_ndjson::ollama_chat_body(adapters::ollama::kNativeChat, body, 4096)),
      "an Ollama chat body that is not a JSON object");
  (void)adapters::lmstudio::native_sse::native_chat_weakens(body);
  fuzz::check_object_text(json::dump(adapters::lmstudio::native_sse::openai_body_to_lms_native(body)),
                          "an LM Studio native body that is not a JSON object");
  fuzz::check_object_text(gateway::routing::endpoints::streaming_chat_body(body, "m"),
                          "a fallback body that is not a JSON object");
}
