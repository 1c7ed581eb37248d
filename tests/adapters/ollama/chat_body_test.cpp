// Translation of OpenAI chat request bodies into Ollama's native chat body.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "adapters/ollama/native_ndjson.hpp"
#include "adapters/ollama/tools.hpp"
#include "adapters/openai.hpp"
#include "json/writer.hpp"

namespace lumivane::adapters::ollama {
namespace {

using nlohmann::json;

// One table row. The name labels a failure, the request is JSON text in the OpenAI form, and
// expected is compared with the written result character by character. So expected text needs the
// writer's exact form: no spaces, and object keys in byte order, such as "content" before "role",
// whatever order the request used.
struct Case {
  const char* name;
  const char* request;
  const char* expected;
};

// Runs one request through the whole translation and writes the result as text. The parse throws
// on malformed JSON, so a typing slip in a row shows up as an exception and not as a wrong
// translation. Comparing text, not JSON values, also pins the key order and the number format of
// the writer.
std::string ollama(const std::string& request) {
  return lumivane::json::dump(adapters::ollama::native_ndjson::openai_body_to_ollama_chat(json::parse(request)));
}

// ---------------------------------------------------------------------------------------
// Ollama: body-level keys

TEST(OllamaChatBody, TopLevelKeys) {
  // Two keys appear in every expected body, even for input that is no object: the progress setting
  // and "stream":true, which replaces a client's false. The other keys depend on the request.
  // "model" and "think" are copied with no check of their type, so a null "think" is still sent.
  // "messages" must be an array: a string leaves the key out, while an empty array is kept.
  const std::vector<Case> cases = {
      {"empty object", R"({})", R"({"prompt_eval_progress":100,"stream":true})"},
      {"body not an object", R"([1,2])", R"({"prompt_eval_progress":100,"stream":true})"},
      {"non-streaming client still streams", R"({"model":"llama3","stream":false})",
       R"({"model":"llama3","prompt_eval_progress":100,"stream":true})"},
      {"model of any type copied", R"({"model":7})", R"({"model":7,"prompt_eval_progress":100,"stream":true})"},
      {"messages not an array", R"({"model":"m","messages":"hi"})",
       R"({"model":"m","prompt_eval_progress":100,"stream":true})"},
      {"messages empty", R"({"model":"m","messages":[]})",
       R"({"messages":[],"model":"m","prompt_eval_progress":100,"stream":true})"},
      {"think null copied", R"({"think":null})", R"({"prompt_eval_progress":100,"stream":true,"think":null})"},
      {"think level copied", R"({"think":"high"})", R"({"prompt_eval_progress":100,"stream":true,"think":"high"})"},
      {"everything, keys in byte order",
       R"({"think":true,"tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object"}}}],)"
       R"("temperature":0.7,"model":"qwen","messages":[{"role":"user","content":"hi"}],)"
       R"("response_format":{"type":"json_object"},"stream":false})",
       R"({"format":"json","messages":[{"content":"hi","role":"user"}],"model":"qwen",)"
       R"("options":{"temperature":0.7},"prompt_eval_progress":100,"stream":true,"think":true,)"
       R"("tools":[{"function":{"name":"f","parameters":{"type":"object"}},"type":"function"}]})"},
  };
  // The expectation does not stop the loop, so one failing row does not hide the rows after it.
  // The trace adds the row's name to the failure, which would otherwise show just the two long
  // JSON texts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ollama(c.request), c.expected);
  }
}

TEST(OllamaChatBody, Tools) {
  // The body that results when nothing in the request is carried over. A row that expects it says
  // that its input leaves no trace, not even an empty or null key.
  const char* base = R"({"prompt_eval_progress":100,"stream":true})";
  const char* with_tools =
      R"({"prompt_eval_progress":100,"stream":true,"tools":[{"function":{"name":"f"},"type":"function"}]})";
  // Just the string "none" has an effect as tool_choice: it removes the tools. The choice itself
  // is not passed on, so an object that names f gives the same body as "auto". An empty tools
  // array is left out, unlike an empty messages array, and an object in place of the array is
  // ignored.
  const std::vector<Case> cases = {
      {"tools kept", R"({"tools":[{"type":"function","function":{"name":"f"}}]})", with_tools},
      {"tool_choice none drops tools",
       R"({"tool_choice":"none","tools":[{"type":"function","function":{"name":"f"}}]})", base},
      {"tool_choice auto keeps", R"({"tool_choice":"auto","tools":[{"type":"function","function":{"name":"f"}}]})",
       with_tools},
      {"tool_choice object keeps",
       R"({"tool_choice":{"type":"function","function":{"name":"f"}},"tools":[{"type":"function","function":{"name":"f"}}]})",
       with_tools},
      {"empty tools", R"({"tools":[]})", base},
      {"tools not an array", R"({"tools":{"a":1}})", base},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ollama(c.request), c.expected);
  }
}

// Ollama takes one "format" value where OpenAI nests it. A json_object request becomes the string
// "json", and a json_schema request becomes the bare schema, without its wrapper and name.
TEST(OllamaChatBody, ResponseFormat) {
  const char* base = R"({"prompt_eval_progress":100,"stream":true})";
  // What counts for a schema is whether the key is there, not its value: "schema":null gives
  // "format":null, while a missing schema gives no format at all. Input of the wrong kind, such as
  // a numeric type or a plain string as response_format, is ignored without an error and falls
  // back to the base body.
  const std::vector<Case> cases = {
      {"json_object", R"({"response_format":{"type":"json_object"}})",
       R"({"format":"json","prompt_eval_progress":100,"stream":true})"},
      {"json_schema with schema",
       R"({"response_format":{"type":"json_schema","json_schema":{"name":"x","schema":{"type":"object","required":["a"]}}}})",
       R"({"format":{"required":["a"],"type":"object"},"prompt_eval_progress":100,"stream":true})"},
      {"json_schema with null schema", R"({"response_format":{"type":"json_schema","json_schema":{"schema":null}}})",
       R"({"format":null,"prompt_eval_progress":100,"stream":true})"},
      {"json_schema without schema", R"({"response_format":{"type":"json_schema","json_schema":{"name":"x"}}})", base},
      {"json_schema without json_schema", R"({"response_format":{"type":"json_schema"}})", base},
      {"text", R"({"response_format":{"type":"text"}})", base},
      {"no type", R"({"response_format":{}})", base},
      {"type not a string", R"({"response_format":{"type":1}})", base},
      {"not an object", R"({"response_format":"json_object"})", base},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ollama(c.request), c.expected);
  }
}

// Sampling settings move from the top level of the request into a nested "options" object. That
// object is made when at least one setting is taken over, so a request without a usable one must
// not yield an empty "options".
TEST(OllamaChatBody, Options) {
  const char* base = R"({"prompt_eval_progress":100,"stream":true})";
  // Null is treated in two ways here. A null sampler is skipped, but a null max_tokens is present
  // and so beats max_completion_tokens: with null and 64, num_predict is null and not 64. Zero and
  // negative numbers are real values, so presence_penalty 0 and seed -1 must come through. A stop
  // string is wrapped in a list, a list is copied without a look at its items, and other kinds are
  // dropped.
  const std::vector<Case> cases = {
      {"all samplers",
       R"({"temperature":0.7,"top_p":0.9,"top_k":40,"seed":-1,"presence_penalty":0,"frequency_penalty":1.5})",
       R"({"options":{"frequency_penalty":1.5,"presence_penalty":0,"seed":-1,"temperature":0.7,"top_k":40,"top_p":0.9},)"
       R"("prompt_eval_progress":100,"stream":true})"},
      {"null samplers set nothing, no options key",
       R"({"temperature":null,"top_p":null,"top_k":null,"seed":null,"presence_penalty":null,"frequency_penalty":null})",
       base},
      {"stop string becomes a list", R"({"stop":"###"})",
       R"({"options":{"stop":["###"]},"prompt_eval_progress":100,"stream":true})"},
      {"stop list copied", R"({"stop":["a",1]})",
       R"({"options":{"stop":["a",1]},"prompt_eval_progress":100,"stream":true})"},
      {"stop number ignored", R"({"stop":5})", base},
      {"stop null ignored", R"({"stop":null})", base},
      {"stop object ignored", R"({"stop":{"a":"b"}})", base},
      {"max_tokens null wins over max_completion_tokens", R"({"max_tokens":null,"max_completion_tokens":64})",
       R"({"options":{"num_predict":null},"prompt_eval_progress":100,"stream":true})"},
      {"max_tokens wins", R"({"max_tokens":32,"max_completion_tokens":64})",
       R"({"options":{"num_predict":32},"prompt_eval_progress":100,"stream":true})"},
      {"max_completion_tokens alone", R"({"max_completion_tokens":64})",
       R"({"options":{"num_predict":64},"prompt_eval_progress":100,"stream":true})"},
      {"max_completion_tokens of any value", R"({"max_completion_tokens":"many"})",
       R"({"options":{"num_predict":"many"},"prompt_eval_progress":100,"stream":true})"},
      {"unknown keys ignored", R"({"min_p":0.1,"repeat_penalty":1.1,"n":2})", base},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ollama(c.request), c.expected);
  }
}

// ---------------------------------------------------------------------------------------
// Ollama: messages

std::string ollama_messages(const std::string& messages) {
  // Calls the message translation directly, so the rows show the bare array without the body-level
  // keys. The text passed in must itself be valid JSON.
  return lumivane::json::dump(adapters::ollama::tools::map_messages(json::parse(messages)));
}

// Messages are handled in order, because a tool result carries just the id of its call while the
// native form wants the function's name. Names are recorded by id as assistant messages pass by.
// In the weather row c1 maps to get_weather and c2 to get_time, so the results find their names
// although they arrive in reverse order.
TEST(OllamaChatMessages, Translation) {
  // A message of the wrong kind is not dropped: it becomes an empty user message, so [3,"x",null]
  // still gives three messages. A missing or non-string role becomes "user", but an empty string
  // is a string and stays. Text parts are joined and inline images are collected in a separate
  // list. Call ids and types are not sent on, and argument text is turned into an object. A broken
  // call is still sent, with a null name when it has none.
  const std::vector<Case> cases = {
      {"plain conversation",
       R"([{"role":"system","content":"be brief"},{"role":"user","content":"hi"},{"role":"assistant","content":"hello"}])",
       R"([{"content":"be brief","role":"system"},{"content":"hi","role":"user"},{"content":"hello","role":"assistant"}])"},
      {"role missing or not a string", R"([{"content":"a"},{"role":5,"content":"b"},{"role":"","content":"c"}])",
       R"([{"content":"a","role":"user"},{"content":"b","role":"user"},{"content":"c","role":""}])"},
      {"message not an object", R"([3,"x",null])",
       R"([{"content":"","role":"user"},{"content":"","role":"user"},{"content":"","role":"user"}])"},
      {"other message keys dropped",
       R"([{"role":"user","name":"bob","content":"hi"},{"role":"assistant","content":"ok","reasoning_content":"r","refusal":null}])",
       R"([{"content":"hi","role":"user"},{"content":"ok","role":"assistant"}])"},
      {"text, inline image, text",
       R"([{"role":"user","content":[{"type":"text","text":"look "},)"
       R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo="}},{"type":"text","text":"here"}]}])",
       R"([{"content":"look here","images":["iVBORw0KGgo="],"role":"user"}])"},
      {"remote image dropped",
       R"([{"role":"user","content":[{"type":"text","text":"look "},)"
       R"({"type":"image_url","image_url":{"url":"https://example.com/a.png"}},{"type":"text","text":"here"}]}])",
       R"([{"content":"look here","role":"user"}])"},
      {"bare-string image_url and two images",
       R"([{"role":"user","content":[{"type":"image_url","image_url":"data:image/jpeg;base64,AAA"},)"
       R"({"type":"image_url","image_url":{"url":"data:;base64,BBB"}}]}])",
       R"([{"content":"","images":["AAA","BBB"],"role":"user"}])"},
      {"assistant tool calls then tool results",
       R"([{"role":"assistant","content":null,"tool_calls":[)"
       R"({"id":"c1","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Oslo\"}"}},)"
       R"({"id":"c2","type":"function","function":{"name":"get_time","arguments":"{}"}}]},)"
       R"({"role":"tool","tool_call_id":"c2","content":"12:00"},)"
       R"({"role":"tool","tool_call_id":"c1","content":"sunny"}])",
       R"([{"content":"","role":"assistant","tool_calls":[{"function":{"arguments":{"city":"Oslo"},"name":"get_weather"}},)"
       R"({"function":{"arguments":{},"name":"get_time"}}]},)"
       R"({"content":"12:00","role":"tool","tool_name":"get_time"},{"content":"sunny","role":"tool","tool_name":"get_weather"}])"},
      {"tool result before the call gets no name",
       R"([{"role":"tool","tool_call_id":"c1","content":"early"},)"
       R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","function":{"name":"f","arguments":"{}"}}]}])",
       R"([{"content":"early","role":"tool"},{"content":"","role":"assistant","tool_calls":[{"function":{"arguments":{},"name":"f"}}]}])"},
      {"tool message name wins over the recorded one",
       R"([{"role":"assistant","tool_calls":[{"id":"c1","function":{"name":"f"}}]},)"
       R"({"role":"tool","name":"g","tool_call_id":"c1","content":"x"}])",
       R"([{"content":"","role":"assistant","tool_calls":[{"function":{"arguments":{},"name":"f"}}]},)"
       R"({"content":"x","role":"tool","tool_name":"g"}])"},
      {"later call with the same id replaces the name",
       R"([{"role":"assistant","tool_calls":[{"id":"c1","function":{"name":"f"}}]},)"
       R"({"role":"assistant","tool_calls":[{"id":"c1","function":{"name":"g"}}]},)"
       R"({"role":"tool","tool_call_id":"c1","content":"x"}])",
       R"([{"content":"","role":"assistant","tool_calls":[{"function":{"arguments":{},"name":"f"}}]},)"
       R"({"content":"","role":"assistant","tool_calls":[{"function":{"arguments":{},"name":"g"}}]},)"
       R"({"content":"x","role":"tool","tool_name":"g"}])"},
      {"unknown id, non-tool role, non-string name get no tool_name",
       R"([{"role":"assistant","tool_calls":[{"id":"c1","function":{"name":"f"}}]},)"
       R"({"role":"tool","tool_call_id":"zz","content":"a"},{"role":"user","name":"f","tool_call_id":"c1","content":"b"},)"
       R"({"role":"tool","name":5,"content":"c"}])",
       R"([{"content":"","role":"assistant","tool_calls":[{"function":{"arguments":{},"name":"f"}}]},)"
       R"({"content":"a","role":"tool"},{"content":"b","role":"user"},{"content":"c","role":"tool"}])"},
      {"call without a string id or name is sent but not recorded",
       R"([{"role":"assistant","tool_calls":[{"id":1,"function":{"name":"f"}},{"id":"c2","function":{"name":7}},"junk"]},)"
       R"({"role":"tool","tool_call_id":"c2","content":"x"}])",
       R"([{"content":"","role":"assistant","tool_calls":[{"function":{"arguments":{},"name":"f"}},)"
       R"({"function":{"arguments":{},"name":7}},{"function":{"arguments":{},"name":null}}]},)"
       R"({"content":"x","role":"tool"}])"},
      {"empty tool_calls array", R"([{"role":"assistant","content":"x","tool_calls":[]}])",
       R"([{"content":"x","role":"assistant"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ollama_messages(c.request), c.expected);
  }
}

// Checks how message content of different shapes is reduced to one string. It calls the OpenAI
// adapter's own function, since the native form has a single text field where OpenAI also allows a
// list of parts.
TEST(OllamaChatMessages, ContentText) {
  struct ContentCase {
    const char* content;  // nullptr: absent
    const char* expected;
  };
  // Null and absent content both give an empty string, while other non-string scalars and objects
  // are written as JSON text, so true gives "true". In the mixed list, the part with "text":5 adds
  // nothing: its "content" is a fallback for a missing text, not for one of the wrong type. The
  // image part and the bare string are skipped as well, which leaves "c" and "d".
  const std::vector<ContentCase> cases = {
      {nullptr, ""},
      {"null", ""},
      {R"("plain")", "plain"},
      {R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])", "ab"},
      {R"([{"text":5,"content":"fallback"},{"content":"c"},{"type":"image_url","image_url":"x"},"s",{"text":"d"}])",
       "cd"},
      {"[]", ""},
      {"true", "true"},
      {"1.5", "1.5"},
      {R"({"b":1,"a":[1,"x"]})", R"({"a":[1,"x"],"b":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(absent)");
    // A null pointer stands for a missing key and the text "null" for a key whose value is null.
    // They reach the function in different ways, so both need a row.
    if (c.content) {
      // The function takes a pointer, so the parsed value needs a named variable that lives
      // through the call.
      json v = json::parse(c.content);
      EXPECT_EQ(adapters::openai::message_content(&v), c.expected);
    } else {
      EXPECT_EQ(adapters::openai::message_content(nullptr), c.expected);
    }
  }
}

// The image extractor returns the payload of an inline data URL as it stands, without decoding it.
// The result is optional because an empty payload is not the same as no image:
// "data:image/png;base64," gives an engaged empty string, and a remote URL gives nothing.
TEST(OllamaChatMessages, Images) {
  struct ImageCase {
    const char* part;
    std::optional<std::string> expected;
  };
  // The part's "type" is not required, as the second row shows; the image_url member decides. The
  // payload starts after the first ";base64," and runs to the end, so a second marker belongs to
  // the data: "data:x;base64,a;base64,b" gives "a;base64,b". The scheme is matched with its case,
  // so "DATA:" is not recognised.
  const std::vector<ImageCase> cases = {
      {R"({"type":"image_url","image_url":{"url":"data:image/png;base64,QUJD"}})", "QUJD"},
      {R"({"image_url":"data:image/png;base64,QUJD"})", "QUJD"},
      {R"({"image_url":{"url":"data:image/png;base64,"}})", ""},
      {R"({"image_url":{"url":"data:x;base64,a;base64,b"}})", "a;base64,b"},
      {R"({"image_url":{"url":"data:image/png,rawbytes"}})", std::nullopt},
      {R"({"image_url":{"url":"data:"}})", std::nullopt},
      {R"({"image_url":{"url":"https://example.com/x.png"}})", std::nullopt},
      {R"({"image_url":{"url":"DATA:x;base64,QUJD"}})", std::nullopt},
      {R"({"image_url":{"url":5}})", std::nullopt},
      {R"({"image_url":{"detail":"high"}})", std::nullopt},
      {R"({"type":"text","text":"data:x;base64,QUJD"})", std::nullopt},
      {R"("data:x;base64,QUJD")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    EXPECT_EQ(adapters::ollama::tools::message_images(json::parse(c.part)), c.expected);
  }
}

// OpenAI sends tool arguments as a string holding JSON, and the native form wants the JSON value
// itself. A string is therefore parsed, and if that fails the string is kept, so no arguments are
// lost. Values that are not strings pass through unchanged.
TEST(OllamaChatMessages, NativeArguments) {
  struct ArgCase {
    const char* arguments;  // nullptr: absent
    const char* expected;
  };
  // The whole string must be one JSON value, though blanks around it are allowed: " [1,2] "
  // becomes an array, but an object followed by "trailing" stays a string. Parsing happens once,
  // so a string holding a quoted string gives the inner string. An absent value becomes an empty
  // object, while an explicit null stays null.
  const std::vector<ArgCase> cases = {
      {nullptr, "{}"},
      {"null", "null"},
      {R"("{\"city\":\"Oslo\",\"days\":3}")", R"({"city":"Oslo","days":3})"},
      {R"(" [1,2] ")", "[1,2]"},
      {R"("42")", "42"},
      {R"("\"quoted\"")", R"("quoted")"},
      {R"("not json")", R"("not json")"},
      {R"("{\"a\":1} trailing")", R"("{\"a\":1} trailing")"},
      {R"("")", R"("")"},
      {R"({"a":true})", R"({"a":true})"},
      {"[1]", "[1]"},
      {"false", "false"},
      {"3", "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments ? c.arguments : "(absent)");
    if (c.arguments) {
      json v = json::parse(c.arguments);
      EXPECT_EQ(lumivane::json::dump(adapters::ollama::tools::native_arguments(&v)), c.expected);
    } else {
      EXPECT_EQ(lumivane::json::dump(adapters::ollama::tools::native_arguments(nullptr)), c.expected);
    }
  }
}

// Guards against a translation that edits the caller's request in place. The request takes the
// paths that tempt it to do so: dropping tools, forcing the stream on, wrapping the stop string,
// and rewriting content and arguments in messages.
TEST(OllamaChatBody, InputLeftUnchanged) {
  const json request = json::parse(
      R"({"model":"m","stream":false,"tool_choice":"none","tools":[{"type":"function"}],"stop":"x",)"
      R"("messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"c","function":{"name":"f","arguments":"{}"}}]},)"
      R"({"role":"tool","tool_call_id":"c","content":"ok"}]})");
  // The call gets the copy and its result is ignored. The constant original is what the copy is
  // compared with afterwards.
  json copy = request;
  adapters::ollama::native_ndjson::openai_body_to_ollama_chat(copy);
  EXPECT_EQ(copy, request);
}

// ---------------------------------------------------------------------------------------
// LM Studio

}  // namespace
}  // namespace lumivane::adapters::ollama
