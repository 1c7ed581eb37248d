#pragma once
// The dashboard's built files, served for every path that no route takes.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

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

// The static-file service over `dir`: GET and HEAD only (405 with `Allow: GET, HEAD`
// otherwise); a file that resolve() finds is answered 200; anything else gets the content of
// `dir`/200.html with status 404 (a bare 404 when that is missing too).
web::Handler service(std::filesystem::path dir);

}  // namespace lumivane::web::static_files
