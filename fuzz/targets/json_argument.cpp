// The typed JSON reader in argument mode: the input is a command's argument object (parsed
// as the command layer parses it); its `settings` and `request` members are read as records.
#include <nlohmann/json.hpp>

#include "config/settings.hpp"
#include "fuzz_target.hpp"
#include "json/reader.hpp"
#include "providers/actions.hpp"

namespace lumivane::fuzz {
namespace {

template <class T>
void read_argument(const nlohmann::json& args, std::string_view key, std::string_view command) {
  std::string error;
  const std::optional<T> value = json::read_argument<T>(args, key, command, error);
  if (value) {
    check(error.empty(), "an argument read with an error text");
    return;
  }
  const std::string prefix = "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
  check(error.starts_with(prefix) && error.size() > prefix.size(), "an argument refused without its message");
}

}  // namespace
}  // namespace lumivane::fuzz

LUMIVANE_FUZZ_TARGET(json_argument) {
  using namespace lumivane;
  const nlohmann::json args = nlohmann::json::parse(input.begin(), input.end(), nullptr, /*allow_exceptions=*/false);
  if (args.is_discarded()) return;
  fuzz::read_argument<config::Settings>(args, "settings", "save_app_settings");
  fuzz::read_argument<providers::LoadRequest>(args, "request", "load_model");
}
