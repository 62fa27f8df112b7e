// The shared orders and texts of the autopilot: local order, sizes, names, reasons, the best
// Lab-tested model, and orders that stay strict weak orderings when a figure is NaN.

#include "autopilot/rankings.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "autopilot/choice.hpp"
#include "fixtures.hpp"

namespace mv::autopilot {
namespace {

using namespace mv::autopilot::testing;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Builds a candidate that runs on this computer at price 0. A grade without a speed gets speed 0,
// while an ungraded candidate keeps its speed unset, so a graded entry always carries a figure.
ScoredCandidate local(std::string id, std::optional<std::string> grade = std::nullopt,
                      std::optional<double> tps = std::nullopt) {
  ScoredCandidate c;
  c.id = std::move(id);
  c.lab_grade = std::move(grade);
  c.lab_tokens_per_second = tps;
  if (c.lab_grade && !tps) c.lab_tokens_per_second = 0;
  c.price = 0;
  c.on_this_computer = true;
  return c;
}

// known_good_order is a three-way comparison, and a negative result puts a before b. The stable
// sort keeps input order for candidates it calls equal.
std::vector<std::string> sorted_ids(std::vector<ScoredCandidate> list, AutopilotTask task) {
  std::stable_sort(list.begin(), list.end(),
                   [&](const auto& a, const auto& b) { return known_good_order(task, a, b) < 0; });
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.id);
  return out;
}

TEST(AutopilotLocalOrder, AgentGradesThenSpeedThenKnownGoodThenQuickThenSize) {
  // For agent work the grade outweighs speed: B at 5 tokens per second beats C at 90. An ungraded
  // known-good model ranks between them.
  EXPECT_THAT(sorted_ids({local("c", "C", 90), local("qwen3:8b"), local("b", "B", 5)}, AutopilotTask::agent),
              ElementsAre("b", "qwen3:8b", "c"));
  // Ungraded, no Lab result: known-good position, then quick position, then size.
  EXPECT_THAT(sorted_ids({local("mistral"), local("big:70b"), local("llama3.2:3b"), local("qwen3:8b"),
                          local("gemma4:12b")},
                         AutopilotTask::agent),
              ElementsAre("gemma4:12b", "qwen3:8b", "llama3.2:3b", "big:70b", "mistral"));
}

TEST(AutopilotLocalOrder, ChatPutsAAndBFirstThenSpeed) {
  // Speed does not lift C at 10 over A at 0.5 or B at 1. Unlike in the agent order, the ungraded
  // model comes after C here.
  EXPECT_THAT(sorted_ids({local("ungraded"), local("c", "C", 10), local("b", "B", 1), local("a", "A", 0.5)},
                         AutopilotTask::chat),
              ElementsAre("a", "b", "c", "ungraded"));
}

TEST(AutopilotParamSize, ReadsTheSizeTagOfTheModelPart) {
  // The size is a number directly before a "b" of either case, as in "70B" or "e4b". "abc12b"
  // fails because letters run into the number and "8bit" because letters follow the b. An id
  // without a size gets the largest double, which is why mistral sorted after big:70b above.
  const std::pair<const char*, double> cases[] = {
      {"gemma4:e4b", 4},   {"qwen3:14b", 14},  {"ministral-3:8b", 8},        {"prov::llama-3.1-70B-x", 70},
      {"x:1.5b", 1.5},     {"q 7b", 7},        {"mistral", std::numeric_limits<double>::max()},
      {"abc12b", std::numeric_limits<double>::max()}, {"x:8bit", std::numeric_limits<double>::max()},
  };
  for (const auto& [id, size] : cases) EXPECT_EQ(param_size(id), size) << id;
}

TEST(AutopilotNames, BaseAndDisplayNames) {
  // The base name drops the provider, the publisher and ":free" and is lower-cased, so differently
  // written ids of the same model compare equal.
  EXPECT_EQ(base_name("or::nvidia/nemotron-3.5-super-vl:free"), "nemotron-3.5-super-vl");
  EXPECT_EQ(base_name("nvidia/Nemotron-3.5-Super-VL:free"), "nemotron-3.5-super-vl");
  EXPECT_EQ(base_name("or::Meta/Llama:free"), "llama");
  // Size parts such as "550b", "a55b" and "120b" are left out of the display name, but a leading
  // one stays, as in "70b Chat". "vl" becomes capitals, while other words only get a capital first
  // letter.
  const std::pair<const char*, const char*> cases[] = {
      {"nvidia/nemotron-3.5-super-vl:free", "Nemotron 3.5 Super VL"},
      {"nvidia/nemotron-3-ultra-550b-a55b:free", "Nemotron 3 Ultra"},
      {"or::qwen/qwen3-coder-a3b", "Qwen3 Coder"},
      {"70b-chat", "70b Chat"},
      {"gpt-oss-120b", "Gpt Oss"},
  };
  for (const auto& [id, name] : cases) EXPECT_EQ(display_name(id), name) << id;
}

TEST(AutopilotLocalReason, PartsByWhatIsKnown) {
  ScoredCandidate remote = local("qwen3:8b");
  remote.on_this_computer = false;
  remote.remote_runtime = true;
  // Neither place flag is set on this candidate, and the reason then ends in "cloud".
  ScoredCandidate cloud_model;
  cloud_model.id = "oa::gpt-5";
  cloud_model.lab_grade = "B";
  cloud_model.lab_tokens_per_second = 80.6;
  // Speeds are rounded to whole numbers, 31.2 to 31 and 80.6 to 81. A speed of 0 or NaN is left
  // out instead of being printed.
  const std::pair<ScoredCandidate, const char*> cases[] = {
      {local("x", "A", 31.2), "Lab grade A, 31 tok/s, local"},
      {local("x", "A", 0), "Lab grade A, local"},
      {local("x", "A", std::nan("")), "Lab grade A, local"},
      {local("gpt-oss:20b"), "known-good agent model, not Lab-tested, local"},
      {local("mistral"), "not Lab-tested, local"},
      {remote, "known-good agent model, not Lab-tested, remote Ollama server, not on this computer"},
      {cloud_model, "Lab grade B, 81 tok/s, cloud"},
  };
  for (const auto& [c, text] : cases) EXPECT_EQ(local_reason(c), text) << c.id;
}

TEST(AutopilotBestLabModel, GradeThenPreferencePosition) {
  const auto& good = known_good_agent_models();
  std::map<std::string, lab::LabResult> lab;
  // Without any Lab result the place in the preference list decides, so the listed gpt-oss:20b
  // beats x although x comes first.
  EXPECT_EQ(best_lab_model(lab, good, {"x", "gpt-oss:20b"}), "gpt-oss:20b");
  lab["x"] = lab_result("A", 1);
  // Grade A outranks a place in the preference list.
  EXPECT_EQ(best_lab_model(lab, good, {"x", "gpt-oss:20b"}), "x");
  // "AB" is not a known grade and ranks behind having no result at all, so y wins although x is
  // named first.
  lab["x"] = lab_result("AB", 1);
  EXPECT_EQ(best_lab_model(lab, good, {"x", "y"}), "y");  // 5 after an unlisted untested name (3)
  // Both are listed and untested, so list position decides and input order does not.
  EXPECT_EQ(best_lab_model(lab, good, {"qwen3:8b", "gemma4:12b"}), "gemma4:12b");
  // With neither name listed nor tested, the earlier one in the input wins.
  EXPECT_EQ(best_lab_model(lab, good, {"p", "q"}), "p");
  EXPECT_EQ(best_lab_model(lab, good, {}), std::nullopt);
}

TEST(AutopilotFreeModels, ListWithoutOpenRouterIsEmpty) {
  AutopilotCandidates snap;
  // The ":free" suffix and a free price are not enough; the candidate must also be marked as
  // OpenRouter.
  snap.cloud_models = {cloud("oa::nvidia/nemotron-3.5-super-vl:free", false, true)};
  EXPECT_THAT(free_cloud_models(AutopilotTask::chat, snap), IsEmpty());
}

TEST(AutopilotFreeModels, OrdersByNameListThenGradeThenContextThenId) {
  AutopilotCandidates snap;
  auto ctx = [](CloudCandidate c, std::uint64_t n) {
    c.context_length = n;
    return c;
  };
  // The input is deliberately out of order. The two nemotron models lead by the name list, other-c
  // follows on its grade A without any context length, and 64000 then beats 8000.
  snap.cloud_models = {ctx(cloud("or::z/other-a:free", true), 8000), ctx(cloud("or::z/other-b:free", true), 64000),
                       cloud("or::y/other-c:free", true), cloud("or::nvidia/nemotron-3.5-super-vl:free", true),
                       cloud("or::nvidia/nemotron-3.5-lightning:free", true)};
  snap.lab_results["or::y/other-c:free"] = lab_result("A", 1);
  std::vector<std::string> ids;
  for (const auto& c : free_cloud_models(AutopilotTask::chat, snap)) ids.push_back(c.id);
  EXPECT_THAT(ids, ElementsAre("or::nvidia/nemotron-3.5-lightning:free", "or::nvidia/nemotron-3.5-super-vl:free",
                               "or::y/other-c:free", "or::z/other-b:free", "or::z/other-a:free"));
  ids.clear();
  // The id passed as the last argument no longer leads, so the next name in the list moves up.
  for (const auto& c : free_cloud_models(AutopilotTask::chat, snap, "or::nvidia/nemotron-3.5-lightning:free"))
    ids.push_back(c.id);
  EXPECT_EQ(ids.front(), "or::nvidia/nemotron-3.5-super-vl:free");
}

// A NaN figure must not make an order treat it as equal to everything: with prices 1, NaN and
// 0.5 that would call 1 ~ NaN ~ 0.5 while 0.5 < 1, which is no strict weak ordering, and a sort
// could return any order. NaN has a fixed place after every number.
TEST(AutopilotOrders, NanFiguresKeepAStrictWeakOrdering) {
  const double nan = std::nan("");
  AutopilotCandidates snap;
  auto priced = [](std::string id, double p) {
    ScoredCandidate c;
    c.id = std::move(id);
    c.price = p;
    // Static, so the pointer stored in every candidate stays valid after the lambda returns and in
    // each sorted copy.
    static const CloudCandidate cloud_marker;
    c.cloud = &cloud_marker;
    return c;
  };
  std::vector<ScoredCandidate> list = {priced("a", 1), priced("b", nan), priced("c", 0.5), priced("d", nan),
                                       priced("e", 0.5)};
  const auto order = economy_order(AutopilotTask::chat, AutopilotModeConfig{});
  // next_permutation visits all 120 orders only when it starts from the ascending one.
  std::vector<std::size_t> idx = {0, 1, 2, 3, 4};
  std::vector<std::string> first;
  do {
    std::vector<ScoredCandidate> perm;
    for (auto i : idx) perm.push_back(list[i]);
    // std::sort is not stable, so one result for every permutation also requires that ties are
    // settled by the order itself: c before e at 0.5, and b before d at NaN.
    std::sort(perm.begin(), perm.end(), order);
    std::vector<std::string> ids;
    for (const auto& c : perm) ids.push_back(c.id);
    // The first permutation supplies the reference that the later ones must match.
    if (first.empty()) first = ids;
    ASSERT_THAT(ids, ElementsAreArray(first));
  } while (std::next_permutation(idx.begin(), idx.end()));
  EXPECT_THAT(first, ElementsAre("c", "e", "a", "b", "d"));

  // Lab speed (higher first) and the no-eval order put NaN last as well.
  std::vector<ScoredCandidate> speeds = {local("n", "C", nan), local("fast", "C", 50), local("slow", "C", 5)};
  // All three share grade C, so only the speed separates them.
  EXPECT_THAT(sorted_ids(speeds, AutopilotTask::chat), ElementsAre("fast", "slow", "n"));
  std::sort(speeds.begin(), speeds.end(), no_eval_order(snap));
  EXPECT_EQ(speeds.back().id, "n");
}

}  // namespace
}  // namespace mv::autopilot
