// A pass-through chunk nested far deeper than any real answer (a broken or hostile provider).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "gateway/sse_accum.hpp"
#include "json/writer.hpp"

namespace lumivane::gateway::sse_accum {
namespace {

TEST(SseAccumNesting, ADeeplyNestedChunkIsIgnoredAndTheCompletionStillBuilds) {
  // Kept as the chunk's usage, this value overflowed the stack when the completion copied it.
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  SseAccum a;
  a.process_data_line(R"({"choices":[{"delta":{"content":"hi"}}]})");
  a.process_data_line(R"({"choices":[],"usage":)" + deep + "}");
  a.process_data_line(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":)" + deep + "}}]}}]}");
  EXPECT_FALSE(a.usage);
  EXPECT_TRUE(a.tool_calls.empty());
  EXPECT_EQ(a.content, "hi");
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  EXPECT_EQ(lumivane::json::dump(a.build_chat_completion("m", now)["usage"]),
            R"({"completion_tokens":1,"prompt_tokens":0,"total_tokens":1})");
}

}  // namespace
}  // namespace lumivane::gateway::sse_accum
