// The Hub's paging header: the input is a Link header value. A "next" address is a piece of
// the header, without its angle brackets, and only where a part says rel=next; the origin
// check that guards following it never throws and accepts only the Hub's own origin.
#include "fuzz_target.hpp"
#include "registry/hf_search.hpp"
#include "support/text.hpp"

LUMIVANE_FUZZ_TARGET(link_header) {
  using namespace lumivane;
  using fuzz::check;
  const std::optional<std::string> next = registry::hf_search::parse_hf_next_link(input);
  if (!next) return;
  check(input.find("rel=next") != std::string_view::npos || input.find("rel=\"next\"") != std::string_view::npos,
        "a next address without rel=next");
  check(next->empty() || input.find(*next) != std::string_view::npos, "a next address that is not in the header");
  check(!next->starts_with('<') && !next->ends_with('>'), "a next address with its angle brackets");
  if (registry::hf_search::same_origin(*next, "https://huggingface.co")) {
    check(support::to_lower_ascii(*next).find("huggingface.co") != std::string::npos,
          "a foreign address taken for the Hub's origin");
  }
}
