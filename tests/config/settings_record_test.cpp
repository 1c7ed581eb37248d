/*
 * Pins down the JSON form of the settings record: the exact text written, which keys may be left
 * out, and the wording of each rejection checked here. The same record is read by three routes:
 * settings_from_text() throws a ReadError, web::read_json_body() turns problems into a status and
 * a message with line and column, and json::read_argument() reports them through a string. Most
 * cases take a valid set of required keys and add or change one thing. A final test feeds randomly
 * damaged texts to the reader to see that it either succeeds or throws its own error.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/settings.hpp"
#include "web/extract.hpp"

namespace lumivane::config {
namespace {

// Key order, the missing spaces and the ".0" of the window sizes are all part of the comparison,
// so a new field or a changed default has to be entered here at its place in the record.
const std::string kDefaultCompact =
    R"({"setup_complete":false,"server_port":8787,"ollama_url":"http://127.0.0.1:11434",)"
    R"("lmstudio_url":"http://127.0.0.1:1234","lmstudio_token":null,)"
    R"("launch":{"open_app":true,"open_browser":false,"remember_last":true},"last_interface":"app",)"
    R"("exit":{"confirm_if_busy":true,"stop_providers":false},"locale":"en",)"
    R"("model_defaults":{"context_length":8192,"temperature":0.7,"gpu_offload":"max","ttl_seconds":3600,)"
    R"("keep_alive_seconds":300,"flash_attention":false},"model_overrides":{},"ollama_enabled":true,)"
    R"("lmstudio_enabled":true,"theme":"system","bridge":{"default_provider":"ollama","model_provider_map":{}},)"
    R"("custom_providers":[],"window_width":1600.0,"window_height":1000.0,"window_maximized":false,)"
    R"("public_hostname":"lumivane.localhost","tls_enabled":false,"serve_on_lan":false,"public_port":443,)"
    R"("api_token":"","usage_data_enabled":true})";

// The nine keys every settings object must carry.
const std::string kRequired =
    R"("setup_complete":true,"server_port":9000,"ollama_url":"o","lmstudio_url":"l",)"
    R"("launch":{"open_app":true,"open_browser":false,"remember_last":true},"last_interface":"app",)"
    R"("exit":{"confirm_if_busy":true,"stop_providers":false},"locale":"tr",)"
    R"("model_defaults":{"context_length":4096,"temperature":0.5,"gpu_offload":"off","ttl_seconds":60,"keep_alive_seconds":-1})";

// Valid JSON of the wrong shape is expected as 422, text that is not JSON as 400. The "ok" makes
// an unexpected success readable in the failure output.
std::string body_error(const std::string& body) {
  auto r = web::read_json_body<Settings>("application/json", body);
  if (r) return "ok";
  return std::to_string(r.rejection.status) + " " + r.rejection.text;
}

// A key in `extra` that is also in kRequired produces a duplicate. The text before `extra` is 359
// characters long, so the columns expected below shift whenever kRequired changes its length: the
// second "server_port" ends at 359 + 13 = 372.
std::string with(const std::string& extra) { return "{" + kRequired + "," + extra + "}"; }

TEST(SettingsRecord, DefaultWritesTheGoldenText) {
  EXPECT_EQ(settings_to_json(Settings::defaults()), kDefaultCompact);
  // Read back, the compact text gives the same record.
  EXPECT_EQ(settings_from_text(kDefaultCompact), Settings::defaults());
}

TEST(SettingsRecord, RequiredKeysOnlyFillsTheRest) {
  // An unknown key is accepted and dropped: the last check shows that it is not written out again.
  Settings s = settings_from_text("{" + kRequired + ",\"unknown\":[1,2]}");
  EXPECT_TRUE(s.setup_complete);
  EXPECT_EQ(s.server_port, 9000);
  EXPECT_FALSE(s.model_defaults.flash_attention);
  EXPECT_EQ(s.model_defaults.keep_alive_seconds, -1);
  EXPECT_EQ(s.theme, "system");
  EXPECT_EQ(s.bridge.default_provider, "ollama");
  EXPECT_EQ(s.public_port, 443);
  EXPECT_EQ(s.window_width, 1600.0);
  EXPECT_EQ(settings_to_json(s).find("unknown"), std::string::npos);
}

TEST(SettingsRecord, BodyReaderRejections) {
  // The column is where the reader stood when it gave up: the closing brace for a missing field,
  // the last digit for a number out of range, the end of the key for a duplicate. If several
  // fields are missing, the first in record order is named. Errors inside nested values are
  // preceded by their path.
  struct Case {
    std::string body;
    std::string expected;
  } cases[] = {
      {"{}",
       "422 Failed to deserialize the JSON body into the target type: missing field `setup_complete` at line 1 column "
       "2"},
      {R"({"server_port":1,"locale":"en"})",
       "422 Failed to deserialize the JSON body into the target type: missing field `setup_complete` at line 1 column "
       "31"},
      {with(R"("server_port":1)"),
       "422 Failed to deserialize the JSON body into the target type: duplicate field `server_port` at line 1 column "
       "372"},
      {R"({"server_port":70000})",
       "422 Failed to deserialize the JSON body into the target type: server_port: invalid value: integer `70000`, "
       "expected u16 at line 1 column 20"},
      {R"({"server_port":-1})",
       "422 Failed to deserialize the JSON body into the target type: server_port: invalid value: integer `-1`, "
       "expected u16 at line 1 column 17"},
      {R"({"server_port":8787.5})",
       "422 Failed to deserialize the JSON body into the target type: server_port: invalid type: floating point "
       "`8787.5`, expected u16 at line 1 column 21"},
      {R"([true,1,"o","l",null,[true,false,true],"app",[true,false],"en"])",
       "422 Failed to deserialize the JSON body into the target type: invalid length 9, expected struct Settings with "
       "25 elements at line 1 column 63"},
      {"{" + kRequired + "} x",
       "400 Failed to parse the request body as JSON: trailing characters at line 1 column 361"},
      {with(R"("custom_providers":[{"id":"a","name":"A","url":"u","enabled":true,"api_type":"OpenAI"}])"),
       "422 Failed to deserialize the JSON body into the target type: custom_providers[0].api_type: unknown variant "
       "`OpenAI`, expected one of `auto`, `ollama`, `openai`, `as_is` at line 1 column 445"},
      {with(R"("custom_providers":[{"id":"a","name":"A","url":7,"enabled":true}])"),
       "422 Failed to deserialize the JSON body into the target type: custom_providers[0].url: invalid type: integer "
       "`7`, expected a string at line 1 column 407"},
      {with(R"("model_overrides":{"ollama:llama3":{"context_length":8192.5}})"),
       "422 Failed to deserialize the JSON body into the target type: model_overrides.ollama:llama3.context_length: "
       "invalid type: floating point `8192.5`, expected u32 at line 1 column 418"},
      {with(R"("launch":[true,false])"),
       "422 Failed to deserialize the JSON body into the target type: duplicate field `launch` at line 1 column 367"},
  };
  for (const auto& c : cases) EXPECT_EQ(body_error(c.body), c.expected) << c.body;
}

TEST(SettingsRecord, NestedRecordRules) {
  auto read = [](const std::string& extra) { return settings_from_text(with(extra)); };
  // Returns the bare message, without the path and position that the body reader adds. An ending
  // without an exception gives "no error", which matches none of the expectations.
  auto fails = [](const std::string& extra) {
    try {
      settings_from_text(with(extra));
    } catch (const json::ReadError& e) {
      return e.message;
    }
    return std::string("no error");
  };
  // Custom providers: api_type default, token null/absent/empty, array form.
  Settings s = read(
      R"("custom_providers":[{"id":"a","name":"A","url":"u","enabled":true},)"
      R"(["b","B","v","",false],{"id":"c","name":"C","url":"w","token":null,"enabled":true,"api_type":{"as_is":null}}])");
  ASSERT_EQ(s.custom_providers.size(), 3u);
  // An absent api_type means Auto, while an explicit null is refused further down. The third
  // provider uses the object form of the enum, with the variant as its single key.
  EXPECT_EQ(s.custom_providers[0].api_type, CustomApiType::Auto);
  EXPECT_FALSE(s.custom_providers[0].token);
  // An empty string and no token are different values, and both survive writing: "" stays "" and
  // no token becomes null.
  EXPECT_EQ(s.custom_providers[1].token, "");
  EXPECT_FALSE(s.custom_providers[1].enabled);
  EXPECT_EQ(s.custom_providers[2].api_type, CustomApiType::AsIs);
  EXPECT_NE(
      settings_to_json(s).find(R"({"id":"a","name":"A","url":"u","token":null,"enabled":true,"api_type":"auto"})"),
      std::string::npos);
  EXPECT_NE(settings_to_json(s).find(R"("token":"","enabled":false)"), std::string::npos);

  EXPECT_EQ(fails(R"("custom_providers":[{"id":"a","enabled":true}])"), "missing field `name`");
  EXPECT_EQ(fails(R"("custom_providers":[{"id":"a","name":"A","url":"u","enabled":1}])"),
            "invalid type: integer `1`, expected a boolean");
  // The array form may stop early when what remains has defaults. Five values were enough above
  // because api_type is last; four leave `enabled` without a value.
  EXPECT_EQ(fails(R"("custom_providers":[["a","A","u",null]])"),
            "invalid length 4, expected struct CustomProvider with 6 elements");
  EXPECT_EQ(fails(R"("custom_providers":[{"id":"a","id":"b","name":"A","url":"u","enabled":true}])"),
            "duplicate field `id`");
  EXPECT_EQ(fails(R"("custom_providers":[{"id":"a","name":"A","url":"u","enabled":true,"api_type":null}])"),
            "invalid type: null, expected enum CustomApiType");

  // Launch/exit array forms.
  EXPECT_EQ(fails(R"("bridge":{},"launch":[true,false])"), "duplicate field `launch`");
  // The array form has to replace the object inside the required keys, since adding a second
  // "launch" would end in the duplicate error above.
  std::string launch_array = kRequired;
  launch_array.replace(launch_array.find(R"({"open_app":true,"open_browser":false,"remember_last":true})"),
                       std::string(R"({"open_app":true,"open_browser":false,"remember_last":true})").size(),
                       "[true,false,true]");
  EXPECT_EQ(settings_from_text("{" + launch_array + "}").launch, LaunchSettings{});

  // Overrides: use_ttl defaults to true, num_gpu null, -1 keep-alive, float rounding, repeated keys.
  Settings o =
      read(R"("model_overrides":{"ollama:llama3:8b":{"context_length":2048,"temperature":0.69999999,)"
           R"("top_p":0.9,"repeat_penalty":1.1,"gpu_offload":"max","ttl_seconds":5,"keep_alive_seconds":-1,)"
           R"("flash_attention":true,"offload_kv_cache_to_gpu":false},"x:y":{"context_length":1,"temperature":1,)"
           R"("top_p":1,"repeat_penalty":1,"num_gpu":3,"gpu_offload":"off","use_ttl":false,"ttl_seconds":0,)"
           R"("keep_alive_seconds":0,"flash_attention":false,"offload_kv_cache_to_gpu":true},"x:y":)"
           R"([2,1,1,1,null,"off",false,0,0,false,true]}, "bridge":{"model_provider_map":{"m":"lmstudio"}})");
  // Overrides are keyed by provider and model with a colon between them, and the model may hold a
  // colon itself: "ollama" and "llama3:8b" find "ollama:llama3:8b". Both parts must match exactly,
  // as the two lookups that give null show.
  const ModelOverride* ov = o.model_override_for("ollama", "llama3:8b");
  ASSERT_NE(ov, nullptr);
  EXPECT_TRUE(ov->use_ttl);
  EXPECT_FALSE(ov->num_gpu);
  EXPECT_EQ(ov->keep_alive_seconds, -1);
  // The nearest float to 0.69999999 is the same one as for 0.7, which is why the text written
  // below says 0.7.
  EXPECT_EQ(ov->temperature, 0.7f);
  EXPECT_EQ(o.model_override_for("Ollama", "llama3:8b"), nullptr);
  EXPECT_EQ(o.model_override_for("ollama", "llama3"), nullptr);
  // Keys of a map may repeat, unlike fields of a record: the later "x:y" replaces the earlier one,
  // so the context length is 2 and not 1.
  EXPECT_EQ(o.model_override_for("x", "y")->context_length, 2u);
  EXPECT_EQ(o.bridge.default_provider, "ollama");
  EXPECT_EQ(o.bridge.model_provider_map.at("m"), "lmstudio");
  std::string written = settings_to_json(o);
  EXPECT_NE(written.find(R"("temperature":0.7,"top_p":0.9,"repeat_penalty":1.1,"num_gpu":null)"), std::string::npos);

  EXPECT_EQ(fails(R"("model_overrides":{"a:b":{"context_length":-1}})"), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(fails(R"("model_overrides":{"a:b":{"context_length":"8192"}})"),
            "invalid type: string \"8192\", expected u32");
  // use_ttl and num_gpu are absent here too but may be. flash_attention may not: it has a default
  // in model_defaults, not in an override.
  EXPECT_EQ(fails(R"("model_overrides":{"a:b":{"context_length":1,"temperature":1,"top_p":1,"repeat_penalty":1,)"
                  R"("gpu_offload":"x","ttl_seconds":1,"keep_alive_seconds":1,"offload_kv_cache_to_gpu":true}})"),
            "missing field `flash_attention`");
  EXPECT_EQ(fails(R"("model_overrides":{"a:b":[1,1,1,1,null,"x"]})"),
            "invalid length 6, expected struct ModelOverride with 11 elements");
  EXPECT_EQ(fails(R"("bridge":"ollama")"), "invalid type: string \"ollama\", expected struct BridgeSettings");
  EXPECT_EQ(fails(R"("window_width":"wide")"), "invalid type: string \"wide\", expected f64");

  // A whole number is accepted for a floating-point field and written back with ".0".
  Settings w = read(R"("window_width":1280,"lmstudio_token":"")");
  EXPECT_EQ(w.window_width, 1280.0);
  EXPECT_EQ(w.lmstudio_token, "");
  EXPECT_NE(settings_to_json(w).find(R"("window_width":1280.0)"), std::string::npos);
  EXPECT_NE(settings_to_json(w).find(R"("lmstudio_token":"")"), std::string::npos);
}

TEST(SettingsRecord, ArgumentReader) {
  std::string err;
  EXPECT_FALSE(json::read_argument<Settings>(nlohmann::json::object(), "settings", "save_app_settings", err));
  EXPECT_EQ(err,
            "invalid args `settings` for command `save_app_settings`: command save_app_settings missing required "
            "key settings");
  // A braced pair that starts with a string becomes an object in nlohmann::json, so this is
  // {"settings":{}}: the argument is there but lacks its fields, and the message differs from the
  // one for an absent argument. The value is already parsed, so no line or column is given.
  EXPECT_FALSE(json::read_argument<Settings>(nlohmann::json{{"settings", nlohmann::json::object()}}, "settings",
                                             "save_app_settings", err));
  EXPECT_EQ(err, "invalid args `settings` for command `save_app_settings`: missing field `setup_complete`");

  auto args = nlohmann::json::parse(R"({"settings":)" + with(R"("locale":"de")") + "}");
  auto s = json::read_argument<Settings>(args, "settings", "save_app_settings", err);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->locale, "de");

  // 25 acceptable values, one for each field of the record, followed by one too many. The extra
  // value is what gets reported, so the others have to be readable first.
  auto long_array =
      nlohmann::json::parse(R"({"settings":[true,1,"o","l",null,[true,false,true],"app",[true,false],"en",)"
                            R"([1,1,"max",1,1],{},true,true,"s",{},[],1.0,1.0,false,"h",false,false,1,"",)"
                            R"(true,1]})");
  EXPECT_FALSE(json::read_argument<Settings>(long_array, "settings", "save_app_settings", err));
  EXPECT_EQ(err,
            "invalid args `settings` for command `save_app_settings`: invalid length 26, expected fewer elements "
            "in array");
}

TEST(SettingsRecord, PrettyFileForm) {
  Settings s;
  s.custom_providers.push_back({"a", "A", "http://x", std::nullopt, true, CustomApiType::Openai});
  std::string text = settings_to_file_text(s);
  // 26 characters reach into the value: brace, line break, two spaces, the quoted key, colon,
  // space and "fals".
  EXPECT_EQ(text.substr(0, 26), "{\n  \"setup_complete\": fals");
  // An empty object stays on one line, while filled ones are indented by two spaces a level.
  EXPECT_NE(text.find("  \"model_overrides\": {},\n"), std::string::npos);
  EXPECT_NE(text.find("  \"custom_providers\": [\n    {\n      \"id\": \"a\",\n"), std::string::npos);
  EXPECT_NE(text.find("      \"api_type\": \"openai\"\n    }\n  ],\n"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(settings_from_text(text), s);
}

}  // namespace
}  // namespace lumivane::config

namespace lumivane::config {
namespace {

// Mutated settings texts (bytes flipped, cut, duplicated, deeply nested) never crash the
// reader: each one reads or fails with a positioned message.
TEST(SettingsRecord, MutatedTextsReadOrFailCleanly) {
  const std::string base = settings_to_file_text(Settings::defaults());
  // The fixed seed gives the same 3000 texts on every run, so a failure can be repeated. The
  // generator works by shifts and XOR, and its state must not be zero or it would stay zero.
  std::uint64_t seed = 0x9e3779b97f4a7c15ull;
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  // Characters that matter to a JSON reader, plus a control character and a byte that is not valid
  // UTF-8. The array ends in a terminating zero, which the "- 1" below leaves out of the choice.
  const char alphabet[] = "{}[],:\"\\0123456789.eE+-tfnul \n\t\x01\xff";
  int failures = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text = base;
    const int edits = 1 + static_cast<int>(next() % 4);
    // An earlier edit can erase everything, and the remainder by text.size() needs a size above
    // zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = next() % text.size();
      switch (next() % 4) {
        case 0:
          text[at] = alphabet[next() % (sizeof alphabet - 1)];
          break;
        case 1:
          // A count that runs past the end is cut to what is there.
          text.erase(at, 1 + next() % 8);
          break;
        case 2:
          // substr() makes a copy, so inserting into the same string is no problem.
          text.insert(at, text.substr(at, 1 + next() % 16));
          break;
        default:
          // Up to 299 opening brackets test deep nesting.
          text.insert(at, std::string(next() % 300, '['));
      }
    }
    // Catching ReadError alone is part of the check: an exception of another type leaves the test
    // body and counts as a failure.
    try {
      (void)settings_from_text(text);
    } catch (const json::ReadError& e) {
      ++failures;
      EXPECT_TRUE(e.has_position()) << e.message;
      EXPECT_FALSE(e.message.empty());
    }
  }
  // Shows that some texts did reach the error path; without it a reader that accepted everything
  // would pass.
  EXPECT_GT(failures, 0);
}

}  // namespace
}  // namespace lumivane::config
