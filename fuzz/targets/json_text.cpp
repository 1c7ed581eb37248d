// The typed JSON reader in text mode, on the records whose text comes from outside: the
// settings file and the settings body, two provider replies with free-form members, and a
// free-form value. What is read is written again and must read back to the same value.
#include <nlohmann/json.hpp>

#include "adapters/lmstudio/capabilities.hpp"
#include "adapters/ollama/capabilities.hpp"
#include "config/settings.hpp"
#include "fuzz_target.hpp"
#include "json/reader.hpp"
#include "support/utf8.hpp"

namespace lumivane::fuzz {
namespace {

// The error a reader may throw: a message with a position inside the text when it has one.
void check_error(const json::ReadError& e, std::string_view text) {
  check(!e.message.empty(), "a read error without a message");
  if (e.has_position()) {
    std::size_t lines = 1;
    for (char c : text) lines += c == '\n';
    check(e.line <= lines, "a read error positioned after the last line");
  }
  check(support::is_valid_utf8(e.detail()), "a read error text that is not UTF-8");
}

template <class T>
std::optional<T> try_read(std::string_view text) {
  try {
    return json::read_text<T>(text);
  } catch (const json::ReadError& e) {
    check_error(e, text);
    return std::nullopt;
  }
}

template <class T>
T read_back(const std::string& written, std::string_view what) {
  try {
    return json::read_text<T>(written);
  } catch (const json::ReadError& e) {
    violated(std::string(what) + " does not read back: " + e.detail() + "\n" + written);
  }
}

}  // namespace
}  // namespace lumivane::fuzz

LUMIVANE_FUZZ_TARGET(json_text) {
  using namespace lumivane;
  using fuzz::check;
  if (auto s = fuzz::try_read<config::Settings>(input)) {
    check(fuzz::read_back<config::Settings>(config::settings_to_file_text(*s), "the settings file text") == *s,
          "the settings file text reads back different settings");
    check(fuzz::read_back<config::Settings>(config::settings_to_json(*s), "the compact settings") == *s,
          "the compact settings read back different settings");
  }
  if (auto v = fuzz::try_read<nlohmann::json>(input)) {
    check(fuzz::read_back<nlohmann::json>(json::dump(*v), "a free-form value") == *v,
          "a free-form value reads back different");
  }
  if (auto show = fuzz::try_read<adapters::ollama::ShowDetailsResponse>(input)) {
    if (show->model_info) json::dump(*show->model_info);
  }
  if (auto loaded = fuzz::try_read<adapters::lmstudio::CapabilitiesList>(input)) {
    if (loaded->models) {
      for (const auto& row : *loaded->models) {
        if (row.load_config) json::dump(*row.load_config);
      }
    }
  }
}
