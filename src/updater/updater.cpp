#include "updater/updater.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "http/client.hpp"
#include "json/access.hpp"
#include "runtime/runtime.hpp"
#include "updater/file_io.hpp"
#include "updater/minisign.hpp"
#include "updater/version.hpp"

namespace lumivane::updater {

namespace {

using support::fail;

// The parts of a release description the updater reads.
struct Release {
  std::string version;
  std::string notes;
  std::optional<std::string> date;
  const nlohmann::json* platforms = nullptr;
};

support::Result<Release> read_release(const nlohmann::json& doc) {
  if (!doc.is_object()) return fail("the release json is not valid: it is not an object");
  Release r;
  const std::string* version = json::string_member(doc, "version");
  if (!version) return fail("the release json is not valid: `version` is missing or not a text");
  r.version = *version;
  if (const nlohmann::json* notes = json::member(doc, "notes"); notes && !notes->is_null()) {
    const std::string* text = json::string_of(notes);
    if (!text) return fail("the release json is not valid: `notes` is not a text");
    r.notes = *text;
  }
  if (const nlohmann::json* date = json::member(doc, "pub_date"); date && !date->is_null()) {
    const std::string* text = json::string_of(date);
    if (!text) return fail("the release json is not valid: `pub_date` is not a text");
    r.date = *text;
  }
  r.platforms = json::object_of(json::member(doc, "platforms"));
  return r;
}

// Writes the downloaded pieces to the archive file and hashes them, on the blocking pool.
struct Sink {
  Fd fd;
  Blake2b512 hash;
};

support::Result<void> write_piece(Sink& sink, const std::string& piece) {
  sink.hash.update(piece.data(), piece.size());
  if (!write_all(sink.fd.get(), piece.data(), piece.size()))
    return fail(std::string("cannot write the update archive: ") + std::strerror(errno));
  return {};
}

support::Result<std::string> read_whole(const std::filesystem::path& path, std::uint64_t max) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(std::string("cannot read the update archive: ") + std::strerror(errno));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string("cannot read the update archive: ") + std::strerror(errno));
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max) return fail("the update archive is too large");
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Verification, unpacking and the swap, on the blocking pool. Nothing is unpacked unless the
// signature verifies.
support::Result<void> verify_and_install(const Config& config, const PublicKey& key, const Signature& sig,
                                         const std::array<unsigned char, 64>& digest, const Staging& staging) {
  std::string data;
  if (!sig.prehashed) {
    auto whole = read_whole(staging.archive(), config.max_archive);
    if (!whole) return fail(whole.error());
    data = std::move(*whole);
  }
  if (auto ok = verify(key, sig, digest, data); !ok) return fail("the update archive was refused: " + ok.error());
  data.clear();
  if (auto ok = unpack_tar(staging.archive(), staging.tree(), config.tar); !ok)
    return fail("the update archive was refused: " + ok.error());
  return swap_in(*config.install, staging);
}

}  // namespace

std::string_view platform_key() {
#if defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-x86_64";
#endif
}

std::string update_json(const Update& update) {
  nlohmann::ordered_json j;
  j["available"] = true;
  j["version"] = update.version;
  j["currentVersion"] = update.current_version;
  j["body"] = update.body;
  j["date"] = update.date ? nlohmann::ordered_json(*update.date) : nlohmann::ordered_json(nullptr);
  j["rawJson"] = json::parse_ordered_payload(update.raw_json);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string event_json(const DownloadEvent& event) {
  switch (event.kind) {
    case DownloadEvent::Kind::Started:
      return event.content_length
                 ? R"({"event":"Started","data":{"contentLength":)" + std::to_string(*event.content_length) + "}}"
                 : std::string(R"({"event":"Started","data":{"contentLength":null}})");
    case DownloadEvent::Kind::Progress:
      return R"({"event":"Progress","data":{"chunkLength":)" + std::to_string(event.chunk_length) + "}}";
    case DownloadEvent::Kind::Finished:
      break;
  }
  return R"({"event":"Finished"})";
}

Updater::Updater(Config config) : config_(std::move(config)) {}

boost::asio::awaitable<support::Result<std::optional<Update>>> Updater::check() const {
  using Out = support::Result<std::optional<Update>>;
  if (config_.endpoint.empty()) co_return Out(fail("update endpoint not configured"));
  if (config_.pubkey.empty()) co_return Out(fail("update pubkey not configured"));
  const std::optional<Version> current = parse_version(config_.current_version);
  if (!current) co_return Out(fail("the running version " + config_.current_version + " is not a semantic version"));

  auto opened = co_await fetch(config_.endpoint, "application/json", config_.check_timeout,
                               "could not fetch the release json", "endpoint");
  if (!opened) co_return Out(fail(opened.error()));
  http::StreamResponse& response = *opened;
  std::string body;
  for (;;) {
    auto piece = co_await response.next();
    if (!piece) co_return Out(fail("could not fetch the release json: " + piece.error().text));
    if (!*piece) break;
    if (body.size() + (*piece)->size() > config_.max_description)
      co_return Out(fail("the release json is not valid: it is larger than " + std::to_string(config_.max_description) +
                         " bytes"));
    body += **piece;
  }

  const nlohmann::json doc = json::parse_payload(body);
  if (doc.is_discarded()) co_return Out(fail("the release json is not valid: it is not JSON"));
  auto release = read_release(doc);
  if (!release) co_return Out(fail(release.error()));
  const std::optional<Version> offered = parse_version(release->version);
  if (!offered)
    co_return Out(fail("the release json is not valid: `version` " + release->version.substr(0, 64) +
                       " is not a semantic version"));
  if (!(*offered > *current)) co_return Out(std::optional<Update>{});

  const nlohmann::json* entry = json::member(release->platforms, config_.platform);
  const std::string* url = json::string_of(json::member(entry, "url"));
  const std::string* signature = json::string_of(json::member(entry, "signature"));
  if (!url || !signature)
    co_return Out(fail("the release json is not valid: no `url` and `signature` for " + config_.platform));

  Update update;
  update.version = release->version;
  update.current_version = config_.current_version;
  update.body = release->notes;
  update.date = release->date;
  update.raw_json = std::move(body);
  update.url = *url;
  update.signature = *signature;
  co_return Out(std::optional<Update>(std::move(update)));
}

boost::asio::awaitable<support::Result<http::StreamResponse>> Updater::fetch(const std::string& url,
                                                                             std::string_view accept,
                                                                             std::chrono::milliseconds total_timeout,
                                                                             std::string_view failure,
                                                                             std::string_view peer) const {
  using Out = support::Result<http::StreamResponse>;
  http::ClientOptions options;
  options.connect_timeout = config_.connect_timeout;
  options.total_timeout = total_timeout;
  const http::Client client(options);
  http::Request request;
  request.url = url;
  request.headers.set("Accept", std::string(accept));
  auto opened = co_await client.stream(std::move(request));
  if (!opened) co_return Out(fail(std::string(failure) + ": " + opened.error().text));
  if (!opened->is_success())
    co_return Out(
        fail(std::string(failure) + ": the " + std::string(peer) + " answered " + std::to_string(opened->status())));
  co_return Out(std::move(*opened));
}

boost::asio::awaitable<support::Result<void>> Updater::download_and_install(Update update, ProgressFn progress) const {
  using Out = support::Result<void>;
  if (!config_.install) co_return Out(fail("the install tree is not known"));
  // Key and signature are read before anything is downloaded.
  auto key = parse_public_key_base64(config_.pubkey);
  if (!key) co_return Out(fail("the update pubkey is not valid: " + key.error()));
  auto sig = parse_signature_base64(update.signature);
  if (!sig) co_return Out(fail("the update signature is not valid: " + sig.error()));
  if (auto same = check_key_id(*key, *sig); !same)
    co_return Out(fail("the update archive was refused: " + same.error()));

  const InstallLocation location = *config_.install;
  auto make_staging = [location] { return Staging::create(location); };
  auto created = co_await runtime::spawn_blocking(std::move(make_staging));
  if (!created) co_return Out(fail(created.error()));
  // Shared so that the blocking jobs and this frame can hold it; the last holder removes it.
  auto staging = std::make_shared<Staging>(std::move(*created));

  auto sink = std::make_shared<Sink>();
  sink->fd = Fd(::open(staging->archive().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!sink->fd.valid()) co_return Out(fail(std::string("cannot create the update archive: ") + std::strerror(errno)));

  auto opened = co_await fetch(update.url, "application/octet-stream", config_.download_timeout,
                               "could not download the update", "server");
  if (!opened) co_return Out(fail(opened.error()));
  http::StreamResponse& response = *opened;

  DownloadEvent started;
  // At most 19 digits, nothing else.
  if (const auto length = response.headers().get("Content-Length"); length && length->size() <= 19) {
    const char* const end = length->data() + length->size();
    std::uint64_t n = 0;
    const auto [stop, ec] = std::from_chars(length->data(), end, n);
    if (ec == std::errc() && stop == end) started.content_length = n;
  }
  if (started.content_length && *started.content_length > config_.max_archive)
    co_return Out(fail("the update archive is larger than " + std::to_string(config_.max_archive) + " bytes"));
  if (progress) progress(started);

  std::uint64_t received = 0;
  for (;;) {
    auto piece = co_await response.next();
    if (!piece) co_return Out(fail("could not download the update: " + piece.error().text));
    if (!*piece) break;
    received += (*piece)->size();
    if (received > config_.max_archive)
      co_return Out(fail("the update archive is larger than " + std::to_string(config_.max_archive) + " bytes"));
    DownloadEvent chunk;
    chunk.kind = DownloadEvent::Kind::Progress;
    chunk.chunk_length = (*piece)->size();
    auto job = [sink, data = std::move(**piece)] { return write_piece(*sink, data); };
    auto written = co_await runtime::spawn_blocking(std::move(job));
    if (!written) co_return Out(fail(written.error()));
    if (progress) progress(chunk);
  }
  if (started.content_length && received != *started.content_length)
    co_return Out(fail("could not download the update: the archive ended early"));
  DownloadEvent finished;
  finished.kind = DownloadEvent::Kind::Finished;
  if (progress) progress(finished);

  // The staging directory goes with the job: after a swap it holds the old tree, after a
  // failure the partial one, and removing either is file work for the pool as well.
  auto install = [config = config_, key = *key, sig = *sig, sink, staging = std::move(staging)]() mutable -> Out {
    const std::array<unsigned char, 64> digest = sink->hash.finish();
    sink->fd.reset();
    Out result = verify_and_install(config, key, sig, digest, *staging);
    staging.reset();
    return result;
  };
  auto installed = co_await runtime::spawn_blocking(std::move(install));
  if (!installed) co_return Out(fail(installed.error()));
  co_return Out{};
}

}  // namespace lumivane::updater
