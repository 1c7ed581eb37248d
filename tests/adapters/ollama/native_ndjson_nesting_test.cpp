// An NDJSON line nested far deeper than any real answer (a broken or hostile provider).
#include <gtest/gtest.h>

#include <string>

#include "adapters/ollama/native_ndjson_accum.hpp"

namespace lumivane::adapters::ollama::native_ndjson {
namespace {

TEST(OllamaNdjsonNesting, ADeeplyNestedLineChangesNothing) {
  // Tool-call arguments this deep overflowed the stack when they were written as the call's
  // argument text.
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  accum::OllamaAccum a;
  EXPECT_FALSE(a.process_line(R"({"message":{"tool_calls":[{"function":{"name":"f","arguments":)" + deep + "}}]}}"));
  EXPECT_FALSE(a.process_line(R"({"message":{"content":"x"},"extra":)" + deep + "}"));
  EXPECT_TRUE(a.tool_calls.empty());
  EXPECT_EQ(a.completion_tokens, 0u);
  EXPECT_EQ(a.phase, "processing");
  // The stream goes on as before.
  EXPECT_TRUE(a.process_line(R"({"message":{"content":"ok"}})"));
  EXPECT_EQ(a.content, "ok");
}

}  // namespace
}  // namespace lumivane::adapters::ollama::native_ndjson
