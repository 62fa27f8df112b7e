// The idea reels: seeds, locks, the prompt, and the request checks.

#include <algorithm>

#include <gtest/gtest.h>

#include "base/unicode.hpp"
#include "lab/ideas.hpp"
#include "support/app_test.hpp"
#include "lab/commands.hpp"
#include "ollama/streaming.hpp"

namespace mv::lab::ideas {
namespace {

// Checks rolling three idea picks from a hex seed and building the prompt from them, first by
// direct calls and then through the command table. A roll takes an optional seed text and optional
// locks: the seed decides the picks, and a lock then replaces the pick of its own reel. The seed
// rows pin exact picks, so a change in how a seed maps to the reels shows up here. The command
// tests cover the same rules as JSON, plus the request checks made before any event is sent.
TEST(IdeaRoll, SeedsGiveTheirPicks) {
  struct Row {
    const char* seed;
    const char* text;
    std::array<const char*, 3> picks;
  };
  const std::array<const char*, 3> ff{"film", "voice-first", "one screen only"};
  for (const Row& r : std::vector<Row>{
           {"0", "0", {"sports betting odds", "fully offline", "works on a phone"}},
           {"ff", "FF", ff},
           {"0xFF", "FF", ff},
           {"+ff", "FF", ff},
           {"  0x00ff \t", "FF", ff},
           {"DEADBEEF", "DEADBEEF", {"weather", "ASCII-only interface", "keyboard only"}},
           {"0000000000000000f", "F", {}},
       }) {
    auto roll = ideas::roll(std::string(r.seed), {});
    ASSERT_TRUE(roll.ok()) << r.seed << ": " << roll.error();
    EXPECT_EQ(seed_text(roll->seed), r.text) << r.seed;
    // The last row has null picks and checks the seed text alone: 17 characters are accepted
    // because leading zeros don't count towards the size.
    if (r.picks[0]) {
      for (int i = 0; i < 3; ++i) EXPECT_EQ(roll->picks[i], r.picks[i]) << r.seed << " reel " << i;
    }
  }
}

TEST(IdeaRoll, UnreadableSeedsAreRefusedQuotingTheTrimmedText) {
  // One sign or prefix may be dropped, not two, and digits must follow it. The 17-digit value is
  // 2^64, one more than 64 bits can hold.
  for (const char* seed : {"0x", "-1", "12 34", "0x0x1", "+", "-", "10000000000000000", " g1 "}) {
    auto roll = ideas::roll(std::string(seed), {});
    ASSERT_FALSE(roll.ok()) << seed;
    EXPECT_EQ(roll.error(), "\"" + std::string(unicode::trim(seed)) + "\" is not a hex seed (0-9, A-F).");
  }
}

TEST(IdeaRoll, DrawnSeedsHaveEightDigits) {
  for (int i = 0; i < 200; ++i) {
    auto roll = ideas::roll(std::nullopt, {});
    ASSERT_TRUE(roll.ok());
    // 0x10000000 is the smallest number with eight hex digits, so a drawn seed needs no padding
    // when shown.
    EXPECT_GE(roll->seed, 0x10000000u);
    EXPECT_LE(roll->seed, 0xFFFFFFFEu);
    EXPECT_EQ(seed_text(roll->seed).size(), 8u);
  }
  // A blank seed counts as no seed and is drawn, not refused.
  auto blank = ideas::roll(std::string("   "), {});
  ASSERT_TRUE(blank.ok());
  EXPECT_EQ(seed_text(blank->seed).size(), 8u);
}

TEST(IdeaRoll, LockedReelsKeepTheirTextAndChangeNothingElse) {
  // Empty and blank locks leave their reels free, a real lock keeps its outer spaces, and the
  // fourth entry has no reel and is ignored.
  auto roll = ideas::roll(std::string("0"), {std::string(""), std::string("  "), std::string("  cats "), std::string("x")});
  ASSERT_TRUE(roll.ok());
  EXPECT_EQ(roll->picks[0], "sports betting odds");
  EXPECT_EQ(roll->picks[1], "fully offline");
  EXPECT_EQ(roll->picks[2], "  cats ");
}

TEST(IdeaPrompt, PicksGoInAsGiven) {
  const std::string p = prompt({" live music ", "multiplayer", "no login"});
  // Two spaces follow "DOMAIN:", one from the template and one from the untrimmed pick.
  EXPECT_NE(p.find("\nDOMAIN:  live music \nTWIST: multiplayer\nCONSTRAINT: no login\n\n"), std::string::npos);
  EXPECT_EQ(p.substr(0, 83), "Invent one specific, buildable software project idea from these three ingredients:\n");
  EXPECT_EQ(p.substr(p.size() - 13), "one sentence>");
  // The text ends without a newline, so 12 breaks make 13 lines.
  EXPECT_EQ(std::count(p.begin(), p.end(), '\n'), 12);
}

class IdeaCommandsTest : public mv::testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    driver().manage(std::make_shared<ollama::StreamingState>());
  }
  void register_commands(app::CommandTable& table) override { register_lab_commands(table); }
};

TEST_F(IdeaCommandsTest, ReelsRollAndRequestChecks) {
  auto reels = driver().ok("idea_reels", "{}");
  EXPECT_EQ(json::write(reels["names"]), R"(["DOMAIN","TWIST","CONSTRAINT"])");
  EXPECT_EQ(reels["reels"][0].size(), 25u);
  EXPECT_EQ(reels["reels"][1].size(), 16u);
  EXPECT_EQ(reels["reels"][2].size(), 14u);
  EXPECT_EQ(json::write(driver().ok("idea_roll", R"({"seed":"0x00ab "})")["seed"]), R"("AB")");
  // A null seed draws one, and null locks leave their reels free.
  EXPECT_EQ(driver().ok("idea_roll", R"({"seed":null,"locked":[null,"x",null]})")["picks"][1], "x");
  EXPECT_EQ(driver().err("idea_roll", R"({"seed":"-1"})"), "\"-1\" is not a hex seed (0-9, A-F).");
  struct Row {
    const char* req;
    const char* error;
  };
  // The first row breaks both rules, which fixes the order: the model is checked before the picks.
  for (const Row& r : std::vector<Row>{
           {R"({"model":" ","picks":["a"]})", "Select a model first."},
           {R"({"model":"m","picks":["a","b"]})", "All three reels need a value."},
           {R"({"model":"m","picks":["a"," ","c"]})", "All three reels need a value."},
           {R"(["m",["a","b",""]])", "All three reels need a value."},
       })
    EXPECT_EQ(driver().err("idea_generate", std::string(R"({"genId":"g","onEvent":{"__channel":1},"req":)") + r.req + "}"), r.error)
        << r.req;
  EXPECT_EQ(driver().channel(1).size(), 0u);
}

}  // namespace
}  // namespace mv::lab::ideas
