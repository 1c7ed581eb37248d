#pragma once
// Line splitting of a byte stream that arrives in pieces.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace lumivane::support {

// Splits a byte stream that arrives in pieces into lines (separator "\n"; a "\r" before it is
// left for the line's reader, which trims). Complete lines are handed over as views into the
// piece just fed wherever possible; only a line cut between two pieces is copied, once.
class LineSplitter {
 public:
  // Calls on_line(std::string_view) for every line that this piece completes.
  template <class OnLine>
  void feed(std::string_view bytes, OnLine&& on_line) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t nl = bytes.find('\n', start);
      if (nl == std::string_view::npos) break;
      if (partial_.empty()) {
        on_line(bytes.substr(start, nl - start));
      } else {
        partial_.append(bytes.data() + start, nl - start);
        on_line(std::string_view(partial_));
        partial_.clear();
      }
      start = nl + 1;
    }
    partial_.append(bytes.data() + start, bytes.size() - start);
  }

  // At the end of the body: hands over the last line when it had no line feed.
  template <class OnLine>
  void finish(OnLine&& on_line) {
    if (partial_.empty()) return;
    std::string last = std::move(partial_);
    partial_.clear();
    on_line(std::string_view(last));
  }

  // Bytes of the line not yet completed.
  std::size_t pending_bytes() const { return partial_.size(); }

 private:
  std::string partial_;
};

}  // namespace lumivane::support
