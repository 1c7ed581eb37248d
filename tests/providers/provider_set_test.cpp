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

namespace lumivane::providers {
namespace {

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
  const Providers first = set.of(s);
  const Providers same = set.of(s);
  EXPECT_EQ(same.ollama, first.ollama);
  EXPECT_EQ(same.lmstudio, first.lmstudio);
  EXPECT_EQ(same.custom, first.custom);

  // Each instance follows its own part of the settings.
  s.ollama_url += "/";
  s.lmstudio_token = "t";
  s.custom_providers = {custom("b", "B", false), custom("a", "A", true, config::CustomApiType::Auto),
                        custom("c", "C", true)};
  const Providers changed = set.of(s);
  EXPECT_NE(changed.ollama, first.ollama);
  EXPECT_NE(changed.lmstudio, first.lmstudio);
  ASSERT_EQ(changed.custom.size(), 3u);
  EXPECT_EQ(changed.custom[0], first.custom[1]);  // moved in the list, same entry
  EXPECT_NE(changed.custom[1], first.custom[0]);  // same id, another api type
  EXPECT_EQ(changed.custom[2]->label(), "c");
  const Providers again = set.of(s);
  EXPECT_EQ(again.ollama, changed.ollama);
  EXPECT_EQ(again.custom, changed.custom);

  s.ollama_enabled = false;
  EXPECT_NE(set.of(s).ollama, changed.ollama);
  EXPECT_FALSE(set.of(s).ollama->enabled());
}

TEST(ProviderSet, FindFollowsTheLabelRules) {
  config::Settings s;
  s.ollama_enabled = false;  // the built-ins are found whatever their switch
  s.custom_providers = {custom("ollama", "Shadow", true), custom("lab", "Off", false), custom("lab", "Lab", true),
                        custom("lab", "Later", true)};
  const Providers p = ProviderSet().of(s);

  const struct {
    std::string label;
    std::shared_ptr<adapters::Provider> expected;
  } cases[] = {
      {"ollama", p.ollama}, {"lmstudio", p.lmstudio}, {"lab", p.custom[2]}, {"Lab", nullptr},
      {"OLLAMA", nullptr},  {"Shadow", nullptr},      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(p.find(c.label), c.expected);
  }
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
    SCOPED_TRACE(c.display_name);
    EXPECT_EQ(c.provider->label(), c.label);
    EXPECT_EQ(c.provider->display_name(), c.display_name);
    EXPECT_EQ(c.provider->enabled(), c.enabled);
  }
  EXPECT_EQ(p.ollama->disabled_inventory().status.error, "Ollama disabled in settings");
  EXPECT_EQ(p.lmstudio->disabled_inventory().status.error, "LM Studio disabled in settings");
  EXPECT_EQ(p.custom[1]->disabled_inventory().status, state::ProviderStatus{});
}

TEST(ProviderSet, NativeEndpoints) {
  config::Settings s;
  s.custom_providers = {custom("lab", "Lab", true)};
  const Providers p = ProviderSet().of(s);

  const adapters::NativeChat* ollama_chat = p.ollama->native_chat();
  ASSERT_NE(ollama_chat, nullptr);
  EXPECT_EQ(ollama_chat->path, "/api/chat");
  EXPECT_EQ(ollama_chat->format, adapters::StreamFormat::Ndjson);
  const nlohmann::json body = {{"model", "m"}, {"messages", nlohmann::json::array()}};
  EXPECT_EQ(ollama_chat->translate(body)["model"], "m");
  EXPECT_EQ(ollama_chat->translate(body)["stream"], true);
  ASSERT_NE(p.ollama->native_pull(), nullptr);
  EXPECT_EQ(p.ollama->native_pull()->path, "/api/pull");
  EXPECT_EQ(p.ollama->native_pull()->status_path, "");

  const adapters::NativeChat* lms_chat = p.lmstudio->native_chat();
  ASSERT_NE(lms_chat, nullptr);
  EXPECT_EQ(lms_chat->path, "/api/v1/chat");
  EXPECT_EQ(lms_chat->format, adapters::StreamFormat::ServerSentEvents);
  EXPECT_EQ(lms_chat->translate(body)["store"], false);
  ASSERT_NE(p.lmstudio->native_pull(), nullptr);
  EXPECT_EQ(p.lmstudio->native_pull()->path, "/api/v1/models/download");
  EXPECT_EQ(p.lmstudio->native_pull()->status_path, "/api/v1/models/download/status/");

  // Custom providers take the OpenAI-compatible path.
  EXPECT_EQ(p.custom[0]->native_chat(), nullptr);
  EXPECT_EQ(p.custom[0]->native_pull(), nullptr);
}

}  // namespace
}  // namespace lumivane::providers
