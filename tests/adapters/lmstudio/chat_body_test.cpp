// Translation of OpenAI chat request bodies into LM Studio's native chat body.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "adapters/lmstudio/native_sse.hpp"
#include "json/writer.hpp"

namespace lumivane::adapters::lmstudio {
namespace {

using nlohmann::json;

// One row of a table test: name labels a failure, request is parsed as JSON, and expected is
// compared as exact text. The expected text therefore has to be compact with its keys in
// alphabetical order, or a correct translation still fails.
struct Case {
  const char* name;
  const char* request;
  const char* expected;
};

// Runs one request through parse, translation and dump, so that a whole body can be compared as a
// single string. The writer needs its full namespace because plain json names the nlohmann type
// here. A malformed request literal throws in json::parse and fails the test before the
// translation is reached.
std::string lms(const std::string& request) {
  return lumivane::json::dump(adapters::lmstudio::native_sse::openai_body_to_lms_native(json::parse(request)));
}

// System texts go to system_prompt and don't count as transcript lines, so a system text plus one
// user message still gives the bare "hi". With two or more lines each one gets its role as a
// prefix. Of the five messages in the case with missing, null and empty content only "q" and "r"
// make lines, which gives "user: q", a blank line and "tool: r". An array in messages wins over
// input even when it is empty; input is copied only when messages is absent or of another type.
TEST(LmsNativeBody, Transcript) {
  const std::vector<Case> cases = {
      {"one user message has no prefix", R"({"model":"m","messages":[{"role":"user","content":"hi"}]})",
       R"({"input":"hi","model":"m","store":false,"stream":true})"},
      {"system and user", R"({"messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi"}]})",
       R"({"input":"hi","store":false,"stream":true,"system_prompt":"be brief"})"},
      {"last system text wins",
       R"({"messages":[{"role":"system","content":"one"},{"role":"system","content":"two"},{"role":"user","content":"hi"}]})",
       R"({"input":"hi","store":false,"stream":true,"system_prompt":"two"})"},
      {"empty later system text leaves the first",
       R"({"messages":[{"role":"system","content":"one"},{"role":"system","content":""},{"role":"user","content":"hi"}]})",
       R"({"input":"hi","store":false,"stream":true,"system_prompt":"one"})"},
      {"only an empty system text", R"({"messages":[{"role":"system","content":""}]})",
       R"({"input":"","store":false,"stream":true})"},
      {"three lines joined by blank lines",
       R"({"messages":[{"role":"user","content":"hi"},{"role":"assistant","content":"hello"},{"role":"user","content":"how?"}]})",
       R"({"input":"user: hi\n\nassistant: hello\n\nuser: how?","store":false,"stream":true})"},
      {"single assistant line keeps its prefix", R"({"messages":[{"role":"assistant","content":"hello"}]})",
       R"({"input":"assistant: hello","store":false,"stream":true})"},
      {"single line of another role without a role key", R"({"messages":[{"content":"x"}]})",
       R"({"input":"x","store":false,"stream":true})"},
      {"missing, null and empty content make no line",
       R"({"messages":[{"role":"user","content":"q"},{"role":"assistant"},)"
       R"({"role":"assistant","content":null,"tool_calls":[{"id":"c","function":{"name":"f"}}]},)"
       R"({"role":"assistant","content":""},{"role":"tool","tool_call_id":"c","content":"r"}]})",
       R"({"input":"user: q\n\ntool: r","store":false,"stream":true})"},
      {"number and object contents as compact JSON",
       R"({"messages":[{"role":"user","content":42},{"role":"assistant","content":{"b":1,"a":"x"}}]})",
       R"({"input":"user: 42\n\nassistant: {\"a\":\"x\",\"b\":1}","store":false,"stream":true})"},
      {"content parts joined, images ignored",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"a"},)"
       R"({"type":"image_url","image_url":{"url":"data:x;base64,QQ=="}},{"type":"text","text":"b"}]}]})",
       R"({"input":"ab","store":false,"stream":true})"},
      {"messages empty", R"({"messages":[]})", R"({"input":"","store":false,"stream":true})"},
      {"messages wins over input", R"({"messages":[],"input":"raw"})", R"({"input":"","store":false,"stream":true})"},
      {"input copied without messages", R"({"input":[{"type":"text","content":"x"}]})",
       R"({"input":[{"content":"x","type":"text"}],"store":false,"stream":true})"},
      {"input copied when messages is not an array", R"({"messages":"x","input":null})",
       R"({"input":null,"store":false,"stream":true})"},
      {"neither", R"({"model":"m"})", R"({"model":"m","store":false,"stream":true})"},
      {"body not an object", R"("hello")", R"({"store":false,"stream":true})"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so the trace is what tells which row failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lms(c.request), c.expected);
  }
}

// For the output limit the presence of max_tokens decides, not its value: null beside a
// max_completion_tokens of 128 gives null, and 64 beside 128 gives 64. The request's own stream
// and store values have no effect, since the result has stream true and store false even when the
// request says the opposite.
TEST(LmsNativeBody, Settings) {
  const std::vector<Case> cases = {
      {"copied settings, null included",
       R"({"temperature":null,"top_p":0.9,"top_k":40,"min_p":0.05,"repeat_penalty":1.1,"reasoning":"low",)"
       R"("integrations":["mcp/x"],"stream":false})",
       R"({"integrations":["mcp/x"],"min_p":0.05,"reasoning":"low","repeat_penalty":1.1,"store":false,"stream":true,)"
       R"("temperature":null,"top_k":40,"top_p":0.9})"},
      {"max_completion_tokens alone", R"({"max_completion_tokens":128})",
       R"({"max_output_tokens":128,"store":false,"stream":true})"},
      {"max_tokens null wins", R"({"max_tokens":null,"max_completion_tokens":128})",
       R"({"max_output_tokens":null,"store":false,"stream":true})"},
      {"max_tokens wins", R"({"max_tokens":64,"max_completion_tokens":128})",
       R"({"max_output_tokens":64,"store":false,"stream":true})"},
      {"settings not passed on",
       R"({"presence_penalty":1,"frequency_penalty":1,"seed":3,"stop":"x","tools":[{"type":"function"}],)"
       R"("response_format":{"type":"json_object"},"think":true,"store":true})",
       R"({"store":false,"stream":true})"},
      {"context_length first in the body",
       R"({"context_length":8192,"model":"qwen","messages":[{"role":"user","content":"hi"}],"temperature":0.2})",
       R"({"context_length":8192,"input":"hi","model":"qwen","store":false,"stream":true,"temperature":0.2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lms(c.request), c.expected);
  }
}

TEST(LmsNativeBody, InputLeftUnchanged) {
  const json request = json::parse(
      R"({"model":"m","stream":false,"messages":[{"role":"system","content":"s"},{"role":"user","content":"hi"}]})");
  // The translation gets a copy that isn't const, so a version taking its argument by mutable
  // reference would still compile here and be caught by the comparison with request.
  json copy = request;
  adapters::lmstudio::native_sse::openai_body_to_lms_native(copy);
  EXPECT_EQ(copy, request);
}

// A request counts as weakened when it holds something the native body would lose: a
// response_format other than null or type "text", a stop that isn't null or an empty array, a seed
// that isn't null, or an image part. An empty response_format object counts as well, because it
// doesn't say "text", and an image part is recognised by its image_url even without a type.
TEST(LmsNativeBody, RequestsTheNativeApiWouldWeaken) {
  struct Weakens {
    const char* request;
    bool weakens;
  };
  const Weakens cases[] = {
      {R"({"messages":[{"role":"user","content":"hi"}],"temperature":0.2,"max_tokens":9})", false},
      {R"({"response_format":{"type":"text"}})", false},
      {R"({"response_format":null,"stop":null,"seed":null})", false},
      {R"({"stop":[]})", false},
      {R"({"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})", false},
      {R"({"response_format":{"type":"json_object"}})", true},
      {R"({"response_format":{"type":"json_schema","json_schema":{"schema":{}}}})", true},
      {R"({"response_format":{}})", true},
      {R"({"stop":"\n"})", true},
      {R"({"stop":["a"]})", true},
      {R"({"seed":7})", true},
      {R"({"messages":[{"role":"user","content":[{"type":"text","text":"what is this"},)"
       R"({"type":"image_url","image_url":{"url":"data:image/png;base64,QUJD"}}]}]})",
       true},
      {R"({"messages":[{"role":"user","content":[{"image_url":"https://x/y.png"}]}]})", true},
  };
  // These rows have no name, so the request text itself serves as the label.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(adapters::lmstudio::native_sse::native_chat_weakens(json::parse(c.request)), c.weakens);
  }
}

}  // namespace
}  // namespace lumivane::adapters::lmstudio
