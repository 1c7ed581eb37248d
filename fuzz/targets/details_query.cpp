// The details route's query reader: the input is the query (after "?", still encoded), read
// into a DetailsQuery and compared with the decoded pairs; the sibling list made from
// `siblings` holds every non-blank comma-separated piece, trimmed, in order.
#include <algorithm>
#include <map>

#include "fuzz_target.hpp"
#include "api/registry_queries.hpp"
#include "registry/details.hpp"
#include "support/text.hpp"
#include "web/extract.hpp"

LUMIVANE_FUZZ_TARGET(details_query) {
  using namespace lumivane;
  using fuzz::check;

  // What the reader must give: the first repeated known key or the first missing required one
  // (in declaration order) refuses the query.
  std::optional<std::string> refusal;
  std::map<std::string, std::string> values;
  for (auto& [name, value] : web::parse_query(input)) {
    if (name != "source" && name != "id" && name != "siblings") continue;
    if (values.count(name)) {
      refusal = "duplicate field `" + name + "`";
      break;
    }
    values[name] = value;
  }
  if (!refusal) {
    for (const char* required : {"source", "id"}) {
      if (!values.count(required)) {
        refusal = std::string("missing field `") + required + "`";
        break;
      }
    }
  }

  auto read = api::read_details_query(input);
  if (refusal) {
    check(!read, "a details query read that must be refused");
    check(read.error().status == 400, "a details query refused with a status other than 400");
    check(read.error().text == std::string(web::kQueryRejectionPrefix) + *refusal,
          "a details query refused with the wrong text");
    return;
  }
  check(read.has_value(), "a details query refused that must be read");
  check(read->source == values.at("source") && read->id == values.at("id"), "a details field read wrongly");
  const auto given = values.find("siblings");
  check(read->siblings == (given == values.end() ? std::nullopt : std::optional<std::string>(given->second)),
        "the siblings read wrongly");

  // The sibling list against a plain split.
  std::vector<std::string> expected;
  if (read->siblings) {
    std::string_view rest = *read->siblings;
    for (;;) {
      const auto comma = rest.find(',');
      const std::string_view piece = support::trim_unicode(rest.substr(0, comma));
      if (!piece.empty()) expected.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  const std::vector<std::string> siblings = registry::sibling_list(read->siblings);
  check(siblings == expected, "the sibling list differs from the split of `siblings`");
  for (const std::string& s : siblings) {
    check(!s.empty() && s.find(',') == std::string::npos, "a sibling empty or holding a comma");
    check(support::trim_unicode(s) == s, "a sibling not trimmed");
  }
}
