// The typed JSON reader in body mode: the first line of the input is the request's content
// type, the rest its body. Read as the routes read it: settings, a load request and a
// free-form value.
#include <nlohmann/json.hpp>

#include "config/settings.hpp"
#include "fuzz_target.hpp"
#include "providers/actions.hpp"
#include "support/utf8.hpp"
#include "web/extract.hpp"

namespace lumivane::fuzz {
namespace {

template <class T>
void read_body(std::string_view content_type, std::string_view body) {
  web::BodyResult<T> r = web::read_json_body<T>(content_type, body);
  const bool json_type = web::is_json_content_type(content_type);
  if (!json_type) {
    check(!r.value && r.rejection.status == 415, "a body of another content type was not refused with 415");
    return;
  }
  if (r.value) return;
  const int status = r.rejection.status;
  check(status == 400 || status == 422, "a body refused with a status other than 400 or 422");
  const std::string_view text = r.rejection.text;
  check(text.starts_with(status == 400 ? "Failed to parse the request body as JSON: "
                                       : "Failed to deserialize the JSON body into the target type: "),
        "a body rejection without its prefix");
  check(support::is_valid_utf8(text), "a body rejection text that is not UTF-8");
}

}  // namespace
}  // namespace lumivane::fuzz

LUMIVANE_FUZZ_TARGET(json_body) {
  using namespace lumivane;
  const std::size_t nl = input.find('\n');
  const std::string_view content_type = nl == std::string_view::npos ? input : input.substr(0, nl);
  const std::string_view body = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  fuzz::read_body<config::Settings>(content_type, body);
  fuzz::read_body<providers::LoadRequest>(content_type, body);
  fuzz::read_body<nlohmann::json>(content_type, body);
}
