/*
 * Scans one JSON text into a flat list of nodes, then answers lookups and rewrites values straight
 * from that text, without building a document. A container's node comes before its children, and
 * next leads past a whole subtree, so siblings can be walked by index. The scan marks values found
 * to be in the writer's form as canonical, which lets the write methods copy them in one piece and
 * rebuild the rest. Nodes hold offsets into the scanned text, so it has to outlive their use.
 * scan_and_remember keeps a copy per thread for remembered_scan to find again.
 */
#include "json/event_scan.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>

#include "json/number_format.hpp"
#include "json/plain_bytes.hpp"
#include "json/source.hpp"
#include "json/writer.hpp"
#include "support/utf8.hpp"

namespace lumivane::json::event_scan {

namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at `p` (bounds checked by the caller); -1 when they are not hex.
long hex4(const char* p) noexcept {
  long v = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(p[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool is_lower_hex(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

using detail::skip_plain;

// Objects with up to this many members are sorted by insertion.
constexpr std::size_t kInsertionSorted = 16;

// Keys in ascending byte order (as std::string compares them), without a call for short keys.
[[gnu::always_inline]] inline int compare_keys(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t k = 0; k < n; ++k) {
    // Plain char may be signed; without the cast, bytes from 0x80 up would sort before ASCII and
    // break the key order.
    const auto x = static_cast<unsigned char>(a[k]);
    const auto y = static_cast<unsigned char>(b[k]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

}  // namespace

// Records in ws_ that white space was passed, which later denies the enclosing container its
// canonical mark. Other control characters end the loop and are left for the caller to refuse.
[[gnu::always_inline]] inline void EventScan::skip_ws() {
  // Most calls find a token at once.
  if (i_ < text_.size() && static_cast<unsigned char>(text_[i_]) > ' ') return;
  const std::size_t start = i_;
  while (i_ < text_.size()) {
    const char c = text_[i_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++i_;
  }
  if (i_ != start) ws_ = true;
}

// False means the scan can't stand in for a parse, not that the text is bad JSON: escaped keys,
// duplicate keys and texts over kMaxScanBytes are refused too. The nodes gathered up to a failure
// are incomplete and not for use. The buffers are cleared but keep their capacity for the next
// text.
bool EventScan::scan(std::string_view text) {
  nodes_.clear();
  order_.clear();
  stack_.clear();
  if (text.size() > kMaxScanBytes) return false;
  text_ = text;
  i_ = 0;
  ws_ = false;
  skip_ws();
  if (!value(0)) return false;
  skip_ws();
  return i_ == text_.size();
}

// The string token at i_ (its opening quote); i_ ends past the closing quote. `canonical`
// turns false for an escape the writer would not write; `escaped` tells whether any was met.
[[gnu::always_inline]] inline bool EventScan::string_token(bool& canonical, bool& escaped) {
  canonical = true;
  escaped = false;
  // Most strings are plain bytes up to their closing quote.
  const std::size_t end = skip_plain(text_, i_ + 1);
  if (end < text_.size() && text_[end] == '"') {
    i_ = end + 1;
    return true;
  }
  i_ = end;
  return string_rest(canonical, escaped);
}

// The rest of a string token from i_, past its plain start.
bool EventScan::string_rest(bool& canonical, bool& escaped) {
  const std::size_t size = text_.size();
  while (i_ < size) {
    i_ = skip_plain(text_, i_);
    if (i_ >= size) break;
    const auto c = static_cast<unsigned char>(text_[i_]);
    if (c == '"') {
      ++i_;
      return true;
    }
    if (c < 0x20) return false;
    if (c >= 0x80) {
      const support::Utf8Unit u = support::utf8_next(text_.substr(i_));
      if (!u.valid) return false;
      i_ += u.size;
      continue;
    }
    if (c != '\\') {
      ++i_;
      continue;
    }
    escaped = true;
    if (i_ + 1 >= size) return false;
    switch (text_[i_ + 1]) {
      case '"':
      case '\\':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        i_ += 2;
        continue;
      case '/':
        canonical = false;
        i_ += 2;
        continue;
      case 'u':
        break;
      default:
        return false;
    }
    if (i_ + 6 > size) return false;
    const long cp = hex4(text_.data() + i_ + 2);
    if (cp < 0) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i_ + 12 > size || text_[i_ + 6] != '\\' || text_[i_ + 7] != 'u') return false;
      const long low = hex4(text_.data() + i_ + 8);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      canonical = false;
      i_ += 12;
      continue;
    }
    // The writer spells out only the control characters without a short escape, in lower case.
    const bool short_form = cp == '\b' || cp == '\f' || cp == '\n' || cp == '\r' || cp == '\t';
    if (cp >= 0x20 || short_form || !is_lower_hex(text_[i_ + 4]) || !is_lower_hex(text_[i_ + 5])) canonical = false;
    i_ += 6;
  }
  return false;
}

// Follows the JSON grammar by hand, since from_chars alone would take forms like 01. After a
// leading zero no more integer digits are read, so in 01 the 1 is left over and the caller fails
// on it.
bool EventScan::number_token(Node& n) {
  const std::size_t start = i_;
  const std::size_t size = text_.size();
  auto digits = [&] {
    const std::size_t from = i_;
    while (i_ < size && text_[i_] >= '0' && text_[i_] <= '9') ++i_;
    return i_ - from;
  };
  if (text_[i_] == '-') ++i_;
  if (i_ >= size) return false;
  if (text_[i_] == '0') {
    ++i_;
  } else if (digits() == 0) {
    return false;
  }
  bool is_float = false;
  if (i_ < size && text_[i_] == '.') {
    ++i_;
    if (digits() == 0) return false;
    is_float = true;
  }
  if (i_ < size && (text_[i_] == 'e' || text_[i_] == 'E')) {
    ++i_;
    if (i_ < size && (text_[i_] == '+' || text_[i_] == '-')) ++i_;
    if (digits() == 0) return false;
    is_float = true;
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + i_;
  n.negative = *first == '-';
  // Up to 18 digits always fit a 64-bit integer (signed or not): no conversion needed to know.
  if (!is_float && last - first - (n.negative ? 1 : 0) <= 18) {
    n.kind = Kind::Integer;
    n.canonical = !(n.negative && last - first == 2 && first[1] == '0');  // "-0" is written "0"
    return true;
  }
  if (!is_float) {
    // An integer out of 64-bit range is read as a float, as the parser does.
    if (n.negative) {
      std::int64_t v = 0;
      if (std::from_chars(first, last, v).ec == std::errc()) {
        n.kind = Kind::Integer;
        n.canonical = v != 0;  // "-0" is written "0"
        return true;
      }
    } else {
      std::uint64_t v = 0;
      // 18446744073709551615 still fits here; one more fails the conversion and falls through to
      // the float reading below.
      if (std::from_chars(first, last, v).ec == std::errc()) {
        n.kind = Kind::Integer;
        n.canonical = true;
        return true;
      }
    }
  }
  double d = 0;
  if (std::from_chars(first, last, d).ec != std::errc()) return false;  // beyond a double's range
  n.kind = Kind::Float;
  n.canonical = false;
  return true;
}

// Adds a container's node before its children, then recurses one call per level, which max_depth
// bounds. Nodes are reached by index across a recursive call because nodes_ may reallocate in it
// and leave references dangling.
bool EventScan::value(int depth) {
  skip_ws();
  if (i_ >= text_.size()) return false;
  const char c = text_[i_];
  if (c != '{' && c != '[') return scalar();
  const auto index = static_cast<std::uint32_t>(nodes_.size());
  nodes_.emplace_back();
  nodes_[index].begin = static_cast<std::uint32_t>(i_);
  if (depth + 1 > json::max_depth) return false;
  const bool object = c == '{';
  const char close = object ? '}' : ']';
  ++i_;
  // White space is tracked per container: the outer flag is put aside here and restored at the
  // end. An inner blank still reaches the outer container through its child's canonical flag.
  const bool outer_ws = std::exchange(ws_, false);
  // stack_ is shared by all open objects; the entries from base on belong to this one.
  const std::size_t base = stack_.size();
  std::uint32_t count = 0;
  bool sorted = true;
  bool children_canonical = true;
  std::string_view previous;
  skip_ws();
  if (i_ < text_.size() && text_[i_] == close) {
    ++i_;
  } else {
    for (;;) {
      std::uint32_t key_begin = 0;
      std::uint32_t key_size = 0;
      if (object) {
        skip_ws();
        if (i_ >= text_.size() || text_[i_] != '"') return false;
        bool canonical = false;
        bool escaped = false;
        key_begin = static_cast<std::uint32_t>(i_ + 1);
        // Keys are compared and written as raw bytes, so one with an escape is refused instead of
        // decoded.
        if (!string_token(canonical, escaped) || escaped) return false;
        // In {"a":1} the key's quote is at 1, so key_begin is 2; i_ then stands at 4 and the size
        // is 4 - 1 - 2 = 1.
        key_size = static_cast<std::uint32_t>(i_ - 1 - key_begin);
        skip_ws();
        if (i_ >= text_.size() || text_[i_] != ':') return false;
        ++i_;
      }
      const auto child = static_cast<std::uint32_t>(nodes_.size());
      skip_ws();
      if (i_ >= text_.size()) return false;
      // Most values are scalars: read here, without a call.
      if (text_[i_] == '{' || text_[i_] == '[') {
        if (!value(depth + 1)) return false;
      } else if (!scalar()) {
        return false;
      }
      Node& n = nodes_[child];
      children_canonical = children_canonical && n.canonical;
      if (object) {
        n.key_begin = key_begin;
        n.key_size = key_size;
        const std::string_view key(text_.data() + key_begin, key_size);
        if (count > 0) {
          const int cmp = compare_keys(key, previous);
          if (cmp == 0) return false;  // a duplicate key: the parser keeps the last one
          // Strictly ascending neighbours rule out duplicates in a sorted object. In b, a, b no
          // neighbours are equal, so the sort below has to find the repeated b.
          if (cmp < 0) sorted = false;
        }
        previous = key;
        // Pushed after the child's own scan, which has removed its entries again, so an object's
        // members lie side by side.
        stack_.push_back(child);
      }
      ++count;
      skip_ws();
      if (i_ >= text_.size()) return false;
      if (text_[i_] == ',') {
        ++i_;
        continue;
      }
      if (text_[i_] != close) return false;
      ++i_;
      break;
    }
  }
  Node& n = nodes_[index];
  n.kind = object ? Kind::Object : Kind::Array;
  n.count = count;
  n.sorted = sorted;
  if (object && !sorted) {
    if (stack_.size() - base <= kInsertionSorted) {
      // Events hold a handful of members: sorted in place, a duplicate found on the way.
      for (std::size_t k = base + 1; k < stack_.size(); ++k) {
        const std::uint32_t moved = stack_[k];
        const std::string_view moved_key = key(nodes_[moved]);
        std::size_t j = k;
        for (; j > base; --j) {
          const int cmp = compare_keys(moved_key, key(nodes_[stack_[j - 1]]));
          if (cmp == 0) return false;  // a duplicate key: the parser keeps the last one
          if (cmp > 0) break;
          stack_[j] = stack_[j - 1];
        }
        stack_[j] = moved;
      }
    } else {
      auto by_key = [this](std::uint32_t a, std::uint32_t b) {
        return compare_keys(key(nodes_[a]), key(nodes_[b])) < 0;
      };
      std::sort(stack_.begin() + static_cast<std::ptrdiff_t>(base), stack_.end(), by_key);
      for (std::size_t k = base + 1; k < stack_.size(); ++k)
        if (compare_keys(key(nodes_[stack_[k]]), key(nodes_[stack_[k - 1]])) == 0) return false;
    }
    // Nested objects have added their slices by now, so this object's indexes form one run of
    // count entries from order on. The nodes themselves stay in text order; a sorted object needs
    // no slice.
    n.order = static_cast<std::uint32_t>(order_.size());
    order_.insert(order_.end(), stack_.begin() + static_cast<std::ptrdiff_t>(base), stack_.end());
  }
  stack_.resize(base);
  n.canonical = children_canonical && sorted && !ws_;
  ws_ = outer_ws;
  nodes_[index].end = static_cast<std::uint32_t>(i_);
  nodes_[index].next = static_cast<std::uint32_t>(nodes_.size());
  return true;
}

// A string, number or literal at i_ (no white space before it).
[[gnu::always_inline]] inline bool EventScan::scalar() {
  const auto index = static_cast<std::uint32_t>(nodes_.size());
  Node& n = nodes_.emplace_back();
  n.begin = static_cast<std::uint32_t>(i_);
  const char c = text_[i_];
  if (c == '"') {
    bool canonical = false;
    bool escaped = false;
    if (!string_token(canonical, escaped)) return false;
    n.kind = Kind::String;
    n.canonical = canonical;
  } else if (c == '-' || (c >= '0' && c <= '9')) {
    if (!number_token(n)) return false;
  } else {
    std::string_view word;
    if (c == 't') word = "true";
    if (c == 'f') word = "false";
    if (c == 'n') word = "null";
    if (word.empty() || text_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    n.kind = Kind::Literal;
    n.canonical = true;
  }
  n.end = static_cast<std::uint32_t>(i_);
  n.next = index + 1;
  return true;
}

// Swapping with an empty vector gives the memory back, which clear would not. text_ is dropped as
// well, so nodes of the earlier scan are of no use until the next one.
void EventScan::release_large() {
  if (nodes_.capacity() > kKeptNodes) std::vector<Node>().swap(nodes_);
  if (order_.capacity() > kKeptNodes) std::vector<std::uint32_t>().swap(order_);
  if (stack_.capacity() > kKeptNodes) std::vector<std::uint32_t>().swap(stack_);
  text_ = {};
}

// Returns null for a null or non-object argument, so lookups can be chained. Members are compared
// one by one; object has to be a node of this scan, as its index and order slice are used.
const Node* EventScan::member(const Node* object, std::string_view name) const {
  if (object == nullptr || object->kind != Kind::Object) return nullptr;
  const Node* found = nullptr;
  // Keys are short: their sizes first, then the bytes, without a call.
  auto is = [&](const Node& n) {
    return n.key_size == name.size() && compare_keys(key(n), name) == 0;
  };
  if (!object->sorted) {
    for (std::uint32_t k = 0; k < object->count && found == nullptr; ++k) {
      const Node& n = nodes_[order_[object->order + k]];
      if (is(n)) found = &n;
    }
    return found;
  }
  std::uint32_t i = index_of(*object) + 1;
  for (std::uint32_t k = 0; k < object->count; ++k) {
    if (is(nodes_[i])) return &nodes_[i];
    i = nodes_[i].next;
  }
  return nullptr;
}

// An object is treated like an array with numbered keys: {"0":1} gives the node of 1, wherever "0"
// stands among the members.
const Node* EventScan::first_element(const Node* value) const {
  if (value == nullptr) return nullptr;
  if (value->kind == Kind::Array) return value->count == 0 ? nullptr : &nodes_[index_of(*value) + 1];
  return member(value, "0");
}

std::optional<std::string_view> EventScan::plain_string(const Node& n) const {
  if (n.kind != Kind::String) return std::nullopt;
  // Drops both quotes: a token from 5 to 9 has its text at 6, two bytes long. The view points into
  // the scanned text.
  const std::string_view inner = text_.substr(n.begin + 1, n.end - n.begin - 2);
  if (inner.find('\\') != std::string_view::npos) return std::nullopt;
  return inner;
}

// The result points into the scanned text or, when escapes had to be decoded, into scratch, and
// then ends with scratch's next change.
std::string_view EventScan::text(const Node& n, std::string& scratch) const {
  if (const auto plain = plain_string(n)) return *plain;
  scratch.clear();
  append_string(n, scratch);
  return scratch;
}

// Copies the runs between escapes and decodes each escape. The scan has checked them all, so the
// byte after a backslash and the hex digits are there and hex4 can't give -1 here.
void EventScan::append_string(const Node& n, std::string& out) const {
  const std::string_view inner = text_.substr(n.begin + 1, n.end - n.begin - 2);
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < inner.size()) {
    const std::size_t slash = inner.find('\\', i);
    if (slash == std::string_view::npos) break;
    out.append(inner.data() + run, slash - run);
    const char e = inner[slash + 1];
    std::size_t used = 2;
    switch (e) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        unsigned long cp = static_cast<unsigned long>(hex4(inner.data() + slash + 2));
        used = 6;
        if (cp >= 0xD800 && cp <= 0xDBFF) {  // the scan checked the pair
          const auto low = static_cast<unsigned long>(hex4(inner.data() + slash + 8));
          // For D83D DE00 this is 0x10000 + 0xF400 + 0x200 = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          used = 12;
        }
        support::append_utf8(out, cp);
        break;
      }
      default:  // '"', '\\', '/'
        out.push_back(e);
    }
    i = run = slash + used;
  }
  out.append(inner.data() + run, inner.size() - run);
}

std::optional<std::uint64_t> EventScan::unsigned_value(const Node& n) const {
  if (n.kind != Kind::Integer) return std::nullopt;
  if (n.negative) {
    const auto v = signed_value(n);
    // -0 is the one negative spelling that gives a value here, 0.
    if (v && *v >= 0) return static_cast<std::uint64_t>(*v);
    return std::nullopt;
  }
  std::uint64_t v = 0;
  const std::string_view t = raw(n);
  // The conversion result goes unchecked because the scan marks a number Integer only when it fits
  // 64 bits.
  std::from_chars(t.data(), t.data() + t.size(), v);
  return v;
}

std::optional<std::int64_t> EventScan::signed_value(const Node& n) const {
  if (n.kind != Kind::Integer) return std::nullopt;
  const std::string_view t = raw(n);
  if (n.negative) {
    std::int64_t v = 0;
    std::from_chars(t.data(), t.data() + t.size(), v);
    return v;
  }
  std::uint64_t v = 0;
  std::from_chars(t.data(), t.data() + t.size(), v);
  // From 9223372036854775808 up a value fits just the unsigned form, so nothing is returned.
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

void EventScan::write(std::string& out, const Node& n) const { write_value(out, n, false); }

void EventScan::write_member(std::string& out, const Node& n) const { write_member(out, n, false); }

void EventScan::write_member(std::string& out, const Node& n, bool numbers_as_sent) const {
  // `"key":value` as it lies in the text when nothing stands between the key and its value and
  // the value is in the writer's form already: one copy. (A member's key starts past its quote,
  // never at 0.)
  if (n.canonical && n.key_begin > 0 && n.begin == n.key_begin + n.key_size + 2) {
    out.append(text_.data() + n.key_begin - 1, n.end - n.key_begin + 1);
    return;
  }
  out.push_back('"');
  out.append(text_.data() + n.key_begin, n.key_size);
  out += "\":";
  write_value(out, n, numbers_as_sent);
}

void EventScan::write_numbers_as_sent(std::string& out, const Node& n) const { write_value(out, n, true); }

// Copies what is canonical and otherwise rebuilds from the parts. One float makes every container
// around it non-canonical, so those are walked down to the number, which is then copied or
// reformatted as numbers_as_sent says.
void EventScan::write_value(std::string& out, const Node& n, bool numbers_as_sent) const {
  if (n.canonical || (numbers_as_sent && (n.kind == Kind::Integer || n.kind == Kind::Float))) {
    out.append(text_.data() + n.begin, n.end - n.begin);
    return;
  }
  switch (n.kind) {
    case Kind::String: {
      std::string decoded;
      append_string(n, decoded);
      json::append_escaped(out, decoded);
      return;
    }
    case Kind::Integer:
      if (n.negative) {
        out += std::to_string(*signed_value(n));
      } else {
        out += std::to_string(*unsigned_value(n));
      }
      return;
    case Kind::Float: {
      const std::string_view t = raw(n);
      double d = 0;
      std::from_chars(t.data(), t.data() + t.size(), d);
      json::append_f64(out, d);
      return;
    }
    case Kind::Literal:
      out.append(raw(n));
      return;
    case Kind::Array: {
      out.push_back('[');
      bool first = true;
      for_each_child(n, [&](const Node& child) {
        if (!std::exchange(first, false)) out.push_back(',');
        write_value(out, child, numbers_as_sent);
      });
      out.push_back(']');
      return;
    }
    case Kind::Object: {
      out.push_back('{');
      bool first = true;
      for_each_child(n, [&](const Node& child) {
        if (!std::exchange(first, false)) out.push_back(',');
        write_member(out, child, numbers_as_sent);
      });
      out.push_back('}');
      return;
    }
  }
}

namespace {

// The scan holds a view of text, so the two have to stay together, and a change to text calls for
// a new scan.
struct RememberedScan {
  EventScan scan;
  std::string text;
  bool valid = false;
};

RememberedScan& remembered() {
  thread_local RememberedScan r;
  return r;
}

}  // namespace

// The pointer is good until the next call on the same thread, even one that fails, since the scan
// is reused. Another thread has its own.
const EventScan* scan_and_remember(std::string_view text) {
  RememberedScan& r = remembered();
  // Cleared first, so a failed scan leaves nothing to be found.
  r.valid = false;
  r.scan.release_large();  // what a large earlier event made grow
  if (r.text.capacity() > EventScan::kKeptScratchBytes && text.size() <= EventScan::kKeptScratchBytes)
    std::string().swap(r.text);
  r.text.assign(text);
  if (!r.scan.scan(r.text)) return nullptr;
  r.valid = true;
  return &r.scan;
}

// Compares the bytes, not the address, so an equal text in another buffer finds the scan as well.
const EventScan* remembered_scan(std::string_view text) {
  const RememberedScan& r = remembered();
  return r.valid && std::string_view(r.text) == text ? &r.scan : nullptr;
}

}  // namespace lumivane::json::event_scan
