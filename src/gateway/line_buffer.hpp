#pragma once
// The line splitting of an upstream body read frame by frame.
#include <cstddef>
#include <string>
#include <string_view>

namespace lumivane::gateway::stream_task {

// The longest line held back while waiting for its line feed; a longer one is skipped whole
// (its bytes are still forwarded by the relay).
inline constexpr std::size_t kMaxLine = 16 * 1024 * 1024;

// Splits body frames into lines: each line without its line feed, decoded as UTF-8 with
// U+FFFD for invalid sequences, every trailing carriage return removed.
class LineBuffer {
 public:
  explicit LineBuffer(std::size_t max_line = kMaxLine) : max_line_(max_line) {}

  // Calls on_line(std::string_view) for every line the frame completes.
  template <class F>
  void feed(std::string_view frame, F&& on_line) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t lf = frame.find('\n', start);
      if (lf == std::string_view::npos) break;
      const std::string_view piece = frame.substr(start, lf - start);
      start = lf + 1;
      if (skipping_) {
        skipping_ = false;
        continue;
      }
      if (buffer_.empty()) {
        emit(piece, on_line);
      } else {
        buffer_.append(piece);
        emit(buffer_, on_line);
        buffer_.clear();
      }
    }
    if (start < frame.size() && !skipping_) {
      buffer_.append(frame.substr(start));
      if (buffer_.size() > max_line_) {
        buffer_.clear();
        buffer_.shrink_to_fit();
        skipping_ = true;
      }
    }
  }

  // At the end of the body: the bytes after the last line feed, handled as a last line.
  template <class F>
  void finish(F&& on_line) {
    if (!buffer_.empty() && !skipping_) emit(buffer_, on_line);
    buffer_.clear();
    skipping_ = false;
  }

 private:
  template <class F>
  static void emit(std::string_view raw, F& on_line) {
    while (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string decoded;
    std::string_view text = raw;
    if (!valid_utf8(raw)) {
      decoded = lossy(raw);
      text = decoded;
    }
    on_line(text);
  }
  static bool valid_utf8(std::string_view s);
  static std::string lossy(std::string_view s);

  std::size_t max_line_;
  std::string buffer_;
  bool skipping_ = false;
};

}  // namespace lumivane::gateway::stream_task
