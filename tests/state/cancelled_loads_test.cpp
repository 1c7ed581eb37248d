// The cut-off loads kept until a refresh lists their model's new instance: what a fresh report
// drops, what it leaves alone, and how long an entry is kept.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "state/cancelled_loads.hpp"

namespace lumivane::state {
namespace {

using namespace std::chrono_literals;
using time_point = CancelledLoads::time_point;

// The defaults describe a model that is loaded and done loading. The instance is optional, so a
// record with no instance and one with an empty id are different inputs, and the cases below use
// both.
ModelRecord listed(std::string provider, std::string name, std::optional<std::string> instance, bool loaded = true,
                   bool loading = false) {
  ModelRecord r;
  r.id = provider + ":" + name;
  r.provider = std::move(provider);
  r.name = std::move(name);
  r.instance_id = std::move(instance);
  r.loaded = loaded;
  r.loading = loading;
  return r;
}

StatusSnapshot report_of(std::vector<ModelRecord> models) {
  StatusSnapshot s;
  s.models = std::move(models);
  return s;
}

TEST(CancelledLoads, AReportDropsOnlyANewInstanceThatIsDoneLoading) {
  // Times are passed in by hand, so no real clock is involved and the 60 s limits can be met
  // exactly.
  const time_point t0{};
  struct Case {
    std::string what;
    // The instance that was already there when the load was cut off. A report that lists it again
    // says nothing about the cut-off load, so qwen:1 stays, whereas qwen:3 is dropped.
    std::optional<std::string> loaded_before;
    std::vector<ModelRecord> report;
    std::vector<LoadDrop> drops;
    std::size_t kept;  // entries left after the report
  };
  const std::vector<Case> cases = {
      {"the new instance, done loading", std::nullopt, {listed("lmstudio", "qwen", "qwen:2")},
       {{"lmstudio", "qwen", "qwen:2"}}, 0},
      {"not listed yet", std::nullopt, {listed("lmstudio", "qwen", std::nullopt, false)}, {}, 1},
      {"still loading", std::nullopt, {listed("lmstudio", "qwen", "qwen:2", true, true)}, {}, 1},
      {"no instance id", std::nullopt, {listed("lmstudio", "qwen", "")}, {}, 1},
      {"the instance loaded before", "qwen:1", {listed("lmstudio", "qwen", "qwen:1")}, {}, 1},
      {"another instance than the one before", "qwen:1", {listed("lmstudio", "qwen", "qwen:3")},
       {{"lmstudio", "qwen", "qwen:3"}}, 0},
      {"names compare exactly", std::nullopt,
       {listed("LMStudio", "qwen", "a"), listed("lmstudio", "Qwen", "b"), listed("lmstudio", "qwen2", "c")}, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh object for each case, so that an entry kept by one case cannot affect the next.
    CancelledLoads loads;
    loads.add("lmstudio", "qwen", c.loaded_before, t0);
    EXPECT_EQ(loads.take_listed(report_of(c.report), t0 + 1s), c.drops);
    EXPECT_EQ(loads.size(), c.kept);
  }
}

TEST(CancelledLoads, AnEntryIsKeptSixtySecondsFromTheForceStopOrFromTheEndOfItsLoad) {
  const time_point t0{};
  const StatusSnapshot nothing = report_of({listed("lmstudio", "qwen", std::nullopt, false)});
  const StatusSnapshot now_loaded = report_of({listed("lmstudio", "qwen", "qwen:2")});

  CancelledLoads loads;
  loads.add("lmstudio", "qwen", std::nullopt, t0);
  EXPECT_TRUE(loads.take_listed(nothing, t0 + 59s).empty());
  // The same moment as the report before it, which shows that a report without the instance
  // neither used up the entry nor dropped it. Being taken removes it, so the next part starts
  // empty.
  EXPECT_EQ(loads.take_listed(now_loaded, t0 + 59s).size(), 1u);

  loads.add("lmstudio", "qwen", std::nullopt, t0);
  // The limit is exclusive: 59 s still yields a drop, 60 s does not.
  EXPECT_TRUE(loads.take_listed(now_loaded, t0 + 60s).empty());  // too late: left loaded
  EXPECT_TRUE(loads.empty());
  loads.add("lmstudio", "qwen", std::nullopt, t0);
  // Expiry does not depend on what the report lists; an entry that is too old goes even when its
  // model has no instance.
  EXPECT_TRUE(loads.take_listed(nothing, t0 + 60s).empty());
  EXPECT_TRUE(loads.empty());

  // The load's own request ended at 50 s: kept until 110 s.
  loads.add("lmstudio", "qwen", std::nullopt, t0);
  loads.renew("lmstudio", "qwen", t0 + 50s);
  // Renewing a model without an entry must not create one. An added entry would show up in the
  // size of 2 further down.
  loads.renew("lmstudio", "other", t0 + 50s);
  // At 100 s the entry would be gone if it still counted from t0; renewed at 50 s it lasts until
  // 110 s, so 109 s still yields the drop.
  EXPECT_TRUE(loads.take_listed(nothing, t0 + 100s).empty());
  EXPECT_EQ(loads.take_listed(now_loaded, t0 + 109s).size(), 1u);

  // A new load of the model forgets it; an entry of the same model is replaced, not doubled.
  loads.add("lmstudio", "qwen", std::nullopt, t0);
  loads.add("lmstudio", "qwen", std::nullopt, t0);
  loads.add("lmstudio", "phi", std::nullopt, t0);
  EXPECT_EQ(loads.size(), 2u);
  loads.forget("lmstudio", "qwen");
  // The report lists the new instance, but with the entry forgotten nothing is dropped. The phi
  // entry stays, as it is within its time and the report does not mention it.
  EXPECT_TRUE(loads.take_listed(now_loaded, t0 + 1s).empty());
  EXPECT_EQ(loads.size(), 1u);
}

}  // namespace
}  // namespace lumivane::state
