#pragma once
// One pass over a streamed event's JSON without building a tree: the scan validates the text
// the way the payload parser does, records where every value lies (a flat list of spans, no
// copies), and can write any value back exactly as json::dump would write the parsed value
// (members in ascending byte order, compact, strings and numbers in the writer's forms).
// Values already in that form are copied as one span.
//
// The scan declines (scan() is false) whatever it cannot read with certainty: text that is
// not JSON, nesting deeper than json::max_depth, member keys holding escapes, duplicate keys,
// numbers out of a double's range, text longer than kMaxScanBytes. A caller then falls back to
// the parser, so a decline only costs speed.
//
//   EventScan scan;                      // reused event after event: no allocation once warm
//   if (scan.scan(payload)) {
//     const Node* choice = scan.first_element(scan.member(scan.root(), "choices"));
//     ...
//   }
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumivane::json::event_scan {

inline constexpr std::size_t kMaxScanBytes = 64 * 1024 * 1024;

enum class Kind : std::uint8_t { Object, Array, String, Integer, Float, Literal };

struct Node {
  std::uint32_t begin = 0;      // the value's text: [begin, end) of the scanned text
  std::uint32_t end = 0;
  std::uint32_t key_begin = 0;  // a member's key, between its quotes (never escaped)
  std::uint32_t key_size = 0;
  std::uint32_t next = 0;         // the node after this value's subtree
  std::uint32_t order = 0;        // an unsorted object: where its members' sorted order starts
  std::uint32_t count = 0;        // members or elements
  Kind kind = Kind::Literal;
  bool canonical = false;  // the text is already the writer's form: copied as it is
  bool sorted = true;      // an object's members come in ascending key order
  bool negative = false;   // an integer with a minus sign
};

class EventScan {
 public:
  // Scans one JSON value (no surrounding white space expected, though it is allowed). False
  // when the text must go to the parser instead.
  bool scan(std::string_view text);

  const Node* root() const { return nodes_.empty() ? nullptr : &nodes_[0]; }
  std::string_view text() const { return text_; }

  // Member `key` of an object node; null for a missing member or another kind of node.
  const Node* member(const Node* object, std::string_view key) const;
  // Element 0 of an array, or member "0" of an object.
  const Node* first_element(const Node* value) const;
  // The members of an object in ascending key order, or the elements of an array; calls
  // f(const Node&) for each.
  template <class F>
  void for_each_child(const Node& n, F&& f) const {
    if (n.kind == Kind::Object && !n.sorted) {
      for (std::uint32_t k = 0; k < n.count; ++k) f(nodes_[order_[n.order + k]]);
      return;
    }
    std::uint32_t i = index_of(n) + 1;
    for (std::uint32_t k = 0; k < n.count; ++k) {
      f(nodes_[i]);
      i = nodes_[i].next;
    }
  }

  std::string_view key(const Node& n) const { return {text_.data() + n.key_begin, n.key_size}; }
  std::string_view raw(const Node& n) const { return text_.substr(n.begin, n.end - n.begin); }

  // The decoded text of a string node (appended to `out`).
  void append_string(const Node& n, std::string& out) const;
  // A string node's text without escapes, as a view; nothing when it holds escapes.
  std::optional<std::string_view> plain_string(const Node& n) const;
  // A string node's text: a view of the event when it holds no escape, else decoded into
  // `scratch` (replacing what it held).
  std::string_view text(const Node& n, std::string& scratch) const;
  // A scratch buffer that a large text made grow past kKeptScratchBytes is let go, so one
  // kept from event to event holds only what ordinary texts need.
  static void trim_scratch(std::string& scratch) {
    if (scratch.capacity() > kKeptScratchBytes) std::string().swap(scratch);
  }
  static constexpr std::size_t kKeptScratchBytes = 64 * 1024;
  // An integer node that is not negative (as json::unsigned_of reads it).
  std::optional<std::uint64_t> unsigned_value(const Node& n) const;
  // An integer node that fits a signed 64-bit value.
  std::optional<std::int64_t> signed_value(const Node& n) const;

  // Appends the value as json::dump writes its parse.
  void write(std::string& out, const Node& n) const;
  // Appends a member of an object (one of the nodes for_each_child gives for an object) as
  // json::dump writes it: its key, a colon and its value.
  void write_member(std::string& out, const Node& member) const;

  // The same with every number as it was sent: as json::dump writes the value a reader that
  // keeps number texts (json::Rewritable) made of it.
  void write_numbers_as_sent(std::string& out, const Node& n) const;

  // Gives back the buffers a large event made grow (past kKeptNodes values): a scan kept for
  // the next event holds only what ordinary events need.
  void release_large();
  static constexpr std::size_t kKeptNodes = 4096;

 private:
  std::uint32_t index_of(const Node& n) const { return static_cast<std::uint32_t>(&n - nodes_.data()); }
  bool value(int depth);
  bool scalar();
  void write_value(std::string& out, const Node& n, bool numbers_as_sent) const;
  void write_member(std::string& out, const Node& member, bool numbers_as_sent) const;
  bool string_token(bool& canonical, bool& escaped);
  bool string_rest(bool& canonical, bool& escaped);
  bool number_token(Node& n);
  void skip_ws();

  std::string_view text_;
  std::size_t i_ = 0;
  bool ws_ = false;  // white space was skipped since the innermost open container began
  std::vector<Node> nodes_;
  std::vector<std::uint32_t> order_;  // sorted member indices of unsorted objects
  std::vector<std::uint32_t> stack_;  // members of the objects being scanned
};

// The event a stamp last scanned on this thread, kept with a copy of its text: the accounting
// of the same event (which reads the same bytes just after) takes that scan instead of scanning
// again. A lookup compares the bytes, so it finds only a scan of exactly the text asked for.
//
// Scans a copy of `text` and remembers it; the scan, or null when the scan declines.
const EventScan* scan_and_remember(std::string_view text);
// The remembered scan of exactly `text` (the same bytes), or null.
const EventScan* remembered_scan(std::string_view text);

}  // namespace lumivane::json::event_scan
