/*
 * Checks that status codes turn into text with a fallback to the bare number, and that header
 * names match whatever their case when read, merged, set or erased.
 */
#include "http/status.hpp"

#include <gtest/gtest.h>

#include "http/headers.hpp"

using lumivane::http::Headers;
using lumivane::http::reason_phrase;
using lumivane::http::status_text;

TEST(HttpStatus, TextIsCodeBlankAndStandardPhraseOrTheCodeAlone) {
  const std::pair<int, const char*> cases[] = {
      {200, "200 OK"},
      {404, "404 Not Found"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      // No standard phrase: the code alone, without a trailing blank.
      {520, "520"},
      {599, "599"},
      {299, "299"},
      {0, "0"},
  };
  // All rows share this one assertion, so the streamed code tells which of them failed.
  for (const auto& [code, text] : cases) EXPECT_EQ(status_text(code), text) << code;
  EXPECT_EQ(reason_phrase(422), "Unprocessable Entity");
  EXPECT_EQ(reason_phrase(299), "");
}

TEST(HttpHeaders, NamesCompareWithoutCaseAndOverridesReplaceAllOfAName) {
  Headers base{{"Authorization", "Bearer a"}, {"accept", "*/*"}, {"X-Multi", "1"}, {"x-multi", "2"}};
  EXPECT_EQ(base.get("ACCEPT"), "*/*");
  EXPECT_EQ(base.get_all("X-MULTI").size(), 2u);

  // The single x-MULTI displaces both X-Multi and x-multi, and authorization displaces
  // Authorization: 4 base entries - 3 displaced + 2 overrides = 3.
  Headers merged = Headers::merged(base, Headers{{"x-MULTI", "3"}, {"authorization", "Bearer b"}});
  EXPECT_EQ(merged, (Headers{{"accept", "*/*"}, {"x-MULTI", "3"}, {"authorization", "Bearer b"}}));

  merged.set("Accept", "application/json");
  EXPECT_EQ(merged.get("accept"), "application/json");
  // Still three, since setting Accept replaced the accept entry instead of adding a second.
  EXPECT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged.erase("ACCEPT"), 1u);
  EXPECT_FALSE(merged.contains("accept"));
}
