/*
 * Talks to an Ollama server over HTTP: it lists installed and loaded models, reads their
 * parameters and loads, unloads or deletes one. The inventory asks for tags first, and that
 * request alone decides whether the server counts as connected; failures of the later ones only
 * leave details out. Parameters of loaded models can come from a cache keyed by digest and
 * modification time, so an unchanged model need not be asked again. Model calls report failures as
 * text, and an unload returns only after a further wait for the model to go. Small wrappers build
 * a Server from an address and a token for callers that have no Server.
 */
#include "adapters/ollama/ollama.hpp"

#include <cmath>
#include <map>

#include "adapters/decimal.hpp"
#include "adapters/model_meta.hpp"
#include "adapters/ollama/residency.hpp"
#include "config/settings.hpp"
#include "http/status.hpp"
#include "json/writer.hpp"
#include "runtime/clock.hpp"
#include "runtime/when_all.hpp"
#include "support/text.hpp"

namespace lumivane::adapters::ollama {

using json::field;
using json::Presence;

// ---- clients and headers -----------------------------------------------------------------

http::Client client(std::optional<std::string_view> token, const Limits& limits) {
  return make_client(limits.inventory, bearer_headers(token));
}

// Uses the model call limits, which by default bound the connecting but not the whole request.
// With the inventory limits a slow load would be cut off.
http::Client load_client(std::optional<std::string_view> token, const Limits& limits) {
  return make_client(limits.model_calls, bearer_headers(token));
}

// ---- reply records -----------------------------------------------------------------------

const json::Record& TagDetails::json_record() {
  // Built on the first call and shared from then on; a function-local static is initialised once
  // even when several threads arrive together. The other records here work the same way.
  static const json::Record r = json::record<TagDetails>(
      "TagDetails", {
                        field<&TagDetails::format>("format", Presence::Optional),
                        field<&TagDetails::family>("family", Presence::Optional),
                        field<&TagDetails::parameter_size>("parameter_size", Presence::Optional),
                        field<&TagDetails::quantization_level>("quantization_level", Presence::Optional),
                    });
  return r;
}

// The digest and modification time are missing from this list on purpose: the codec below reads
// them by looser rules, so an odd value there does not fail the whole tag list.
const json::Record& TagModel::json_record() {
  static const json::Record r =
      json::record<TagModel>("TagModel", {
                                             field<&TagModel::name>("name"),
                                             field<&TagModel::size>("size", Presence::Optional),
                                             field<&TagModel::details>("details", Presence::Defaulted),
                                         });
  return r;
}

}  // namespace lumivane::adapters::ollama

namespace lumivane::json {

namespace {

// A text member read leniently: any value is read; text is kept, anything else or a second
// occurrence of the key leaves it absent.
void read_lenient_text(Source& src, std::optional<std::string>& target, bool& seen) {
  // The value is read before the duplicate check, because the source has to move past it even when
  // it is thrown away.
  const nlohmann::json value = src.read_any();
  // A repeated key makes the value doubtful, so the first one is dropped too. A model with two
  // digests ends up with none, gets no cache key and has its parameters asked for again.
  if (seen) {
    target.reset();
    return;
  }
  seen = true;
  if (value.is_string()) target = value.get<std::string>();
}

// The keys of a model entry read leniently, beside its record's fields.
struct LenientKeys {
  // Refers to the entry being filled, so it must not outlive that one read. The flags start afresh
  // for each entry, which limits the duplicate check to a single object.
  adapters::ollama::TagModel& model;
  bool digest_seen = false;
  bool modified_seen = false;

  bool take(Source& src, std::string_view key) {
    if (key == "digest") {
      read_lenient_text(src, model.digest, digest_seen);
    } else if (key == "modified_at") {
      read_lenient_text(src, model.modified_at, modified_seen);
    } else {
      // False tells the record reader that the key was not taken and its value is still unread.
      return false;
    }
    return true;
  }
};

}  // namespace

void Codec<adapters::ollama::TagModel>::read(Source& src, adapters::ollama::TagModel& v) {
  // The record's own fields by its rules, and the two lenient keys of the object form besides.
  LenientKeys lenient{v};
  read_record(src, adapters::ollama::TagModel::json_record(), &v,
              [&lenient](Source& s, std::string_view key) { return lenient.take(s, key); });
}

// Writes the record's fields only, so an entry that is written and read back has lost its digest
// and modification time.
void Codec<adapters::ollama::TagModel>::write(Writer& w, const adapters::ollama::TagModel& v) {
  write_record(w, adapters::ollama::TagModel::json_record(), &v);
}

}  // namespace lumivane::json

namespace lumivane::adapters::ollama {

const json::Record& TagsResponse::json_record() {
  static const json::Record r = json::record<TagsResponse>("TagsResponse", {
                                                                               field<&TagsResponse::models>("models"),
                                                                           });
  return r;
}

const json::Record& PsModel::json_record() {
  static const json::Record r =
      json::record<PsModel>("PsModel", {
                                           field<&PsModel::name>("name"),
                                           field<&PsModel::size_vram>("size_vram", Presence::Optional),
                                           field<&PsModel::expires_at>("expires_at", Presence::Optional),
                                           field<&PsModel::context_length>("context_length", Presence::Optional),
                                       });
  return r;
}

const json::Record& PsResponse::json_record() {
  static const json::Record r = json::record<PsResponse>("PsResponse", {
                                                                           field<&PsResponse::models>("models"),
                                                                       });
  return r;
}

const json::Record& ShowResponse::json_record() {
  static const json::Record r =
      json::record<ShowResponse>("ShowResponse", {
                                                     field<&ShowResponse::parameters>("parameters", Presence::Optional),
                                                 });
  return r;
}

const json::Record& VersionResponse::json_record() {
  static const json::Record r = json::record<VersionResponse>(
      "VersionResponse", {
                             field<&VersionResponse::version>("version", Presence::Optional),
                         });
  return r;
}

namespace {

// ---- request helpers ---------------------------------------------------------------------

http::Request json_request(std::string method, std::string url, std::string body) {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers.set("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

http::Request get_request(std::string url) {
  http::Request r;
  r.url = std::move(url);
  return r;
}

// The rest of an answer's body as text; a body that cannot be read is empty text.
boost::asio::awaitable<std::string> body_text(http::StreamResponse& answer) {
  // Takes the answer by reference, so the caller must keep it alive until the await is over.
  // Losing the body is no failure of its own: the status is still reported, just without details.
  auto body = co_await answer.read_all();
  co_return body ? std::move(*body) : std::string();
}

// A model call: success on a 2xx status (the body is not read); otherwise the failure
// "{prefix}{code} {reason} {body}", or the client's description when no answer came.
boost::asio::awaitable<support::Result<void>> model_call(http::Client client, http::Request request,
                                                         std::string_view prefix) {
  // The client and the request are held by value because some callers return this coroutine
  // without awaiting it, and their locals are gone by the time it runs. The prefix is only a view,
  // so it has to be text that lives on, such as the literals passed here.
  auto answer = co_await client.stream(std::move(request));
  if (!answer) co_return support::fail(std::move(answer).error().text);
  if (answer->is_success()) co_return support::Result<void>{};
  co_return support::fail(status_failure(prefix, answer->status(), co_await body_text(*answer)));
}

// Length in bytes of the Unicode white-space character that starts `s`; 0 when `s` does not
// start with one. Every white-space character is encoded in one, two or three bytes.
std::size_t whitespace_length(std::string_view s) {
  // The text must not be empty, as its first byte is read without a check. The caller's loop
  // condition ensures that.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const auto continuation = [&](std::size_t k) { return k < s.size() && (byte(k) & 0xC0) == 0x80; };
  const unsigned char c = byte(0);
  if (c < 0x80) return support::is_unicode_whitespace(c) ? 1 : 0;
  // For the two-byte form C2 85, the lead byte gives 2 << 6 = 0x80 and the second adds 5, which
  // makes U+0085, a white-space character of length 2.
  if (c >= 0xC2 && c <= 0xDF && continuation(1)) {
    const char32_t cp = (char32_t(c & 0x1F) << 6) | (byte(1) & 0x3F);
    return support::is_unicode_whitespace(cp) ? 2 : 0;
  }
  // In the three-byte form, E3 80 80 gives 3 << 12 = 0x3000, the ideographic space. The
  // continuation checks also stop the reads at the end of the text.
  if (c >= 0xE0 && c <= 0xEF && continuation(1) && continuation(2)) {
    const char32_t cp = (char32_t(c & 0x0F) << 12) | (char32_t(byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    return support::is_unicode_whitespace(cp) ? 3 : 0;
  }
  // Four-byte sequences, stray continuation bytes and cut-off characters land here and count as
  // part of a word.
  return 0;
}

// Words of a line, separated by runs of Unicode white space.
std::vector<std::string_view> split_words(std::string_view line) {
  // Returns views into the line, so the line's text must outlive the words. In "top_p  0.9" the
  // first blank closes "top_p", the second finds no open word and adds nothing, and "0.9" is added
  // after the loop.
  std::vector<std::string_view> words;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < line.size()) {
    const std::size_t ws = whitespace_length(line.substr(i));
    if (ws == 0) {
      if (start == std::string_view::npos) start = i;
      // Steps one byte even inside a longer character. That cannot split it wrongly, because a
      // continuation byte is never taken for the start of white space.
      ++i;
      continue;
    }
    if (start != std::string_view::npos) words.push_back(line.substr(start, i - start));
    start = std::string_view::npos;
    i += ws;
  }
  if (start != std::string_view::npos) words.push_back(line.substr(start));
  return words;
}

// ---- inventory steps ---------------------------------------------------------------------

// The tag list, or the provider's error text when GET /api/tags fails.
boost::asio::awaitable<support::Result<TagsResponse>> fetch_tags(http::Client client, std::string base_url) {
  // Each kind of failure keeps its own text for the status: a fixed one when no answer came, the
  // HTTP status when the server refused, and the reader's message when the body does not fit.
  auto streamed = co_await client.stream(get_request(base_url + "/api/tags"));
  if (!streamed) co_return support::fail(std::string(kCannotReach));
  if (!streamed->is_success()) co_return support::fail("Ollama HTTP " + http::status_text(streamed->status()));
  auto body = co_await streamed->read_all();
  if (!body) co_return support::fail(std::move(body).error().text);
  try {
    co_return json::read_text<TagsResponse>(*body);
  } catch (const json::ReadError& e) {
    co_return support::fail(decoding_failure(e));
  }
}

// The loaded models by name; empty when /api/ps fails in any way.
boost::asio::awaitable<std::map<std::string, PsModel>> fetch_running(http::Client client, std::string base_url) {
  std::map<std::string, PsModel> running;
  auto answer = co_await client.send(get_request(base_url + "/api/ps"));
  if (!answer) co_return running;
  try {
    auto ps = json::read_text<PsResponse>(answer->body);
    for (auto& m : ps.models) {
      // The name is copied out first because the entry itself is moved into the map in the same
      // call. If a name comes twice, the later entry replaces the earlier one.
      std::string name = m.name;
      running.insert_or_assign(std::move(name), std::move(m));
    }
  } catch (const json::ReadError&) {
  }
  co_return running;
}

// The version of each loaded model as the tag list gives it: the digest and modified_at of its
// entry; none when it has no entry, when the entry lacks either, or when entries of the same
// name disagree.
std::map<std::string, std::optional<ShowKey>> show_keys(const TagsResponse& tags,
                                                        const std::map<std::string, PsModel>& running) {
  // Leaving out models that are not loaded is enough, since parameters are asked for loaded ones
  // only.
  std::map<std::string, std::optional<ShowKey>> keys;
  for (const TagModel& t : tags.models) {
    if (!running.contains(t.name)) continue;
    std::optional<ShowKey> key;
    if (t.digest && t.modified_at) key = ShowKey{*t.digest, *t.modified_at};
    auto [it, inserted] = keys.try_emplace(t.name, key);
    // A disagreement is final. For versions A, B, A under one name, B clears the key, and the last
    // A differs from the cleared key and clears it again. Two equal entries keep their key.
    if (!inserted && it->second != key) it->second.reset();
  }
  return keys;
}

// Joins what the tag list, the loaded list and the parameters say about one model. A null p means
// the model is not loaded, and the fields for memory, context and expiry are then left alone.
state::ModelRecord make_record(const TagModel& t, const std::string& label, const PsModel* p,
                               const std::map<std::string, nlohmann::json>& configs) {
  state::ModelRecord r;
  // The label keeps equal names from different providers apart: label "ollama" and name "m:7b"
  // give "ollama:m:7b".
  r.id = label + ":" + t.name;
  r.name = t.name;
  r.provider = label;
  r.loaded = p != nullptr;
  r.size_bytes = t.size.value_or(0);
  if (p) {
    r.vram_bytes = p->size_vram.value_or(0);
    r.context_length = p->context_length;
    r.expires_at = p->expires_at;
  }
  if (auto it = configs.find(t.name); it != configs.end()) r.load_config = it->second;
  const TagDetails* d = t.details ? &*t.details : nullptr;
  // An empty text counts as missing, so it does not show up as a blank format or family. For the
  // quantization it also triggers the fallback, which looks for a hint in the model's name.
  auto non_empty = [](const std::optional<std::string>& v) { return v && !v->empty(); };
  if (d && non_empty(d->format)) r.format = model_meta::normalize_format(*d->format);
  if (d && non_empty(d->quantization_level))
    r.quantization = d->quantization_level;
  else
    r.quantization = model_meta::infer_quantization_from_text(t.name);
  if (d && non_empty(d->parameter_size)) r.parameter_size = d->parameter_size;
  if (d && non_empty(d->family)) r.family = d->family;
  return r;
}

// ---- request bodies ----------------------------------------------------------------------

void write_f32_widened(json::Writer& w, float v) { w.f64(static_cast<double>(v)); }

// Builds the body that loads a model with the given options. Keys are written in ascending order,
// in the outer object and in the options, and a new key should keep to that. With stream false the
// server sends one reply and not a series of lines.
std::string generate_body(const std::string& model, std::int64_t keep_alive, const LoadOptions& o) {
  json::Writer w;
  w.begin_object();
  w.key("keep_alive");
  w.i64(keep_alive);
  w.key("model");
  w.string(model);
  w.key("options");
  w.begin_object();
  w.key("num_ctx");
  w.u64(o.num_ctx);
  // Left out when unset, which leaves the choice of GPU layers to the server; a number here would
  // override it.
  if (o.num_gpu) {
    w.key("num_gpu");
    w.i64(*o.num_gpu);
  }
  w.key("repeat_penalty");
  // The float is widened to a double first, so 0.9f goes out as about 0.89999998 and not as 0.9.
  write_f32_widened(w, o.repeat_penalty);
  w.key("temperature");
  write_f32_widened(w, o.temperature);
  w.key("top_p");
  write_f32_widened(w, o.top_p);
  w.end_object();
  w.key("prompt");
  w.string("");
  w.key("stream");
  w.boolean(false);
  w.end_object();
  return w.take();
}

// The context size is the one load option carried over; the sampling settings have no part in an
// embedding request.
std::string embed_body(const std::string& model, std::int64_t keep_alive, std::uint32_t num_ctx) {
  json::Writer w;
  w.begin_object();
  w.key("input");
  w.string(" ");
  w.key("keep_alive");
  w.i64(keep_alive);
  w.key("model");
  w.string(model);
  w.key("options");
  w.begin_object();
  w.key("num_ctx");
  w.u64(num_ctx);
  w.end_object();
  w.end_object();
  return w.take();
}

std::string unload_body(const std::string& model) {
  json::Writer w;
  w.begin_object();
  w.key("keep_alive");
  // A keep-alive of zero makes Ollama drop the model as soon as the request is done. Any positive
  // value would hold it in memory.
  w.i64(0);
  w.key("model");
  w.string(model);
  w.key("prompt");
  w.string("");
  w.key("stream");
  w.boolean(false);
  w.end_object();
  return w.take();
}

// Shared by the parameter request and the delete, which both identify the model by "name".
std::string name_body(const std::string& model) {
  json::Writer w;
  w.begin_object();
  w.key("name");
  w.string(model);
  w.end_object();
  return w.take();
}

boost::asio::awaitable<support::Result<void>> load_by_embedding(const Server& server, const std::string& model,
                                                                std::int64_t keep_alive, std::uint32_t num_ctx) {
  // This is a plain function that returns the coroutine. Client, address and body are built before
  // it returns, so the references are not used once the request is under way.
  return model_call(load_client(server.token, server.limits),
                    json_request("POST", server.base_url + "/api/embed", embed_body(model, keep_alive, num_ctx)),
                    "Ollama embed load failed: ");
}

}  // namespace

// ---- inventory ---------------------------------------------------------------------------

nlohmann::json parse_show_parameters(std::string_view parameters) {
  // Reads one "key value" pair per line and keeps those with a numeric value: "num_ctx 4096"
  // followed by "stop END" gives an object with num_ctx alone. Words after the second are ignored,
  // and a repeated key takes its last numeric value.
  nlohmann::json out = nlohmann::json::object();
  std::size_t pos = 0;
  // The end position itself is allowed, so text without a closing line break still has its last
  // line read. After that line pos is size + 1, which ends the loop.
  while (pos <= parameters.size()) {
    std::size_t nl = parameters.find('\n', pos);
    if (nl == std::string_view::npos) nl = parameters.size();
    std::string_view line = parameters.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view trimmed = support::trim_unicode(line);
    if (trimmed.empty()) continue;
    const auto words = split_words(trimmed);
    if (words.size() < 2) continue;
    const auto number = parse_decimal(words[1]);
    if (!number) continue;
    std::string key(words[0]);
    // JSON has no infinity or NaN, so such a value is stored as null and the key stays visible.
    if (std::isfinite(*number))
      out[key] = *number;
    else
      out[key] = nullptr;
  }
  return out;
}

// Recognises an Ollama server by its answer: a success status alone is not enough, the body must
// also read as a tag list. An empty list can pass, so a server without models is still recognised.
bool is_ollama_tags_response(const http::Response& response) {
  if (!response.is_success()) return false;
  try {
    json::read_text<TagsResponse>(response.body);
    return true;
  } catch (const json::ReadError&) {
    return false;
  }
}

// Takes the response by value, so the stream stays open while the body is being read. A body that
// breaks off counts as no match.
boost::asio::awaitable<bool> is_ollama_tags_response(http::StreamResponse response) {
  if (!response.is_success()) co_return false;
  auto body = co_await response.read_all();
  if (!body) co_return false;
  try {
    json::read_text<TagsResponse>(*body);
    co_return true;
  } catch (const json::ReadError&) {
    co_return false;
  }
}

// Separates "no answer" from "answered, but without parameters". Refusals and unreadable replies
// return the default answer, which the inventory neither caches nor uses.
boost::asio::awaitable<ShowAnswer> fetch_show(http::Client client, std::string base_url, std::string model) {
  auto answer = co_await client.send(json_request("POST", base_url + "/api/show", name_body(model)));
  if (!answer || !answer->is_success()) co_return ShowAnswer{};
  std::optional<std::string> parameters;
  try {
    parameters = json::read_text<ShowResponse>(answer->body).parameters;
  } catch (const json::ReadError&) {
    co_return ShowAnswer{};
  }
  // From here on the server has given a usable reply, so the result may be cached even if it holds
  // no parameters.
  ShowAnswer definite{true, std::nullopt};
  if (parameters) {
    nlohmann::json config = parse_show_parameters(*parameters);
    // An empty object is turned into no configuration at all, so the record does not carry an
    // empty one.
    if (!config.empty()) definite.load_config = std::move(config);
  }
  co_return definite;
}

boost::asio::awaitable<std::optional<std::string>> fetch_version_at(std::string base_url, Limits limits) {
  http::Client plain = client(std::nullopt, limits);
  // Sends no token, even when the rest of the inventory uses one. A failure just means that the
  // version is unknown.
  auto answer = co_await plain.send(get_request(base_url + "/api/version"));
  if (!answer || !answer->is_success()) co_return std::nullopt;
  try {
    co_return json::read_text<VersionResponse>(answer->body).version;
  } catch (const json::ReadError&) {
    co_return std::nullopt;
  }
}

// The steps build on each other: the loaded models need the tag list for their cache keys, and the
// records need both lists and the parameters. The server is held by value because this coroutine
// keeps a reference to its address across the waits. The cache may be null; if given, it must
// outlive the call.
boost::asio::awaitable<Inventory> inventory(Server server, std::string label, bool enabled, ShowCache* cache) {
  const std::string& base_url = server.base_url;
  const http::Client c = client(server.token, server.limits);

  // The installed models; only this request decides whether the provider is connected.
  auto listed = co_await fetch_tags(c, base_url);
  if (!listed) co_return not_connected(std::move(listed).error(), enabled);
  const TagsResponse& tags = *listed;

  // The loaded models, then the parameters each of them runs with: asked all at once, except
  // where the cache holds a definite answer for the model's current version.
  const std::map<std::string, PsModel> running = co_await fetch_running(c, base_url);
  const std::map<std::string, std::optional<ShowKey>> keys = show_keys(tags, running);
  std::map<std::string, nlohmann::json> configs;
  std::vector<std::string> asked;
  std::vector<std::optional<ShowKey>> asked_keys;
  for (const auto& entry : running) {
    const std::string& name = entry.first;
    const auto k = keys.find(name);
    // A loaded model without a trustworthy version gets no key. It is then asked each time, and
    // its answer is not stored.
    std::optional<ShowKey> key = k == keys.end() ? std::nullopt : k->second;
    if (cache && key) {
      if (auto earlier = cache->find(name, *key)) {
        // There are two levels here: the outer one says the cache knows this version, the inner
        // one whether it has parameters. A known "none" also skips the request.
        if (*earlier) configs.emplace(name, std::move(**earlier));
        continue;
      }
    }
    // Both lists grow together, and the requests are made in the same order, so index i means the
    // same model in the names, keys and answers. Adding to one list alone would give a model
    // another's parameters.
    asked.push_back(name);
    asked_keys.push_back(std::move(key));
  }
  std::vector<boost::asio::awaitable<ShowAnswer>> shows;
  shows.reserve(asked.size());
  for (const std::string& name : asked) shows.push_back(fetch_show(c, base_url, name));
  std::vector<ShowAnswer> answers = co_await runtime::when_all(std::move(shows), kShowsInFlight);
  for (std::size_t i = 0; i < asked.size(); ++i) {
    // A failed request is passed over and not stored, so the next inventory tries again. The model
    // is still listed, without its parameters.
    if (!answers[i].definite) continue;
    // Storing must come before the next line, which moves the configuration out of the answer.
    if (cache && asked_keys[i]) cache->store(asked[i], *asked_keys[i], answers[i].load_config);
    if (answers[i].load_config) configs.emplace(asked[i], std::move(*answers[i].load_config));
  }
  if (cache) cache->retain(running);

  // One record per tag entry, in list order.
  Inventory inv;
  inv.models.reserve(tags.models.size());
  // The tag list decides what is shown: a loaded model without a tag entry gets no record and is
  // not counted. Duplicate tag entries each give a record.
  for (const TagModel& t : tags.models) {
    auto it = running.find(t.name);
    inv.models.push_back(make_record(t, label, it == running.end() ? nullptr : &it->second, configs));
  }
  inv.status.connected = true;
  inv.status.model_count = inv.models.size();
  for (const auto& m : inv.models) inv.status.loaded_count += m.loaded ? 1 : 0;
  inv.status.enabled = enabled;
  inv.status.backend = "ollama";

  // The version, asked without a token.
  inv.status.version = co_await fetch_version_at(base_url, server.limits);
  co_return inv;
}

// Passes no cache, so each call asks for the parameters of every loaded model.
boost::asio::awaitable<Inventory> fetch_at(std::string base_url, std::optional<std::string> token, std::string label,
                                           bool enabled) {
  return inventory(Server{std::move(base_url), std::move(token)}, std::move(label), enabled);
}

boost::asio::awaitable<Inventory> fetch(const config::Settings& settings) {
  // Trailing slashes are cut because the paths added later begin with one; otherwise the address
  // would contain a double slash.
  return fetch_at(std::string(support::trim_trailing(settings.ollama_url, '/')), std::nullopt, "ollama",
                  settings.ollama_enabled);
}

// ---- model calls -------------------------------------------------------------------------

boost::asio::awaitable<support::Result<void>> load(Server server, std::string model, std::int64_t keep_alive_seconds,
                                                   LoadOptions options) {
  // A name with "embed" in it, in any letter case, skips the generate attempt and goes straight to
  // the embedding request. "My-Embed:v1" is one example. Other names try generate first.
  if (support::to_lower_unicode(model).find("embed") == std::string::npos) {
    const http::Client c = load_client(server.token, server.limits);
    auto answer = co_await c.stream(
        json_request("POST", server.base_url + "/api/generate", generate_body(model, keep_alive_seconds, options)));
    if (!answer) co_return support::fail(std::move(answer).error().text);
    if (answer->is_success()) co_return support::Result<void>{};
    const std::string body = co_await body_text(*answer);
    // An embedding model whose name gives no hint is recognised by this refusal and falls through
    // to the embedding request. Any other refusal is reported at once, so a missing model is not
    // tried twice.
    if (body.find("does not support generate") == std::string::npos)
      co_return support::fail(status_failure("Ollama load failed: ", answer->status(), body));
  }
  // Awaited here and not just returned, since this is a coroutine; the server and model it refers
  // to stay alive in this frame.
  co_return co_await load_by_embedding(server, model, keep_alive_seconds, options.num_ctx);
}

// Works in two steps: the request with a keep-alive of zero, then the wait until the server no
// longer lists the model. The clock is held by reference and must outlive both.
boost::asio::awaitable<support::Result<void>> unload(Server server, std::string model, runtime::Clock& clock) {
  support::Result<void> sent = co_await model_call(
      load_client(server.token, server.limits),
      json_request("POST", server.base_url + "/api/generate", unload_body(model)), "Ollama unload failed: ");
  // When the request fails there is nothing to wait for, so its error is returned unchanged.
  if (!sent) co_return sent;
  co_return co_await residency::wait_until_unloaded(std::move(server), std::move(model), clock);
}

// Returns the coroutine without awaiting it. That works because the request and the client are
// complete before this function's parameters go away.
boost::asio::awaitable<support::Result<void>> remove(Server server, std::string model) {
  return model_call(load_client(server.token, server.limits),
                    json_request("DELETE", server.base_url + "/api/delete", name_body(model)),
                    "Ollama delete failed: ");
}

boost::asio::awaitable<support::Result<void>> load_at(std::string base_url, std::optional<std::string> token,
                                                      std::string model, std::int64_t keep_alive_seconds,
                                                      LoadOptions options) {
  return load(Server{std::move(base_url), std::move(token)}, std::move(model), keep_alive_seconds, options);
}

boost::asio::awaitable<support::Result<void>> unload_at(std::string base_url, std::optional<std::string> token,
                                                        std::string model, runtime::Clock& clock) {
  return unload(Server{std::move(base_url), std::move(token)}, std::move(model), clock);
}

boost::asio::awaitable<support::Result<void>> unload_at(std::string base_url, std::optional<std::string> token,
                                                        std::string model) {
  return unload_at(std::move(base_url), std::move(token), std::move(model), runtime::system_clock());
}

boost::asio::awaitable<support::Result<void>> delete_at(std::string base_url, std::optional<std::string> token,
                                                        std::string model) {
  return remove(Server{std::move(base_url), std::move(token)}, std::move(model));
}

// No value can mean several things: no answer, an unreadable list, a model that is not loaded, or
// one listed without a context length. Callers cannot tell these apart and should treat them all
// as unknown.
boost::asio::awaitable<std::optional<std::uint32_t>> loaded_context_at(std::string base_url,
                                                                       std::optional<std::string> token,
                                                                       std::string model) {
  const http::Client c = load_client(token);
  auto answer = co_await c.send(get_request(base_url + "/api/ps"));
  if (!answer) co_return std::nullopt;
  try {
    const PsResponse ps = json::read_text<PsResponse>(answer->body);
    for (const PsModel& m : ps.models) {
      // Compares by the looser name rule, because the server may list "m:latest" for a model
      // requested as "m".
      if (same_model_name(m.name, model)) co_return m.context_length;
    }
  } catch (const json::ReadError&) {
  }
  co_return std::nullopt;
}

// Loads the model only if its current context is unknown or too small. The check and the load are
// separate requests, so the server's state can change between them.
boost::asio::awaitable<support::Result<ContextCheck>> ensure_context_at(std::string base_url,
                                                                        std::optional<std::string> token,
                                                                        std::string model,
                                                                        std::int64_t keep_alive_seconds,
                                                                        LoadOptions options) {
  // Address, token and model are copied for the check because the load below still needs them;
  // only there are they moved.
  const std::optional<std::uint32_t> loaded = co_await loaded_context_at(base_url, token, model);
  // A larger context is good enough: with 8192 loaded and 4096 wanted, nothing is sent and the
  // result is false with 8192. With 2048 loaded, the model is loaded again and the result is true
  // with 4096.
  if (loaded && *loaded >= options.num_ctx) co_return ContextCheck{false, *loaded};
  support::Result<void> load =
      co_await load_at(std::move(base_url), std::move(token), std::move(model), keep_alive_seconds, options);
  if (!load) co_return support::fail(std::move(load).error());
  // Reports the context that was asked for; it is not read back from the server after the load.
  co_return ContextCheck{true, options.num_ctx};
}

namespace {

// Brings a name to the form used for comparing. Ollama takes a name without a tag to mean
// ":latest", so "M:latest" and "m" both become "m", while "m:7b" keeps its tag and stays
// different. Lowering covers ASCII letters only.
std::string comparable_name(std::string_view name) {
  constexpr std::string_view suffix = ":latest";
  while (name.ends_with(suffix)) name.remove_suffix(suffix.size());
  return support::to_lower_ascii(name);
}

}  // namespace

bool same_model_name(std::string_view a, std::string_view b) { return comparable_name(a) == comparable_name(b); }

}  // namespace lumivane::adapters::ollama
