// The query-string reader of the routes: the input is the query (after "?", still encoded),
// read into the capabilities route's record and into a record with an optional and a
// defaulted text. What is read is compared with the decoded pairs.
#include <map>

#include "fuzz_target.hpp"
#include "json/reader.hpp"
#include "providers/capabilities.hpp"
#include "web/extract.hpp"

namespace lumivane::fuzz {
namespace {

struct Page {
  std::string q;
  std::optional<std::string> cursor;
  std::string sort = "name";
  static const json::Record& json_record() {
    static const json::Record r =
        json::record<Page>("Page", {
                                       json::field<&Page::q>("q"),
                                       json::field<&Page::cursor>("cursor", json::Presence::Optional),
                                       json::field<&Page::sort>("sort", json::Presence::Defaulted),
                                   });
    return r;
  }
};

// The outcome the reader must give for `query` and a record with these field names (in
// declaration order, the first `required` of them required): the rejection text, or the
// value of each field that was named.
struct Expected {
  std::optional<std::string> rejection;
  std::map<std::string, std::string> values;
};

Expected expect(std::string_view query, const std::vector<std::string>& fields, std::size_t required) {
  Expected e;
  for (auto& [name, value] : web::parse_query(query)) {
    const bool known = std::find(fields.begin(), fields.end(), name) != fields.end();
    if (!known) continue;
    if (e.values.count(name)) {
      e.rejection = "duplicate field `" + name + "`";
      return e;
    }
    e.values[name] = value;
  }
  for (std::size_t k = 0; k < required; ++k) {
    if (!e.values.count(fields[k])) {
      e.rejection = "missing field `" + fields[k] + "`";
      return e;
    }
  }
  return e;
}

template <class T>
web::Extracted<T> read(std::string_view query, const Expected& want) {
  web::Request req = web::Request::make("GET", "/q");
  req.query = std::string(query);
  web::Extracted<T> got = web::query<T>(req);
  if (want.rejection) {
    check(!got.value, "a query read that must be refused");
    check(got.rejection.status == 400, "a query refused with a status other than 400");
    check(got.rejection.body == std::string(web::kQueryRejectionPrefix) + *want.rejection,
          "a query refused with the wrong text");
  } else {
    check(got.value.has_value(), "a query refused that must be read");
  }
  return got;
}

std::string value_or(const Expected& e, const std::string& name, std::string fallback) {
  auto it = e.values.find(name);
  return it == e.values.end() ? fallback : it->second;
}

}  // namespace
}  // namespace lumivane::fuzz

LUMIVANE_FUZZ_TARGET(query) {
  using namespace lumivane;
  using fuzz::check;

  const fuzz::Expected caps = fuzz::expect(input, {"provider", "model"}, 2);
  auto q = fuzz::read<providers::capabilities::CapabilitiesQuery>(input, caps);
  if (q.value) {
    check(q->provider == caps.values.at("provider") && q->model == caps.values.at("model"),
          "a query field read with the wrong value");
  }

  const fuzz::Expected page = fuzz::expect(input, {"q", "cursor", "sort"}, 1);
  auto p = fuzz::read<fuzz::Page>(input, page);
  if (p.value) {
    check(p->q == page.values.at("q"), "a required query field read with the wrong value");
    check(p->cursor ==
              (page.values.count("cursor") ? std::optional<std::string>(page.values.at("cursor")) : std::nullopt),
          "an optional query field read with the wrong value");
    check(p->sort == fuzz::value_or(page, "sort", "name"), "a defaulted query field read with the wrong value");
  }
}
