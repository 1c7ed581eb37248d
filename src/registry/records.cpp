/*
 * Ties the registry's structs to their JSON keys and writes the search reply. Each record method
 * builds a table that pairs a key with a pointer to a member and keeps it in a function-local
 * static, so it is built once, on the first call and thread-safely, and then shared by reference.
 * The query, the rows and their variants have such tables; the reply is put together by hand,
 * which lets its warning key be missing altogether. A member added to one of the tabled structs
 * needs its own line in the table as well.
 */
#include "registry/records.hpp"

#include <utility>

#include "json/writer.hpp"

namespace lumivane::registry {

using json::field;
using json::Presence;

// In these tables std::optional members are marked Optional, and members that can fall back on an
// initialiser or an empty value are marked Defaulted. A query that sets nothing keeps the struct's
// own values: blank q, sort "popular", offset 0 and limit 10.
const json::Record& SearchQuery::json_record() {
  static const json::Record r =
      json::record<SearchQuery>("SearchQuery", {
                                                   field<&SearchQuery::q>("q", Presence::Defaulted),
                                                   field<&SearchQuery::provider>("provider", Presence::Optional),
                                                   field<&SearchQuery::format>("format", Presence::Optional),
                                                   field<&SearchQuery::task>("task", Presence::Optional),
                                                   field<&SearchQuery::sort>("sort", Presence::Defaulted),
                                                   field<&SearchQuery::offset>("offset", Presence::Defaulted),
                                                   field<&SearchQuery::limit>("limit", Presence::Defaulted),
                                               });
  return r;
}

const json::Record& QuantVariant::json_record() {
  static const json::Record r =
      json::record<QuantVariant>("QuantVariant", {
                                                     field<&QuantVariant::filename>("filename"),
                                                     field<&QuantVariant::quant>("quant"),
                                                     field<&QuantVariant::size_bytes>("size_bytes", Presence::Optional),
                                                     field<&QuantVariant::format>("format"),
                                                     field<&QuantVariant::repo_id>("repo_id", Presence::Optional),
                                                 });
  return r;
}

// The order of the lines matches the struct, so a new member goes at the same place in both. The
// compiler checks the member pointers but not the strings: renaming a member breaks the build
// here, while changing a string compiles and changes the JSON key.
const json::Record& SearchResult::json_record() {
  static const json::Record r = json::record<SearchResult>(
      "SearchResult", {
                          field<&SearchResult::id>("id"),
                          field<&SearchResult::name>("name"),
                          field<&SearchResult::source>("source"),
                          field<&SearchResult::description>("description", Presence::Optional),
                          field<&SearchResult::size_text>("size_text", Presence::Optional),
                          field<&SearchResult::tags>("tags", Presence::Defaulted),
                          field<&SearchResult::pulls>("pulls", Presence::Optional),
                          field<&SearchResult::downloads>("downloads", Presence::Optional),
                          field<&SearchResult::url>("url", Presence::Optional),
                          field<&SearchResult::pullable_via>("pullable_via", Presence::Defaulted),
                          field<&SearchResult::pipeline_tag>("pipeline_tag", Presence::Optional),
                          field<&SearchResult::formats>("formats", Presence::Defaulted),
                          field<&SearchResult::license>("license", Presence::Optional),
                          field<&SearchResult::quantization>("quantization", Presence::Optional),
                          field<&SearchResult::official>("official", Presence::Defaulted),
                          field<&SearchResult::updated_at>("updated_at", Presence::Optional),
                          field<&SearchResult::size_bytes>("size_bytes", Presence::Optional),
                          field<&SearchResult::architecture>("architecture", Presence::Optional),
                          field<&SearchResult::pull_name>("pull_name", Presence::Optional),
                          field<&SearchResult::likes>("likes", Presence::Optional),
                          field<&SearchResult::display_name>("display_name", Presence::Optional),
                          field<&SearchResult::variant_count>("variant_count", Presence::Optional),
                          field<&SearchResult::sibling_repo_ids>("sibling_repo_ids", Presence::Defaulted),
                          field<&SearchResult::quant_variants>("quant_variants", Presence::Defaulted),
                      });
  return r;
}

// Keys and values must alternate, since each key names the value written right after it. A default
// response gives {"results":[],"total":0,"has_more":false}.
std::string response_json(const SearchResponse& response) {
  json::Writer w;
  w.begin_object();
  w.key("results");
  json::Codec<std::vector<SearchResult>>::write(w, response.results);
  w.key("total");
  w.u64(response.total);
  w.key("has_more");
  w.boolean(response.has_more);
  // Tests whether a warning is present, not whether it has text: an engaged but empty string still
  // gets its key.
  if (response.warning) {
    w.key("warning");
    w.string(*response.warning);
  }
  w.end_object();
  return w.take();
}

}  // namespace lumivane::registry
