#pragma once
// Logging facade: levels, a per-target filter from LOG_FILTER, structured key=value fields.
//
//   log_info("lumivane::boot", "provider discovery finished",
//            {{"ollama", ollama_url}, {"lmstudio", lmstudio_url}, {"took_ms", 12}});
//
// writes to standard output:
//
//   2026-12-16T09:00:00.123Z  INFO lumivane::boot: provider discovery finished ollama=... ...
//
// The level check runs before anything is formatted; field values are only referenced
// (no copies, no allocation) until the line is known to be wanted.

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumivane::support {

// Severity of one line, most severe first.
enum class LogLevel : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Most verbose level let through; Off lets nothing through.
enum class LevelFilter : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(LogLevel level) noexcept;

// One field value, held by reference: string-like values must outlive the log call, which
// temporaries written in the call's argument list do.
class LogValue {
 public:
  LogValue(std::string_view s) noexcept : kind_(Kind::Str), str_(s) {}
  LogValue(const std::string& s) noexcept : kind_(Kind::Str), str_(s) {}
  LogValue(const char* s) noexcept : kind_(Kind::Str), str_(s ? std::string_view(s) : std::string_view()) {}
  template <std::same_as<bool> B>
  LogValue(B b) noexcept : kind_(Kind::Bool), u_(b ? 1 : 0) {}
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) LogValue(I v)
  noexcept {
    if constexpr (std::is_signed_v<I>) {
      kind_ = Kind::Int;
      i_ = static_cast<std::int64_t>(v);
    } else {
      kind_ = Kind::Uint;
      u_ = static_cast<std::uint64_t>(v);
    }
  }
  template <std::floating_point F>
  LogValue(F v) noexcept : kind_(Kind::Double), d_(static_cast<double>(v)) {}

  // The value as text, unquoted.
  std::string to_string() const;

 private:
  enum class Kind : std::uint8_t { Str, Bool, Int, Uint, Double };
  Kind kind_;
  std::string_view str_{};
  union {
    std::int64_t i_;
    std::uint64_t u_ = 0;
    double d_;
  };
};

struct LogField {
  std::string_view key;
  LogValue value;
};

using LogFields = std::initializer_list<LogField>;

// A parsed LOG_FILTER: comma-separated directives, each a bare level (the default) or
// `target=level`. A target matches itself and every target below it at a "::" boundary
// ("lumivane" matches "lumivane::server" but not "lumivanex"); the longest matching
// target wins, otherwise the default applies. Levels: off, error, warn, info, debug,
// trace (any letter case). Empty directives are skipped; later directives replace
// earlier ones for the same target. Without a bare level, targets that no directive
// matches are off; a text with no directive at all means "info".
class LogFilter {
 public:
  LogFilter() = default;  // "info"
  explicit LogFilter(LevelFilter default_level) : default_(default_level) {}

  // std::nullopt when any directive does not parse.
  static std::optional<LogFilter> try_parse(std::string_view text);
  // Like try_parse, but a text that does not parse gives "info" as a whole.
  static LogFilter parse(std::string_view text);

  LevelFilter level_for(std::string_view target) const noexcept;
  bool enabled(LogLevel level, std::string_view target) const noexcept {
    return static_cast<int>(level) <= static_cast<int>(level_for(target));
  }
  // The most verbose level any target can reach.
  LevelFilter max_level() const noexcept;

  LevelFilter default_level() const noexcept { return default_; }
  const std::vector<std::pair<std::string, LevelFilter>>& directives() const noexcept { return directives_; }

 private:
  LevelFilter default_ = LevelFilter::Info;
  std::vector<std::pair<std::string, LevelFilter>> directives_;  // target -> level
};

// Sets the filter from the LOG_FILTER environment variable ("info" when unset or empty;
// a value that does not parse gives "info" and one WARN line saying so). Call once at
// start-up; until then the filter is "info".
void init_logging();
// Sets the filter from the given text, same rules (without the WARN line).
void init_logging(std::string_view filter);
// Replaces the filter.
void set_log_filter(LogFilter filter);
LogFilter current_log_filter();

namespace detail {
struct CaptureState;
// Most verbose level of the current filter: the fast rejection path.
inline std::atomic<int> MAX_LOG_LEVEL{static_cast<int>(LevelFilter::Info)};
bool filter_allows(LogLevel level, std::string_view target) noexcept;
void write_log(LogLevel level, std::string_view target, std::string_view message, LogFields fields);
}  // namespace detail

inline bool log_enabled(LogLevel level, std::string_view target) noexcept {
  if (static_cast<int>(level) > detail::MAX_LOG_LEVEL.load(std::memory_order_relaxed)) return false;
  return detail::filter_allows(level, target);
}

inline void log(LogLevel level, std::string_view target, std::string_view message, LogFields fields = {}) {
  if (log_enabled(level, target)) detail::write_log(level, target, message, fields);
}
inline void log_error(std::string_view target, std::string_view message, LogFields fields = {}) {
  log(LogLevel::Error, target, message, fields);
}
inline void log_warn(std::string_view target, std::string_view message, LogFields fields = {}) {
  log(LogLevel::Warn, target, message, fields);
}
inline void log_info(std::string_view target, std::string_view message, LogFields fields = {}) {
  log(LogLevel::Info, target, message, fields);
}
inline void log_debug(std::string_view target, std::string_view message, LogFields fields = {}) {
  log(LogLevel::Debug, target, message, fields);
}
inline void log_trace(std::string_view target, std::string_view message, LogFields fields = {}) {
  log(LogLevel::Trace, target, message, fields);
}

// The line as written (without the line end):
// "<UTC time, milliseconds, Z> <level, right-aligned to 5> <target>: <message> k=v k=v".
// A value is quoted (with \" \\ \n \r \t and \u{..} escapes) when it is empty or holds a
// space, a control character, '"' or '='.
std::string format_log_line(std::chrono::system_clock::time_point time, LogLevel level, std::string_view target,
                            std::string_view message, LogFields fields);

// One line caught by a LogCapture.
struct CapturedLog {
  LogLevel level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;  // values unquoted
  std::string line;                                         // as it would have been written

  // Value of the first field with this key.
  std::optional<std::string> field(std::string_view key) const;
};

// For tests: while alive, lines that pass the filter go here instead of standard output (the most
// recently made capture wins). Constructed with a filter text, it also applies that filter
// and puts the previous one back when destroyed.
class LogCapture {
 public:
  LogCapture();
  explicit LogCapture(std::string_view filter);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedLog> records() const;
  std::vector<std::string> lines() const;
  // True when some captured line has this level and message.
  bool contains(LogLevel level, std::string_view message) const;
  void clear();

 private:
  std::unique_ptr<detail::CaptureState> state_;
  std::optional<LogFilter> previous_filter_;
};

}  // namespace lumivane::support
