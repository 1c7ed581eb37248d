#pragma once
// The query strings of the model registry's routes, read into the registry's query records.
// Both take the raw query (after "?", still encoded); unknown keys are ignored, and a query
// that cannot be read gives the rejection the server answers with (400, "Failed to
// deserialize query string: ...").
#include <string_view>

#include "registry/details.hpp"
#include "registry/records.hpp"
#include "support/result.hpp"
#include "web/message.hpp"

namespace lumivane::api {

support::Result<registry::SearchQuery, web::Rejection> read_search_query(std::string_view raw_query);
support::Result<registry::DetailsQuery, web::Rejection> read_details_query(std::string_view raw_query);

}  // namespace lumivane::api
