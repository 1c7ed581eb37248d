#pragma once
// Standard reason phrases of HTTP status codes.

#include <string>
#include <string_view>

namespace lumivane::http {

// The standard reason phrase of `status` ("Not Found" for 404); empty for a code that has
// none.
std::string_view reason_phrase(int status) noexcept;

// The code, a blank and its reason phrase: "404 Not Found", "500 Internal Server Error".
// A code without a standard phrase gives the number alone ("520"), never a trailing blank.
std::string status_text(int status);

}  // namespace lumivane::http
