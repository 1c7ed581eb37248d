/*
 * Turns a raw query string into a typed search or details record, or into the rejection to answer
 * with; both readers share one template.
 */
#include "api/registry_queries.hpp"

#include <optional>
#include <utility>

#include "web/extract.hpp"

namespace lumivane::api {

namespace {

// Query must be default-constructible and have a static json_record(), which tells read_query the
// fields to fill.
template <typename Query>
support::Result<Query, web::Rejection> read_query_record(std::string_view raw_query) {
  Query query;
  if (std::optional<web::Rejection> refused = web::read_query(raw_query, Query::json_record(), &query))
    return support::fail(std::move(*refused));
  return query;
}

}  // namespace

support::Result<registry::SearchQuery, web::Rejection> read_search_query(std::string_view raw_query) {
  return read_query_record<registry::SearchQuery>(raw_query);
}

support::Result<registry::DetailsQuery, web::Rejection> read_details_query(std::string_view raw_query) {
  return read_query_record<registry::DetailsQuery>(raw_query);
}

}  // namespace lumivane::api
