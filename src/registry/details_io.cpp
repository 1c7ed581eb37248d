/*
 * Builds path text for outgoing requests from model ids and collects response bodies under a size
 * cap. repo_path checks each part of an id before encoding it, so the only bare slashes in its
 * result are the separators it adds itself.
 */
#include "registry/details_io.hpp"

namespace lumivane::registry::details_io {

std::string encode_path_segment(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // A plain char may be signed, and a negative value would index outside the hex table. As
    // unsigned, "/" is 0x2F and gives "%2F".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

bool is_requestable_segment(std::string_view text) noexcept { return !text.empty() && text != "." && text != ".."; }

std::optional<std::string> repo_path(std::string_view repo_id) {
  std::string out;
  out.reserve(repo_id.size() + 8);
  for (;;) {
    const auto slash = repo_id.find('/');
    const std::string_view part = repo_id.substr(0, slash);
    // "owner/" fails here too, because its last part is empty.
    if (!is_requestable_segment(part)) return std::nullopt;
    out += encode_path_segment(part);
    if (slash == std::string_view::npos) return out;
    out.push_back('/');
    repo_id.remove_prefix(slash + 1);
  }
}

boost::asio::awaitable<support::Result<std::string, ReadFailure>> read_bounded(http::StreamResponse& response,
                                                                               std::size_t limit) {
  std::string body;
  for (;;) {
    http::Result<std::optional<std::string>> piece = co_await response.next();
    if (!piece) {
      ReadFailure failure;
      failure.text = std::move(piece.error().text);
      co_return support::fail(std::move(failure));
    }
    if (!*piece) break;
    // The body never exceeds the limit, so this subtraction can't wrap. With a limit of 10 and 8
    // bytes held, a piece of 2 fits and one of 3 cancels the transfer.
    if ((*piece)->size() > limit - body.size()) {
      response.cancel();
      ReadFailure failure;
      failure.too_long = true;
      failure.text = "longer than " + std::to_string(limit) + " bytes";
      co_return support::fail(std::move(failure));
    }
    body += **piece;
  }
  co_return body;
}

}  // namespace lumivane::registry::details_io
