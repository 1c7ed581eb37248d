#pragma once
// The dashboard's built files, served for every path that no route takes.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "appcontext/embedded_files.hpp"
#include "web/router.hpp"

namespace lumivane::web::static_files {

inline constexpr std::size_t kChunkSize = 64 * 1024;
// Files up to this size are read whole when the answer is made; larger ones are sent piece by
// piece, each piece opening the file anew, so no answer holds a descriptor while it waits for
// the client.
inline constexpr std::size_t kWholeFileLimit = kChunkSize;

// The file below `dir` that the request path names, or nullopt when there is none: the
// path is percent-decoded, a NUL refuses it, it is split on "/", empty and "." segments are
// dropped and any ".." makes it missing; a directory gives its index.html; a result that is
// not a regular file or that lies outside `dir` once symbolic links are resolved is missing.
std::optional<std::filesystem::path> resolve(const std::filesystem::path& dir, std::string_view request_path);

// Content type from the file name's extension ("application/octet-stream" when unknown).
std::string_view content_type_for(const std::filesystem::path& file);

// `file` with `status`: read whole when it is small, else streamed in 64 KiB pieces (see
// kWholeFileLimit); a bare 404 when it cannot be opened.
boost::asio::awaitable<web::Response> serve_file(std::filesystem::path file, int status);

// Whether an Accept-Encoding value takes Brotli: "br" listed with a weight above zero, or
// "*" above zero when "br" is not listed ("br;q=0" refuses it). Names are case-insensitive;
// a weight that is not a valid qvalue counts as zero.
bool accepts_brotli(std::string_view accept_encoding);

// Cache-Control for a served path: "public, max-age=31536000, immutable" below
// "/_app/immutable/" (those names carry a hash of their content), "no-cache" otherwise.
std::string_view cache_control_for(std::string_view path);

// Entries larger than this are never decompressed (nor compared with the folder).
inline constexpr std::size_t kMaxEmbeddedSize = 32 * 1024 * 1024;

// Where the dashboard's files come from: a folder, the table built into the executable, or both.
//
// With a folder, the folder decides what exists, and its files are what a client without Brotli
// gets. The table's Brotli bytes answer for a path only when that path's file was found, when
// the site was made, to hold exactly the table's bytes (compared whole, after decompressing), and
// still is the same file (device, inode, size and modification time) when it is asked for. So a
// folder that is this executable's own build is served compressed, and a folder rebuilt since,
// or another one, is served as it is, plain, without ever mixing in stale embedded bytes.
//
// Without a folder the table alone answers, with the same path rules as the folder: the entry of
// the path, else its "index.html", else "/200.html" with status 404. A client without Brotli gets
// the entry decompressed (bounded by kMaxEmbeddedSize).
//
// Every answer whose encoding depends on the request carries `Vary: Accept-Encoding`; every
// answer carries Cache-Control (see cache_control_for; the 404 page is "no-cache").
class Site;

// Reads and compares the folder's files with the table (blocking: call it off the event loop).
std::shared_ptr<const Site> make_site(std::optional<std::filesystem::path> dir, appcontext::FileTable table);

// Whether the site holds the file at `path` ("/tray-menu.html"): in the folder when there is one,
// else in the table.
bool has_file(const Site& site, std::string_view path);

// The static-file service over `site`: GET and HEAD only (405 with `Allow: GET, HEAD`
// otherwise); a file that exists is answered 200; anything else gets the content of
// "/200.html" with status 404 (a bare 404 when that is missing too).
web::Handler service(std::shared_ptr<const Site> site);
// The same over a folder alone.
web::Handler service(std::filesystem::path dir);

// A handler that answers every request with the site's file at `path` (status 200), encoded as
// the service would.
web::Handler file_handler(std::shared_ptr<const Site> site, std::string path);

}  // namespace lumivane::web::static_files
