/*
 * Hands a model details request to the code for its source and ties the query and the reply to
 * their JSON keys. The query's sibling text becomes a list through sibling_list, which is the form
 * fetch_model_details takes. That function does no request work itself: it awaits the chosen
 * handler and passes its result or failure on unchanged.
 */
#include "registry/details.hpp"

#include <utility>

#include "registry/hf_details.hpp"
#include "registry/ollama_details.hpp"
#include "support/text.hpp"

namespace lumivane::registry {

using json::field;
using json::Presence;

// The record is built on the first call and shared from then on; initialisation of a local static
// is thread-safe.
const json::Record& DetailsQuery::json_record() {
  static const json::Record r =
      json::record<DetailsQuery>("DetailsQuery", {
                                                     field<&DetailsQuery::source>("source"),
                                                     field<&DetailsQuery::id>("id"),
                                                     field<&DetailsQuery::siblings>("siblings", Presence::Optional),
                                                 });
  return r;
}

std::vector<std::string> sibling_list(const std::optional<std::string>& siblings) {
  std::vector<std::string> out;
  if (!siblings) return out;
  std::string_view rest = *siblings;
  // The text after the last comma is handled before the return, since substr with npos takes all
  // that remains. For "a/x, ,b/y" the pieces are "a/x", " " and "b/y"; the middle one trims to
  // nothing and is dropped, leaving two entries.
  for (;;) {
    const auto comma = rest.find(',');
    const std::string_view piece = support::trim_unicode(rest.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) return out;
    rest.remove_prefix(comma + 1);
  }
}

// A new member of ModelDetails needs its own entry here to be written. Optional members use
// Presence::Optional and lists use Presence::Defaulted, while id, source and name carry neither
// mark.
const json::Record& ModelDetails::json_record() {
  static const json::Record r = json::record<ModelDetails>(
      "ModelDetails", {
                          field<&ModelDetails::id>("id"),
                          field<&ModelDetails::source>("source"),
                          field<&ModelDetails::name>("name"),
                          field<&ModelDetails::description>("description", Presence::Optional),
                          field<&ModelDetails::tags>("tags", Presence::Defaulted),
                          field<&ModelDetails::downloads>("downloads", Presence::Optional),
                          field<&ModelDetails::license>("license", Presence::Optional),
                          field<&ModelDetails::pipeline_tag>("pipeline_tag", Presence::Optional),
                          field<&ModelDetails::url>("url", Presence::Optional),
                          field<&ModelDetails::model_card>("model_card", Presence::Optional),
                          field<&ModelDetails::pulls>("pulls", Presence::Optional),
                          field<&ModelDetails::formats>("formats", Presence::Defaulted),
                          field<&ModelDetails::readme_md>("readme_md", Presence::Optional),
                          field<&ModelDetails::quant_variants>("quant_variants", Presence::Defaulted),
                          field<&ModelDetails::likes>("likes", Presence::Optional),
                          field<&ModelDetails::related_models>("related_models", Presence::Defaulted),
                          field<&ModelDetails::pull_repo_id>("pull_repo_id", Presence::Optional),
                      });
  return r;
}

boost::asio::awaitable<support::Result<ModelDetails>> fetch_model_details(std::string source, std::string id,
                                                                          std::vector<std::string> siblings,
                                                                          Endpoints endpoints) {
  // The parameters are taken by value and live in this coroutine's frame, so moving them on is
  // fine: each branch uses them once. The siblings matter only to the Hub branch.
  if (source == "ollama") co_return co_await ollama::fetch_ollama_details(std::move(id), std::move(endpoints));
  if (source == "huggingface")
    co_return co_await hf_details::fetch_hf_details(std::move(id), std::move(siblings), std::move(endpoints));
  co_return support::fail("Unsupported source: " + source);
}

}  // namespace lumivane::registry
