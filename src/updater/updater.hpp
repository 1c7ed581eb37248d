#pragma once
// The application's updater: reads the release description at the configured endpoint,
// compares its version with the running one, and downloads, verifies and installs a newer
// release's archive in place of the install tree.
//
// The release description (JSON, at most 1 MiB):
//   {"version": "0.1.62", "notes": "...", "pub_date": "2026-12-01T10:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://.../lumivane-0.1.62-x86_64.tar",
//                                   "signature": "<Base64 of the minisign signature file>"},
//                  "linux-aarch64": {...}},
//    "mandatory": false}
// `version` is a semantic version (a leading "v" allowed); `notes`, `pub_date` and
// "mandatory" (read only by the dashboard) may be absent. The archive is a tar of an install
// tree (install.hpp: the executable, the desktop module, the marker and the dashboard files)
// and is installed only when its minisign signature verifies against the configured public key
// and its trusted comment binds it to the release offered:
//   version:0.1.62 platform:linux-x86_64 file:lumivane-0.1.62-x86_64.tar
// (words separated by white space, each of the three once, others ignored): the version equal
// to the offered one and newer than the running one, this build's platform key, and the last
// path segment of the archive's URL.
//
// All of it runs on the runtime thread; file work goes to the blocking pool.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/client.hpp"
#include "updater/install.hpp"
#include "updater/tar.hpp"

namespace lumivane::updater {

// The platforms key of this build: "linux-x86_64" or "linux-aarch64".
std::string_view platform_key();

struct Config {
  // The release description's URL; empty: not configured.
  std::string endpoint;
  // Base64 of a minisign public-key file; empty: not configured.
  std::string pubkey;
  // The running version ("0.1.61").
  std::string current_version;
  // The tree an install replaces; none: installing fails.
  std::optional<InstallLocation> install;
  std::string platform = std::string(platform_key());

  std::chrono::milliseconds connect_timeout{30'000};
  // The whole fetch of the release description.
  std::chrono::milliseconds check_timeout{30'000};
  // The whole download of an archive.
  std::chrono::milliseconds download_timeout{60 * 60'000};
  std::size_t max_description = 1 << 20;
  std::uint64_t max_archive = std::uint64_t{1} << 30;
  TarLimits tar;
};

// A newer release.
struct Update {
  std::string version;          // as the description writes it
  std::string current_version;  // the running one
  std::string body;             // the notes; empty when there are none
  std::optional<std::string> date;
  std::string raw_json;  // the whole release description
  std::string url;       // this platform's archive
  std::string signature;
};

// The check's answer for pages:
//   {"available":true,"version":...,"currentVersion":...,"body":...,"date":... or null,"rawJson":{...}}
std::string update_json(const Update& update);

// One message of an install's progress.
struct DownloadEvent {
  enum class Kind { Started, Progress, Finished };
  Kind kind = Kind::Started;
  std::optional<std::uint64_t> content_length;  // Started: from the answer's header, when it has one
  std::uint64_t chunk_length = 0;               // Progress: bytes of the chunk just received
};

// The message for pages: {"event":"Started","data":{"contentLength":123 or null}},
// {"event":"Progress","data":{"chunkLength":4096}} or {"event":"Finished"}.
std::string event_json(const DownloadEvent& event);

using ProgressFn = std::function<void(const DownloadEvent&)>;

class Updater {
 public:
  explicit Updater(Config config);

  const Config& config() const { return config_; }

  // Fails with a text: "update endpoint not configured", "update pubkey not configured",
  // "could not fetch the release json: ...", "the release json is not valid: ...".
  // Nothing newer: none.
  boost::asio::awaitable<support::Result<std::optional<Update>>> check() const;

  // Downloads `update`'s archive (progress: "Started" once, "Progress" per chunk, "Finished"
  // once the whole archive is here), verifies its signature, unpacks it beside the install
  // tree and swaps it in. A trusted comment that does not bind the archive to `update`, or an
  // install tree without its marker ("not an install tree: <dir>"), fails before anything is
  // downloaded. Any failure leaves the install tree as it was.
  boost::asio::awaitable<support::Result<void>> download_and_install(Update update, ProgressFn progress) const;

 private:
  // Sends a GET for `url`, accepting `accept`, and completes once a successful answer's headers
  // are here. Fails with "<failure>: <the client's text>" or "<failure>: the <peer> answered
  // <status>".
  boost::asio::awaitable<support::Result<http::StreamResponse>> fetch(const std::string& url, std::string_view accept,
                                                                      std::chrono::milliseconds total_timeout,
                                                                      std::string_view failure,
                                                                      std::string_view peer) const;

  Config config_;
};

}  // namespace lumivane::updater
