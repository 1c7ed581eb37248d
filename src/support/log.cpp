/*
 * Decides whether a log record is wanted, formats it as one text line and sends it either to
 * standard output or to the newest live capture. The filter sits behind a shared mutex, while its
 * most verbose level is mirrored in an atomic that the inline check reads first; set_log_filter
 * updates both together. Captures are kept on a stack under a mutex of their own, and that mutex
 * also guards the records they hold. Filter texts are parsed completely before they are installed,
 * so a bad directive never leaves a half-applied filter.
 */
#include "support/log.hpp"

#include "support/text.hpp"

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

namespace lumivane::support {

namespace {

constexpr std::string_view LOG_TARGET = "lumivane::support";

std::optional<LevelFilter> parse_level(std::string_view s) {
  const std::string lower = to_lower_ascii(s);
  if (lower == "off") return LevelFilter::Off;
  if (lower == "error") return LevelFilter::Error;
  if (lower == "warn") return LevelFilter::Warn;
  if (lower == "info") return LevelFilter::Info;
  if (lower == "debug") return LevelFilter::Debug;
  if (lower == "trace") return LevelFilter::Trace;
  return std::nullopt;
}

// Colons are checked only at the two ends: "a::b" and "a:b" pass, ":a" and "a::" do not.
bool valid_target(std::string_view t) {
  if (t.empty() || t.front() == ':' || t.back() == ':') return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '-' || c == '.';
  });
}

// `target` is `prefix` itself or lies below it at a "::" boundary.
bool target_matches(std::string_view target, std::string_view prefix) {
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

// The current filter; readers hold the shared lock only while they evaluate it.
struct FilterSlot {
  // Held shared to evaluate or copy the filter, exclusively to replace it.
  std::shared_mutex mutex;
  LogFilter filter;
};

// The logging state below is never destroyed, so threads still running while the process
// exits can log safely.
FilterSlot& filter_slot() {
  static auto* slot = new FilterSlot();
  return *slot;
}

// The pattern is the bare text because format_log_line has already put in time and level. The
// level is trace because filtering is done before a line gets here; spdlog's default of info would
// drop debug and trace lines.
spdlog::logger& output_logger() {
  static auto* logger = [] {
    auto* l = new spdlog::logger("lumivane", std::make_shared<spdlog::sinks::stdout_sink_mt>());
    l->set_pattern("%v");
    l->set_level(spdlog::level::trace);
    return l;
  }();
  return *logger;
}

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return spdlog::level::err;
    case LogLevel::Warn:
      return spdlog::level::warn;
    case LogLevel::Info:
      return spdlog::level::info;
    case LogLevel::Debug:
      return spdlog::level::debug;
    case LogLevel::Trace:
      return spdlog::level::trace;
  }
  return spdlog::level::info;
}

void append_escaped_char(std::string& out, char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  auto u = static_cast<unsigned char>(c);
  if (u < 0x20 || u == 0x7f) {
    char buf[12];
    std::snprintf(buf, sizeof buf, "\\u{%x}", u);
    out += buf;
  } else {
    out += c;
  }
}

// A backslash alone does not call for quotes: a\b is written as it is, and the backslash is
// doubled only when something else forces quoting.
bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
  return std::any_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f || c == '"' || c == '=';
  });
}

void append_value(std::string& out, std::string_view v) {
  if (!needs_quotes(v)) {
    out += v;
    return;
  }
  out += '"';
  for (char c : v) append_escaped_char(out, c);
  out += '"';
}

// Control characters would break the one-line-per-record layout; everything else is kept.
void append_message(std::string& out, std::string_view m) {
  for (char c : m) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      append_escaped_char(out, c);
    } else {
      out += c;
    }
  }
}

void append_timestamp(std::string& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // floor rounds towards the past, unlike duration_cast, so the time of day is never negative: 1
  // ms before the epoch gives 1969-12-31T23:59:59.999Z.
  const auto ms = floor<milliseconds>(time);
  const auto day = floor<days>(ms);
  const year_month_day ymd{day};
  const hh_mm_ss hms{ms - day};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()), static_cast<int>(hms.subseconds().count()));
  out += buf;
}

std::mutex& capture_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

}  // namespace

namespace detail {

struct CaptureState {
  std::vector<CapturedLog> records;
};

namespace {
// Live captures, most recent last; guarded by capture_mutex().
std::vector<CaptureState*>& capture_stack() {
  static auto* stack = new std::vector<CaptureState*>();
  return *stack;
}
}  // namespace

bool filter_allows(LogLevel level, std::string_view target) noexcept {
  auto& slot = filter_slot();
  std::shared_lock lock(slot.mutex);
  return slot.filter.enabled(level, target);
}

// Does no filtering itself; callers go through log_enabled first. The line is formatted before the
// mutex is taken, so threads wait for one another only while a record is stored.
void write_log(LogLevel level, std::string_view target, std::string_view message, LogFields fields) {
  std::string line = format_log_line(std::chrono::system_clock::now(), level, target, message, fields);
  {
    // Held until the record is stored, since a capture ending on another thread needs the same
    // mutex to unregister. The block closes before the output, so writing to standard output does
    // not hold it.
    std::lock_guard lock(capture_mutex());
    auto& stack = capture_stack();
    if (!stack.empty()) {
      CapturedLog rec{level, std::string(target), std::string(message), {}, std::move(line)};
      rec.fields.reserve(fields.size());
      // Fields only refer to the caller's memory, so a record that outlives the call needs its own
      // copies.
      for (const auto& f : fields) rec.fields.emplace_back(std::string(f.key), f.value.to_string());
      stack.back()->records.push_back(std::move(rec));
      return;
    }
  }
  output_logger().log(to_spdlog(level), spdlog::string_view_t(line.data(), line.size()));
}

}  // namespace detail

std::string_view level_name(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::Error:
      return "ERROR";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Trace:
      return "TRACE";
  }
  return "INFO";
}

std::string LogValue::to_string() const {
  switch (kind_) {
    case Kind::Str:
      return std::string(str_);
    case Kind::Bool:
      return u_ ? "true" : "false";
    case Kind::Int:
      return std::to_string(i_);
    case Kind::Uint:
      return std::to_string(u_);
    case Kind::Double: {
      char buf[32];
      // Gives the shortest text that reads back as the same double, whatever the locale: 0.1 stays
      // "0.1". The longest such text fits in the buffer.
      auto res = std::to_chars(buf, buf + sizeof buf, d_);
      return std::string(buf, res.ptr);
    }
  }
  return {};
}

// Walks the text comma by comma and gives up at the first bad directive. "warn,
// lumivane::boot=debug" gives default warn and one directive; "lumivane::boot=debug" alone sets
// the default to off; "" or "," leaves it at info.
std::optional<LogFilter> LogFilter::try_parse(std::string_view text) {
  LogFilter f;
  std::optional<LevelFilter> bare;
  bool any = false;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view piece = trim_ascii_space(text.substr(0, comma));
    if (!piece.empty()) {
      any = true;
      // Splits at the first '=', so "a=b=info" is refused because "b=info" is no level.
      const auto eq = piece.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(piece);
        if (!level) return std::nullopt;
        bare = level;
      } else {
        const std::string_view target = trim_ascii_space(piece.substr(0, eq));
        auto level = parse_level(trim_ascii_space(piece.substr(eq + 1)));
        if (!level || !valid_target(target)) return std::nullopt;
        // Replacing in place keeps one entry per target, so level_for never meets two equal
        // prefixes with different levels.
        auto it =
            std::find_if(f.directives_.begin(), f.directives_.end(), [&](const auto& d) { return d.first == target; });
        if (it != f.directives_.end()) {
          it->second = *level;
        } else {
          f.directives_.emplace_back(std::string(target), *level);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (bare) {
    f.default_ = *bare;
  } else if (any) {
    f.default_ = LevelFilter::Off;
  }
  return f;
}

LogFilter LogFilter::parse(std::string_view text) {
  auto f = try_parse(text);
  return f ? std::move(*f) : LogFilter();
}

// Scans all directives, as they are kept in order of first appearance and not by length. With
// lumivane=warn and lumivane::boot=debug, the target "lumivane::boot::x" matches both and gets
// debug (14 characters against 8), while "lumivane::server" gets warn.
LevelFilter LogFilter::level_for(std::string_view target) const noexcept {
  LevelFilter best = default_;
  std::size_t best_len = 0;
  bool found = false;
  for (const auto& [prefix, level] : directives_) {
    if ((!found || prefix.size() > best_len) && target_matches(target, prefix)) {
      best = level;
      best_len = prefix.size();
      found = true;
    }
  }
  return best;
}

// The default counts too, which makes this an upper bound for every target: the atomic check can
// only reject lines that the full filter would reject as well.
LevelFilter LogFilter::max_level() const noexcept {
  LevelFilter m = default_;
  for (const auto& d : directives_) m = std::max(m, d.second);
  return m;
}

void set_log_filter(LogFilter filter) {
  // Must be read before the filter is moved into the slot.
  const int max = static_cast<int>(filter.max_level());
  auto& slot = filter_slot();
  std::unique_lock lock(slot.mutex);
  slot.filter = std::move(filter);
  // Stored under the exclusive lock, so that two threads setting filters cannot leave the level of
  // one beside the filter of the other. Relaxed order is enough, as the filter itself is read
  // under the mutex.
  detail::MAX_LOG_LEVEL.store(max, std::memory_order_relaxed);
}

LogFilter current_log_filter() {
  auto& slot = filter_slot();
  std::shared_lock lock(slot.mutex);
  return slot.filter;
}

void init_logging() {
  output_logger();
  const char* env = std::getenv("LOG_FILTER");
  const std::string_view text = env ? std::string_view(env) : std::string_view();
  auto parsed = LogFilter::try_parse(text);
  set_log_filter(parsed ? std::move(*parsed) : LogFilter());
  // Moving the filter out leaves the optional engaged, so this still tells whether parsing
  // succeeded. It comes after set_log_filter because the fallback filter must be in force to let
  // the warning through.
  if (!parsed) log_warn(LOG_TARGET, "LOG_FILTER does not parse; using info", {{"filter", text}});
}

void init_logging(std::string_view filter) {
  output_logger();
  set_log_filter(LogFilter::parse(filter));
}

std::string format_log_line(std::chrono::system_clock::time_point time, LogLevel level, std::string_view target,
                            std::string_view message, LogFields fields) {
  std::string out;
  out.reserve(64 + target.size() + message.size() + fields.size() * 24);
  append_timestamp(out, time);
  out += ' ';
  const std::string_view name = level_name(level);
  // Level names have at most five letters, so the unsigned subtraction cannot wrap; "INFO" gets
  // one space.
  out.append(5 - name.size(), ' ');
  out += name;
  out += ' ';
  out += target;
  out += ": ";
  append_message(out, message);
  for (const auto& f : fields) {
    out += ' ';
    out += f.key;
    out += '=';
    append_value(out, f.value.to_string());
  }
  return out;
}

std::optional<std::string> CapturedLog::field(std::string_view key) const {
  for (const auto& [k, v] : fields) {
    if (k == key) return v;
  }
  return std::nullopt;
}

LogCapture::LogCapture() : state_(std::make_unique<detail::CaptureState>()) {
  std::lock_guard lock(capture_mutex());
  detail::capture_stack().push_back(state_.get());
}

// Delegating means the object counts as constructed once it is registered: if the body throws, the
// destructor still runs and unregisters it.
LogCapture::LogCapture(std::string_view filter) : LogCapture() {
  previous_filter_ = current_log_filter();
  set_log_filter(LogFilter::parse(filter));
}

LogCapture::~LogCapture() {
  // Puts back the filter found at construction, so captures that set filters must end in reverse
  // order of their creation, or an outdated filter returns.
  if (previous_filter_) set_log_filter(std::move(*previous_filter_));
  std::lock_guard lock(capture_mutex());
  auto& stack = detail::capture_stack();
  // Removes by value instead of popping the last entry, so captures may leave the stack in any
  // order.
  stack.erase(std::remove(stack.begin(), stack.end(), state_.get()), stack.end());
}

// Returns a copy made under the mutex, as other threads may be adding records meanwhile.
std::vector<CapturedLog> LogCapture::records() const {
  std::lock_guard lock(capture_mutex());
  return state_->records;
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(capture_mutex());
  std::vector<std::string> out;
  out.reserve(state_->records.size());
  for (const auto& r : state_->records) out.push_back(r.line);
  return out;
}

bool LogCapture::contains(LogLevel level, std::string_view message) const {
  std::lock_guard lock(capture_mutex());
  return std::any_of(state_->records.begin(), state_->records.end(),
                     [&](const CapturedLog& r) { return r.level == level && r.message == message; });
}

void LogCapture::clear() {
  std::lock_guard lock(capture_mutex());
  state_->records.clear();
}

}  // namespace lumivane::support
