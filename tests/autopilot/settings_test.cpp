// Reading the autopilot settings: lenient throughout, field by field.

#include "autopilot/settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mv::autopilot {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Kind = TaskModeEntry::Kind;

TEST(AutopilotModeParse, TrimsThenComparesExactly) {
  // Anything but an exact lower-case mode word reads as manual, including "Economy" and the empty
  // text. Trimming also covers the Unicode spaces U+00A0 and U+3000, not just ASCII ones.
  const std::pair<const char*, AutopilotMode> cases[] = {
      {"  economy \t", AutopilotMode::economy}, {"Economy", AutopilotMode::manual},
      {"local", AutopilotMode::local},          {"best", AutopilotMode::best},
      {"free", AutopilotMode::free},            {"manual", AutopilotMode::manual},
      {"", AutopilotMode::manual},              {"\u00a0free\u3000", AutopilotMode::free},
  };
  for (const auto& [text, mode] : cases) EXPECT_EQ(parse_mode(text), mode) << text;
}

TEST(AutopilotTaskEntry, PinsModesAndUnset) {
  // Expected entry for "agent". The mode is compared only for Kind::mode and the model only for
  // Kind::pinned, so in the other rows those columns are placeholders.
  struct Case {
    const char* value;
    Kind kind;
    AutopilotMode mode;
    const char* model;
  };
  // A pin without a model is unset, not a pin to nothing, and the "model:" prefix must be in lower
  // case. "Free" is unset here, whereas parse_mode would call it manual; the difference matters
  // because an unset task follows the global mode while manual turns the autopilot off for it. A
  // number, another task's key or an array also leaves the entry unset.
  const Case cases[] = {
      {R"({"agent":"model:  openrouter::x/y "})", Kind::pinned, AutopilotMode::manual, "openrouter::x/y"},
      {R"({"agent":"model:"})", Kind::unset, AutopilotMode::manual, ""},
      {R"({"agent":"model:   "})", Kind::unset, AutopilotMode::manual, ""},
      {R"({"agent":"MODEL:qwen3:8b"})", Kind::unset, AutopilotMode::manual, ""},
      {R"({"agent":"manual"})", Kind::mode, AutopilotMode::manual, ""},
      {R"({"agent":" free "})", Kind::mode, AutopilotMode::free, ""},
      {R"({"agent":"Free"})", Kind::unset, AutopilotMode::manual, ""},
      {R"({"agent":""})", Kind::unset, AutopilotMode::manual, ""},
      {R"({"agent":5})", Kind::unset, AutopilotMode::manual, ""},
      {R"({"chat":"best"})", Kind::unset, AutopilotMode::manual, ""},
      {R"(["agent"])", Kind::unset, AutopilotMode::manual, ""},
  };
  for (const auto& c : cases) {
    const TaskModeEntry e = task_entry(json::Value::parse(c.value), "agent");
    EXPECT_EQ(e.kind, c.kind) << c.value;
    if (c.kind == Kind::mode) {
      EXPECT_EQ(e.mode, c.mode) << c.value;
    }
    if (c.kind == Kind::pinned) {
      EXPECT_EQ(e.model, c.model) << c.value;
    }
  }
}

TEST(AutopilotModeConfigRead, MalformedFieldsKeepTheirDefaults) {
  // Each field is judged alone. The text "false" is no boolean, "Local" fails the exact
  // comparison, and a negative max_price sets no limit. From prefer only the usable texts remain,
  // trimmed, while never is not a list and stays empty.
  const auto c = AutopilotModeConfig::from_value(
      AutopilotMode::economy,
      json::Value::parse(R"({"min_context":-5,"allow_cloud":"false","fallback":"Local","max_price":-1,
                             "prefer":["  a ",3,"","b"],"never":"x","busy_local":false,"other":1})"));
  EXPECT_EQ(c.min_context, 0u);
  EXPECT_TRUE(c.allow_cloud);
  EXPECT_EQ(c.fallback, AutopilotFallback::nothing);
  EXPECT_FALSE(c.max_price.has_value());
  EXPECT_THAT(c.prefer, ElementsAre("a", "b"));
  EXPECT_THAT(c.never, IsEmpty());
  // The valid field still counts among the malformed ones.
  EXPECT_FALSE(c.busy_local);
}

TEST(AutopilotModeConfigRead, NumbersAndFallbacks) {
  // 8192.0 is written as a fraction and not accepted as a whole number, so min_context keeps its
  // default 0. A max_price of 0 is a real limit and differs from none being set.
  const auto fraction = AutopilotModeConfig::from_value(AutopilotMode::best,
                                                        json::Value::parse(R"({"min_context":8192.0,"max_price":0})"));
  EXPECT_EQ(fraction.min_context, 0u);
  ASSERT_TRUE(fraction.max_price.has_value());
  EXPECT_EQ(*fraction.max_price, 0.0);

  const auto whole = AutopilotModeConfig::from_value(AutopilotMode::best,
                                                     json::Value::parse(R"({"min_context":32000,"max_price":2.5})"));
  EXPECT_EQ(whole.min_context, 32000u);
  EXPECT_EQ(whole.max_price, 2.5);

  // The default fallback depends on the mode: local for free, but nothing for economy, as the
  // malformed case above shows.
  EXPECT_EQ(AutopilotModeConfig::from_value(AutopilotMode::free, json::Value::object()).fallback,
            AutopilotFallback::local);
  EXPECT_EQ(AutopilotModeConfig::from_value(AutopilotMode::local, json::Value::parse(R"({"fallback":"manual"})")).fallback,
            AutopilotFallback::manual);
  // A value that is not an object gives the same defaults as an empty one.
  EXPECT_EQ(AutopilotModeConfig::from_value(AutopilotMode::free, json::Value::parse("7")).fallback,
            AutopilotFallback::local);
}

TEST(AutopilotSettingsRead, BothSettingsTogether) {
  // An empty object for "free" still counts as stored rules and is filled with that mode's
  // defaults. Modes not named stay without a value, and the unknown "bogus" is ignored.
  const auto s = task_modes(json::Value::parse(R"({"chat":"free","agent":"model:gpt-oss:20b"})"),
                            json::Value::parse(R"({"free":{},"best":{"evals_first":false},"bogus":{}})"));
  EXPECT_EQ(s.chat.kind, Kind::mode);
  EXPECT_EQ(s.agent.kind, Kind::pinned);
  EXPECT_EQ(s.draft.kind, Kind::unset);
  ASSERT_TRUE(s.free.has_value());
  EXPECT_EQ(s.free->fallback, AutopilotFallback::local);
  ASSERT_TRUE(s.best.has_value());
  EXPECT_FALSE(s.best->evals_first);
  EXPECT_FALSE(s.local.has_value());
  EXPECT_FALSE(s.economy.has_value());

  // A missing setting and one of the wrong type both read as nothing stored.
  const auto none = task_modes(std::nullopt, json::Value::parse(R"(["free"])"));
  EXPECT_EQ(none.chat.kind, Kind::unset);
  EXPECT_FALSE(none.free.has_value());
  // rules() still answers for a mode without stored rules, using that mode's defaults, so callers
  // need not check the optional first.
  EXPECT_EQ(none.rules(AutopilotMode::free).fallback, AutopilotFallback::local);
}

}  // namespace
}  // namespace mv::autopilot
