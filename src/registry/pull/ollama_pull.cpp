/*
 * Sends one pull request and follows its streamed answer to the end. Each body piece goes to the
 * line reader, each finished line through the progress decoder, and the resulting change into the
 * job. The same silence limit guards the send, the error body and each wait for a piece. Success
 * is decided after the body has ended, from the decoder's flag, while an error line stops the run
 * at once.
 */
#include "registry/pull/ollama_pull.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "adapters/provider.hpp"
#include "registry/pull/body.hpp"
#include "registry/pull/jobs.hpp"
#include "registry/pull/ollama_progress.hpp"
#include "support/utf8.hpp"

namespace lumivane::registry::pull {

namespace asio = boost::asio;

std::string ollama_stalled_message(std::chrono::milliseconds silence) {
  return "Ollama pull stalled: no data for " + describe_span(silence);
}

asio::awaitable<support::Result<void>> run_ollama_pull(state::SharedState state, std::string job_id,
                                                       adapters::NativePull pull, std::string base_url,
                                                       std::optional<std::string> token, std::string name,
                                                       runtime::Clock& clock, Limits limits) {
  // The view points into `token`, which as a by-value parameter lives in the coroutine frame.
  const std::optional<std::string_view> token_view =
      token ? std::optional<std::string_view>(*token) : std::optional<std::string_view>();
  const http::Client client = adapters::make_client(adapters::ClientLimits{}, adapters::bearer_headers(token_view));
  // Holds the address of `clock`, so the clock must outlive the run. The limit is on quiet time,
  // not total time: with the default, a pull may last for hours while pieces keep coming less than
  // ten minutes apart.
  const std::optional<SilenceLimit> silence = SilenceLimit{&clock, limits.ollama_silence};
  const std::string stalled = ollama_stalled_message(limits.ollama_silence);

  JobChange downloading;
  downloading.status = "downloading";
  update_job(*state, job_id, downloading);

  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["name"] = name;
  body["stream"] = true;
  http::Request request;
  request.method = "POST";
  request.url = base_url + std::string(pull.path);
  request.headers.set("Content-Type", "application/json");
  // With `replace`, ill-formed UTF-8 in the name becomes U+FFFD; the default handler would throw
  // out of the coroutine.
  request.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);

  Sent sent = co_await send_within(client, std::move(request), silence);
  // Silence must be ruled out first, as std::get<0> below throws when the variant holds it.
  if (std::holds_alternative<Silence>(sent)) co_return support::fail(stalled);
  http::Result<http::StreamResponse>& answer = std::get<0>(sent);
  if (!answer) co_return support::fail(std::move(answer).error().text);
  http::StreamResponse& response = *answer;

  if (!response.is_success()) {
    BodyRead read = co_await read_bounded(response, kMaxErrorBodyBytes, silence);
    std::string text;
    // Silence or a read error here leaves `text` empty, so the HTTP status is still what gets
    // reported.
    if (auto* got = std::get_if<0>(&read); got && *got) text = support::utf8_lossy((*got)->bytes);
    co_return support::fail(adapters::status_failure("Ollama pull failed: ", response.status(), text));
  }

  OllamaPullProgress progress;
  PullLineReader reader;
  std::optional<std::string> failure;
  // Returning false stops the reader. The one path that does so fills `failure` first, which is
  // why the code after feed and finish can dereference it without a test. The captures are
  // references to locals of this frame, and the calls happen inside feed and finish with no
  // suspension between.
  auto on_line = [&](std::string_view line) {
    PullLineEffect effect = progress.line(line);
    switch (effect.kind) {
      case PullLineEffect::Kind::Skip:
        return true;
      case PullLineEffect::Kind::Update:
        update_job(*state, job_id, effect.change);
        return true;
      case PullLineEffect::Kind::Fail:
        failure = std::move(effect.failure);
        return false;
    }
    return true;
  };

  for (;;) {
    NextPiece next = co_await next_piece(response, silence);
    if (std::holds_alternative<Silence>(next)) co_return support::fail(stalled);
    http::Result<std::optional<std::string>>& piece = std::get<0>(next);
    if (!piece) co_return support::fail(std::move(piece).error().text);
    // An empty optional marks the end of the body, as opposed to a failed read, handled just
    // above.
    if (!*piece) break;
    if (!reader.feed(**piece, on_line)) co_return support::fail(std::move(*failure));
  }
  // The last line may lack its line feed and still sit in the reader. It must be handled before
  // the success check, since it can be the very line that reports success.
  if (!reader.finish(on_line)) co_return support::fail(std::move(*failure));

  // A body can end without a read error and without a success line, for example when the server
  // closes early; that counts as a failure.
  if (!progress.succeeded()) co_return support::fail(std::string(kOllamaEndedWithoutSuccess));
  // Written again although a success line already set "completed": a later line without "success"
  // would have put the job back to "downloading", and a success line with a total may have left a
  // percent below 100.
  JobChange completed;
  completed.status = "completed";
  completed.percent = 100.0f;
  update_job(*state, job_id, completed);
  co_return support::Result<void>();
}

}  // namespace lumivane::registry::pull
