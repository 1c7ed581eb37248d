#pragma once
// The free-form JSON accessors under their former names, for the code outside the adapters that
// still includes this header (gateway/sse_accum.cpp). They are json/access.hpp's; new code
// includes that header. To be removed once nothing includes this one.
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/access.hpp"
#include "support/text.hpp"

namespace lumivane::adapters::json_access {

using ::lumivane::json::member;
using ::lumivane::json::non_empty_string;
using ::lumivane::json::number_of;
using ::lumivane::json::string_of;
using ::lumivane::json::unsigned_of;

// `s` without leading and trailing ASCII white space.
inline std::string_view trim_ascii(std::string_view s) { return support::trim_ascii_space(s); }

}  // namespace lumivane::adapters::json_access
