/*
 * Finds a newer release and installs it, in two separate calls. Updater::check fetches the release
 * description and returns an Update when its version is above the running one.
 * download_and_install takes an Update, reads key, signature and trusted comment first, streams
 * the archive into a staging file, and hands the rest to verify_and_install on the blocking pool.
 * The early checks count only because verify() later covers the same parsed signature. One
 * descriptor carries the archive from writing through hashing to unpacking.
 */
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
  // Points into the document given to read_release, so that document has to outlive the Release;
  // check() keeps both in the same frame.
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

// The downloaded archive, open for writing and reading: written piece by piece on the
// blocking pool, then verified and unpacked from this same descriptor (never opened again by
// its path).
struct Sink {
  Fd fd;
};

support::Result<void> write_piece(Sink& sink, const std::string& piece) {
  if (!write_all(sink.fd.get(), piece.data(), piece.size()))
    return fail(std::string("cannot write the update archive: ") + std::strerror(errno));
  return {};
}

// Reads the whole file open at `fd` from its start: into `hash`, and into `out` when given.
support::Result<void> read_archive(int fd, Blake2b512& hash, std::string* out, std::uint64_t max) {
  char buf[64 * 1024];
  std::uint64_t total = 0;
  // pread ignores the descriptor's own offset, which writing the archive has moved. The loop
  // header has no step because `offset` grows by what each read returned, and an interrupted read
  // is repeated at the same place.
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string("cannot read the update archive: ") + std::strerror(errno));
    if (n == 0) break;
    offset += n;
    total += static_cast<std::uint64_t>(n);
    if (total > max) return fail("the update archive is too large");
    hash.update(buf, static_cast<std::size_t>(n));
    if (out) out->append(buf, static_cast<std::size_t>(n));
  }
  return {};
}

// Verification, unpacking and the swap, on the blocking pool, all from the archive's one
// descriptor. Nothing is unpacked unless the signature verifies.
support::Result<void> verify_and_install(const Config& config, const PublicKey& key, const Signature& sig, int archive,
                                         const Staging& staging) {
  Blake2b512 hash;
  std::string data;
  // Only a signature over the file itself needs the whole archive in memory; for a prehashed one
  // `data` stays empty and the digest is enough.
  if (auto read = read_archive(archive, hash, sig.prehashed ? nullptr : &data, config.max_archive); !read)
    return fail(read.error());
  if (auto ok = verify(key, sig, hash.finish(), data); !ok)
    return fail("the update archive was refused: " + ok.error());
  // A fresh string gives back the memory, up to max_archive bytes, before unpacking; clear() would
  // keep the capacity.
  data = std::string();
  if (auto ok = unpack_tar(archive, staging.tree(), config.tar); !ok)
    return fail("the update archive was refused: " + ok.error());
  // Runs last, when the archive is verified and its tree is complete and flushed to disk; each
  // earlier return leaves without swapping. `config.install` is set, as download_and_install
  // refuses to start without it.
  return swap_in(*config.install, staging);
}

// The last segment of `url`'s path (query and fragment left out): the archive's file name.
std::string_view file_name_of(std::string_view url) {
  // The query goes first because it may hold slashes of its own: "a/b.tar.gz?k=x/y" is cut to
  // "a/b.tar.gz" and gives "b.tar.gz". Nothing is percent-decoded, so the name has to match the
  // signed one as spelled.
  url = url.substr(0, url.find_first_of("?#"));
  const std::size_t slash = url.rfind('/');
  return slash == std::string_view::npos ? url : url.substr(slash + 1);
}

// Whether the signature's trusted comment binds the archive to what it is offered as. The
// comment is words separated by white space; `version:`, `platform:` and `file:` must each
// appear once (other words, such as minisign's own `timestamp:`, are ignored).
support::Result<void> check_binding(const std::string& comment, const Update& update, const Config& config) {
  // With 1.1.0 running, "timestamp:1 version:1.2.0 platform:linux-x86_64 file:app.tar.gz" passes
  // for an offer of 1.2.0 on that platform whose URL path ends in "/app.tar.gz". The views point
  // into `comment`, which outlives them.
  std::optional<std::string_view> version, platform, file;
  std::string_view rest = comment;
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::string_view word = rest.substr(0, rest.find_first_of(" \t"));
    rest.remove_prefix(word.size());
    const std::size_t colon = word.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = word.substr(0, colon);
    std::optional<std::string_view>* slot = key == "version"    ? &version
                                            : key == "platform" ? &platform
                                            : key == "file"     ? &file
                                                                : nullptr;
    if (!slot) continue;
    // A second value is refused, because otherwise the order of the words would decide which one
    // counts.
    if (*slot) return fail("its trusted comment names `" + std::string(key) + "` twice");
    *slot = word.substr(colon + 1);
  }
  for (const auto& [key, value] : {std::pair{"version", version}, {"platform", platform}, {"file", file}})
    if (!value) return fail(std::string("its trusted comment names no `") + key + "`");

  // Compared as parsed versions, not as text; one that cannot be parsed, on either side, counts as
  // a mismatch.
  const std::optional<Version> signed_version = parse_version(*version);
  const std::optional<Version> offered = parse_version(update.version);
  const std::string shown_version(version->substr(0, 64));
  if (!signed_version || !offered || !(*signed_version == *offered))
    return fail("it was signed as version " + shown_version + ", not " + update.version);
  // No signature is checked on the release description, so being newer is tested again on the
  // signed version. Equality is not enough: a running 1.2.0 refuses an archive signed as 1.2.0.
  const std::optional<Version> running = parse_version(config.current_version);
  if (!running || !(*signed_version > *running))
    return fail("version " + shown_version + " is not newer than the running " + config.current_version);
  if (*platform != config.platform)
    return fail("it was signed for " + std::string(platform->substr(0, 64)) + ", not " + config.platform);
  const std::string_view offered_file = file_name_of(update.url);
  if (*file != offered_file)
    return fail("it was signed as " + std::string(file->substr(0, 200)) + ", not " + std::string(offered_file));
  return {};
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
  // Parsed into a value first, so that the description is embedded as JSON and not as a quoted
  // text.
  j["rawJson"] = json::parse_ordered_payload(update.raw_json);
  // With `replace`, bytes that are not UTF-8 come out as U+FFFD; the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Only numbers are inserted, so plain concatenation needs no escaping: a chunk of 4096 bytes gives
// {"event":"Progress","data":{"chunkLength":4096}}. Finished leaves the switch and takes the last
// return.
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

// There are three outcomes: an error, an empty optional when the release is not newer, or an
// Update. The signature is only copied as text here; download_and_install parses and checks it.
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
    // Tested before appending, so `body` never exceeds the limit, whatever length the response
    // declares.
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
  // An equal or older version ends here, before the platform's entry is looked up; a release with
  // no entry for this platform is therefore an error only when it is newer.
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
  // `body` can be moved although `url` and `signature` are still to be read: they point into
  // `doc`, which owns its strings.
  update.raw_json = std::move(body);
  update.url = *url;
  update.signature = *signature;
  co_return Out(std::optional<Update>(std::move(update)));
}

// The reference and the views are not copied for the await, so what they refer to has to live
// until the result is there. An unsuccessful status becomes an error such as "could not download
// the update: the server answered 404"; on success the body is left for the caller to read.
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
  // verify() compares the ids again; testing here spares a download that could only be refused.
  if (auto same = check_key_id(*key, *sig); !same)
    co_return Out(fail("the update archive was refused: " + same.error()));
  // The comment read here is the one the global signature covers, verified before unpacking.
  if (auto bound = check_binding(sig->trusted_comment, update, config_); !bound)
    co_return Out(fail("the update archive was refused: " + bound.error()));

  const InstallLocation location = *config_.install;
  // The install tree is checked before a staging directory is created. Both steps share one
  // blocking job, which holds its own copy of the location.
  auto make_staging = [location]() -> support::Result<Staging> {
    if (auto ours = check_install_tree(location.tree()); !ours) return fail(ours.error());
    return Staging::create(location);
  };
  auto created = co_await runtime::spawn_blocking(std::move(make_staging));
  if (!created) co_return Out(fail(created.error()));
  // Shared so that the blocking jobs and this frame can hold it; the last holder removes it.
  auto staging = std::make_shared<Staging>(std::move(*created));

  auto sink = std::make_shared<Sink>();
  // O_RDWR because the archive is read back through this same descriptor. O_EXCL makes an existing
  // file at that path an error, so the archive starts out empty.
  sink->fd = Fd(::open(staging->archive().c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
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
    // Nineteen digits stay below 2^64. from_chars takes no sign or leading space here, and `stop
    // == end` turns down trailing characters, so "12a" counts as no length. An unusable header is
    // not an error; the total is then just unknown.
    const auto [stop, ec] = std::from_chars(length->data(), end, n);
    if (ec == std::errc() && stop == end) started.content_length = n;
  }
  // A declared size over the limit is refused before the body is read; the loop below still
  // counts, because the length may be unknown.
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
    // The job owns the piece and a share of the sink, so neither depends on this frame while the
    // job runs. Each job is awaited before the next piece is asked for, which keeps the writes in
    // order.
    auto job = [sink, data = std::move(**piece)] { return write_piece(*sink, data); };
    auto written = co_await runtime::spawn_blocking(std::move(job));
    if (!written) co_return Out(fail(written.error()));
    if (progress) progress(chunk);
  }
  // A difference in either direction fails. Without a declared length, it is left to the signature
  // to show whether the archive is whole.
  if (started.content_length && received != *started.content_length)
    co_return Out(fail("could not download the update: the archive ended early"));
  DownloadEvent finished;
  finished.kind = DownloadEvent::Kind::Finished;
  // Finished ends the download only: verification, unpacking and the swap are still to come and
  // may fail.
  if (progress) progress(finished);

  // The staging directory goes with the job: after a swap it holds the old tree, after a
  // failure the partial one, and removing either is file work for the pool as well.
  auto install = [config = config_, key = *key, sig = *sig, sink, staging = std::move(staging)]() mutable -> Out {
    Out result = verify_and_install(config, key, sig, sink->fd.get(), *staging);
    // The awaiting frame still shares the sink, so the descriptor is closed explicitly, before the
    // staging is released.
    sink->fd.reset();
    staging.reset();
    return result;
  };
  auto installed = co_await runtime::spawn_blocking(std::move(install));
  if (!installed) co_return Out(fail(installed.error()));
  co_return Out{};
}

}  // namespace lumivane::updater
