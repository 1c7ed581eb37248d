#pragma once
// Reading Ollama's pull progress: the answer body of POST /api/pull is one JSON object per
// line, arriving in pieces. PullLineReader cuts the pieces into bounded lines and
// OllamaPullProgress turns each line into a change of the job, a failure, or nothing.
//
// Pure: no I/O, no shared state; the Ollama run (ollama_pull.hpp) feeds them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "registry/pull/change.hpp"

namespace lumivane::registry::pull {

// One progress line. Every key may be missing or null; unknown keys are skipped.
struct OllamaPullChunk {
  std::optional<std::string> status;
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> completed;
  std::optional<std::string> error;
  static const json::Record& json_record();
  bool operator==(const OllamaPullChunk&) const = default;
};

// The longest progress line that is read; a longer one is skipped whole.
inline constexpr std::size_t kMaxPullLineBytes = std::size_t{1} << 20;

// Splits a byte stream that arrives in pieces into lines (separator "\n"). A line longer than
// the bound is dropped: its bytes are not kept, and reading goes on after its line feed. At
// the end of the stream, a rest without a closing line feed is handed over as the last line.
class PullLineReader {
 public:
  explicit PullLineReader(std::size_t max_line_bytes = kMaxPullLineBytes) : max_(max_line_bytes) {}

  // Calls on_line(std::string_view) for every line this piece completes, in order, while it
  // returns true; returns false as soon as one returned false (the rest of the piece is not
  // read).
  template <class OnLine>
  bool feed(std::string_view bytes, OnLine&& on_line) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t nl = bytes.find('\n', start);
      if (nl == std::string_view::npos) break;
      const std::string_view piece = bytes.substr(start, nl - start);
      start = nl + 1;
      if (skipping_ || partial_.size() + piece.size() > max_) {
        skipping_ = false;
        partial_.clear();
        continue;
      }
      bool go_on;
      if (partial_.empty()) {
        go_on = on_line(piece);
      } else {
        partial_.append(piece);
        go_on = on_line(std::string_view(partial_));
        partial_.clear();
      }
      if (!go_on) return false;
    }
    const std::string_view rest = bytes.substr(start);
    if (skipping_) return true;
    if (partial_.size() + rest.size() > max_) {
      skipping_ = true;
      partial_.clear();
      partial_.shrink_to_fit();
      return true;
    }
    partial_.append(rest);
    return true;
  }

  // At the end of the stream: hands over the unfinished last line, when there is one (and it
  // is not being skipped). Returns what on_line returned, true when it was not called.
  template <class OnLine>
  bool finish(OnLine&& on_line) {
    const bool skipped = skipping_;
    skipping_ = false;
    std::string last = std::move(partial_);
    partial_.clear();
    if (skipped || last.empty()) return true;
    return on_line(std::string_view(last));
  }

  // Bytes of the unfinished line held.
  std::size_t pending_bytes() const { return partial_.size(); }

 private:
  std::size_t max_;
  std::string partial_;
  bool skipping_ = false;
};

// What one line means for the job.
struct PullLineEffect {
  enum class Kind {
    Skip,    // blank, not JSON, or not a progress object
    Update,  // `change` applies to the job
    Fail,    // the pull failed with `failure`
  };
  Kind kind = Kind::Skip;
  JobChange change{};
  std::string failure{};
};

// The state of one Ollama pull: whether any line reported success yet.
class OllamaPullProgress {
 public:
  // One line without its line feed: decoded as UTF-8 (ill-formed bytes replaced), trimmed,
  // read as an OllamaPullChunk. A line with `error` fails with that text. Otherwise the
  // change: status "completed" when the line's `status` contains "success" (case-sensitive;
  // this also marks the pull successful for good), else "downloading"; with a `total`, the
  // byte counts (a `completed` of 0 or none keeps the downloaded bytes) and the percent of
  // completed over total; without, the downloaded bytes when `completed` is not 0 and percent
  // 100 on success; `message` the status text ("" when none).
  PullLineEffect line(std::string_view bytes);

  bool succeeded() const { return succeeded_; }

 private:
  bool succeeded_ = false;
};

}  // namespace lumivane::registry::pull
