// The README cut out of an Ollama library page: the input is the page. Without an editor text
// area there is none; a README found is never blank nor "No README", and keeps no site-relative
// asset link.
#include "fuzz_target.hpp"
#include "registry/ollama_details.hpp"
#include "support/text.hpp"

LUMIVANE_FUZZ_TARGET(ollama_readme) {
  using namespace lumivane;
  using fuzz::check;

  const std::optional<std::string> readme = registry::ollama::extract_ollama_readme_markdown(input, "https://o.test");
  if (input.find("id=\"editor\"") == std::string_view::npos || input.find("</textarea") == std::string_view::npos) {
    check(!readme, "a README from a page without an editor text area");
    return;
  }
  if (!readme) return;
  const std::string_view trimmed = support::trim_unicode(*readme);
  check(!trimmed.empty() && !support::iequals_ascii(trimmed, "no readme"), "a blank or \"No README\" README");
  for (std::string_view relative : {"src=\"/assets/", "src=\"/public/", "](/assets/", "]( /assets/"})
    check(readme->find(relative) == std::string::npos, "a site-relative asset link left in the README");
  // Every replacement but the links shortens the text; the links add the site's address.
  check(readme->size() <= input.size() * (1 + std::string_view("https://o.test").size()),
        "a README longer than its replacements allow");
}
