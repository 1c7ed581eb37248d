// The model search's query reader: the input is the raw query (after "?", still encoded). It
// reads a query or refuses it with the query rejection, never anything else.
#include "fuzz_target.hpp"
#include "api/registry_queries.hpp"
#include "web/extract.hpp"

LUMIVANE_FUZZ_TARGET(search_query) {
  using namespace lumivane;
  using fuzz::check;
  auto read = api::read_search_query(input);
  if (!read) {
    check(read.error().status == 400, "a search query refused with a status other than 400");
    check(read.error().text.starts_with(web::kQueryRejectionPrefix), "a search query refused with another text");
  }
}
