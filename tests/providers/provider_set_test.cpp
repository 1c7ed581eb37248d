// The provider set: instances built from the settings and kept while their settings stay, the
// label lookup of the model actions and the capabilities call, and each provider's identity and
// native endpoints.
#include "providers/provider_set.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/settings.hpp"
#include "runtime/runtime.hpp"

namespace lumivane::providers {
namespace {

// Exercises provider lookup and reuse without starting a server. Settings go into ProviderSet::of,
// which yields a Providers value; its find turns a ProviderRef, read from a key or a routing
// label, into one of those providers. The tests compare provider pointers, so equal means the very
// same instance, not one configured alike. The helper here gives its entries one fixed URL, so
// they differ just in id, name, switch and API type.
config::CustomProvider custom(std::string id, std::string name, bool enabled,
                              config::CustomApiType type = config::CustomApiType::Ollama) {
  config::CustomProvider p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.url = "http://127.0.0.1:9/";
  p.enabled = enabled;
  p.api_type = type;
  return p;
}

TEST(ProviderSet, KeepsTheInstancesWhoseSettingsAreUnchanged) {
  config::Settings s;
  s.custom_providers = {custom("a", "A", true), custom("b", "B", false)};
  ProviderSet set;
  // This copy stays alive to the end of the test, and its shared pointers keep the first instances
  // alive too. A rebuilt provider therefore cannot land on a freed address and look unchanged in
  // the EXPECT_NE checks.
  const Providers first = set.of(s);
  const Providers same = set.of(s);
  EXPECT_EQ(same.ollama, first.ollama);
  EXPECT_EQ(same.lmstudio, first.lmstudio);
  // Compares the lists element by element, so order counts as well. The disabled entry b has an
  // instance in the list like the enabled one.
  EXPECT_EQ(same.custom, first.custom);

  // Each instance follows its own part of the settings.
  s.ollama_url += "/";
  s.lmstudio_token = "t";
  // Three cases in one list: b only moves from index 1 to 0, a keeps its id but changes its API
  // type, and c is new.
  s.custom_providers = {custom("b", "B", false), custom("a", "A", true, config::CustomApiType::Auto),
                        custom("c", "C", true)};
  const Providers changed = set.of(s);
  // The URL differs by a trailing slash alone, which native_access would drop, yet the instance is
  // replaced: settings are compared as stored, not as normalized.
  EXPECT_NE(changed.ollama, first.ollama);
  EXPECT_NE(changed.lmstudio, first.lmstudio);
  ASSERT_EQ(changed.custom.size(), 3u);
  EXPECT_EQ(changed.custom[0], first.custom[1]);  // moved in the list, same entry
  EXPECT_NE(changed.custom[1], first.custom[0]);  // same id, another api type
  // The label comes from the id "c", not from the name "C".
  EXPECT_EQ(changed.custom[2]->label(), "c");
  const Providers again = set.of(s);
  EXPECT_EQ(again.ollama, changed.ollama);
  EXPECT_EQ(again.custom, changed.custom);

  s.ollama_enabled = false;
  // The switch is part of what is compared, so turning a provider off replaces its instance. It
  // does not become null: callers still get an object and have to ask enabled().
  EXPECT_NE(set.of(s).ollama, changed.ollama);
  EXPECT_FALSE(set.of(s).ollama->enabled());
}

TEST(ProviderSet, FindFollowsTheLabelRules) {
  config::Settings s;
  s.ollama_enabled = false;  // the built-ins are found whatever their switch
  // The order matters for the lookups below. Three entries share the id "lab": index 1 is
  // disabled, 2 and 3 are enabled, and find must return index 2, the first enabled one.
  s.custom_providers = {custom("ollama", "Shadow", true), custom("lab", "Off", false), custom("lab", "Lab", true),
                        custom("lab", "Later", true)};
  // The temporary set is gone after this statement; the shared pointers in p keep the providers
  // usable for the rest of the test.
  const Providers p = ProviderSet().of(s);

  const struct {
    std::string label;
    std::shared_ptr<adapters::Provider> expected;
  } cases[] = {
      {"ollama", p.ollama}, {"lmstudio", p.lmstudio}, {"lab", p.custom[2]}, {"Lab", nullptr},
      {"OLLAMA", nullptr},  {"Shadow", nullptr},      {"", nullptr},         {"custom:lab", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Keys match the id exactly, including case. "Lab" is only a display name and finds nothing,
    // and "custom:lab" as a key is taken whole, prefix included, so it matches no id.
    EXPECT_EQ(p.find(ProviderRef::of_key(c.label)), c.expected);
  }
  // A routing label may spell a custom provider "custom:{id}"; the built-in names stay built-in.
  EXPECT_EQ(p.find(ProviderRef::of_label("custom:lab")), p.custom[2]);
  // The prefix reaches a custom provider that has a built-in's name as its id; the bare label
  // "ollama" on the next line still gives the built-in one.
  EXPECT_EQ(p.find(ProviderRef::of_label("custom:ollama")), p.custom[0]);
  EXPECT_EQ(p.find(ProviderRef::of_label("ollama")), p.ollama);
  EXPECT_EQ(p.find(ProviderRef::of_label("custom:")), nullptr);
  EXPECT_EQ(unknown_provider("Lab"), "Unknown provider: Lab");

  // Who each one is: the label of its records, the display name of the scan and the refusals.
  const struct {
    std::shared_ptr<adapters::Provider> provider;
    std::string label, display_name;
    bool enabled;
  } ids[] = {
      {p.ollama, "ollama", "Ollama", false},
      {p.lmstudio, "lmstudio", "LM Studio", true},
      {p.custom[1], "lab", "Off", false},
      {p.custom[2], "lab", "Lab", true},
  };
  for (const auto& c : ids) {
    // Traced by display name because two rows share the label "lab".
    SCOPED_TRACE(c.display_name);
    EXPECT_EQ(c.provider->label(), c.label);
    EXPECT_EQ(c.provider->display_name(), c.display_name);
    EXPECT_EQ(c.provider->enabled(), c.enabled);
  }
  EXPECT_EQ(p.ollama->disabled_inventory().status.error, "Ollama disabled in settings");
  // LM Studio is enabled here and still gives the disabled answer: disabled_inventory does not
  // look at the switch, so the caller must decide when to use it.
  EXPECT_EQ(p.lmstudio->disabled_inventory().status.error, "LM Studio disabled in settings");
  // Unlike the built-in ones, a disabled custom provider reports a default status with no error
  // text.
  EXPECT_EQ(p.custom[1]->disabled_inventory().status, state::ProviderStatus{});
}

TEST(ProviderRef, ReadsKeysAndRoutingLabels) {
  const struct {
    std::string_view text;
    bool label;  // read as a routing label, else as a key
    ProviderKind kind;
    std::string id, key;
  } cases[] = {
      {"ollama", false, ProviderKind::Ollama, "", "ollama"},
      {"lmstudio", true, ProviderKind::LmStudio, "", "lmstudio"},
      {"lab", false, ProviderKind::Custom, "lab", "lab"},
      {"custom:lab", false, ProviderKind::Custom, "custom:lab", "custom:lab"},
      {"custom:lab", true, ProviderKind::Custom, "lab", "lab"},
      {"custom:ollama", true, ProviderKind::Custom, "ollama", "ollama"},
      {"Ollama", true, ProviderKind::Custom, "Ollama", "Ollama"},
      {"custom:", true, ProviderKind::Custom, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const ProviderRef ref = c.label ? ProviderRef::of_label(c.text) : ProviderRef::of_key(c.text);
    EXPECT_EQ(ref.kind, c.kind);
    // Built-in kinds leave id empty and take their key from the kind; for custom ones id and key
    // are the same text.
    EXPECT_EQ(ref.id, c.id);
    EXPECT_EQ(ref.key(), c.key);
    // The flag records the spelling, not the kind. "custom:lab" sets it as a label but not as a
    // key, and the label "Ollama" is of kind Custom without setting it.
    EXPECT_EQ(ref.spelled_custom, c.label && c.text.starts_with("custom:"));
  }
}

// Each application state has a set of its own, kept from one use to the next.
TEST(ProviderSet, BelongsToItsState) {
  config::Settings s;
  const state::SharedState a = state::AppState::create(s);
  const state::SharedState b = state::AppState::create(s);
  ProviderSet& first = provider_set(*a);
  EXPECT_EQ(&provider_set(*a), &first);
  EXPECT_NE(&provider_set(*b), &first);
  EXPECT_EQ(first.of(s).ollama, first.of(s).ollama);
  // Equal settings do not make two sets share an instance; reuse happens within one set only.
  EXPECT_NE(provider_set(*b).of(s).ollama, first.of(s).ollama);
}

TEST(ProviderSet, NativeEndpoints) {
  config::Settings s;
  // Both trailing slashes must be gone from the base URL checked below, since the native paths
  // start with a slash of their own.
  s.ollama_url = "http://127.0.0.1:9//";
  s.lmstudio_url = "http://127.0.0.1:9/lms/";
  s.lmstudio_token = " t ";
  s.custom_providers = {custom("lab", "Lab", true)};
  const Providers p = ProviderSet().of(s);

  const adapters::NativeChat* ollama_chat = p.ollama->native_chat();
  ASSERT_NE(ollama_chat, nullptr);
  EXPECT_EQ(ollama_chat->path, "/api/chat");
  EXPECT_EQ(ollama_chat->format, adapters::StreamFormat::Ndjson);
  const nlohmann::json body = {{"model", "m"}, {"messages", nlohmann::json::array()}};
  EXPECT_EQ(ollama_chat->translate(body)["model"], "m");
  // The body carries no stream field, so translate adds it.
  EXPECT_EQ(ollama_chat->translate(body)["stream"], true);
  ASSERT_NE(p.ollama->native_pull(), nullptr);
  EXPECT_EQ(p.ollama->native_pull()->path, "/api/pull");
  EXPECT_EQ(p.ollama->native_pull()->status_path, "");
  EXPECT_EQ(p.ollama->native_pull()->progress, adapters::PullProgress::StreamedLines);
  EXPECT_EQ(ollama_chat->accumulator, adapters::ChatAccumulator::OllamaNdjson);
  EXPECT_TRUE(ollama_chat->takes_tools);
  // Null means there is no such check for this provider, so a caller has to test the pointer
  // before calling it.
  EXPECT_EQ(ollama_chat->weakens, nullptr);

  const adapters::NativeChat* lms_chat = p.lmstudio->native_chat();
  ASSERT_NE(lms_chat, nullptr);
  EXPECT_EQ(lms_chat->path, "/api/v1/chat");
  EXPECT_EQ(lms_chat->format, adapters::StreamFormat::ServerSentEvents);
  EXPECT_EQ(lms_chat->translate(body)["store"], false);
  ASSERT_NE(p.lmstudio->native_pull(), nullptr);
  EXPECT_EQ(p.lmstudio->native_pull()->path, "/api/v1/models/download");
  EXPECT_EQ(p.lmstudio->native_pull()->status_path, "/api/v1/models/download/status/");
  EXPECT_EQ(p.lmstudio->native_pull()->progress, adapters::PullProgress::PolledStatus);
  EXPECT_EQ(lms_chat->accumulator, adapters::ChatAccumulator::LmStudioSse);
  EXPECT_FALSE(lms_chat->takes_tools);
  ASSERT_NE(lms_chat->weakens, nullptr);
  EXPECT_FALSE(lms_chat->weakens(body));
  // The added seed is what turns the answer to true; the body with only model and messages gives
  // false.
  EXPECT_TRUE(lms_chat->weakens(nlohmann::json{{"model", "m"}, {"seed", 1}}));

  // Where they are reached: the LM Studio token goes out as stored, Ollama has none.
  const adapters::NativeAccess ollama_access = p.ollama->native_access();
  EXPECT_EQ(ollama_access.base_url, "http://127.0.0.1:9");
  EXPECT_EQ(ollama_access.token, std::nullopt);
  EXPECT_TRUE(ollama_access.headers.empty());
  const adapters::NativeAccess lms_access = p.lmstudio->native_access();
  EXPECT_EQ(lms_access.base_url, "http://127.0.0.1:9/lms");
  EXPECT_EQ(lms_access.token, " t ");
  // Two spaces after Bearer: one belongs to the scheme, the other is the token's own leading
  // space, which is not trimmed.
  EXPECT_EQ(lms_access.headers.get("Authorization"), "Bearer  t ");

  // The built-in ones know what they are without asking; Ollama reports no load progress.
  runtime::Runtime rt;
  rt.start();
  EXPECT_TRUE(rt.block_on(p.ollama->serves_ollama()));
  EXPECT_FALSE(rt.block_on(p.lmstudio->serves_ollama()));
  EXPECT_EQ(p.ollama->known_ollama(), true);
  EXPECT_EQ(p.lmstudio->known_ollama(), false);
  // pull_now has to be awaited, but for the built-in providers it gives the same result as
  // native_pull.
  EXPECT_EQ(rt.block_on(p.ollama->pull_now()), p.ollama->native_pull());
  EXPECT_EQ(rt.block_on(p.lmstudio->pull_now()), p.lmstudio->native_pull());
  EXPECT_EQ(rt.block_on(p.ollama->load_progress("m")), std::nullopt);

  // Custom providers take the OpenAI-compatible path.
  EXPECT_EQ(p.custom[0]->native_chat(), nullptr);
  EXPECT_EQ(p.custom[0]->native_pull(), nullptr);
}

}  // namespace
}  // namespace lumivane::providers
