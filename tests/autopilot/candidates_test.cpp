// Scoring the snapshot, eval scores, the provider flags and the admission and task tests.

#include "autopilot/candidates.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace mv::autopilot {
namespace {

using namespace mv::autopilot::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> ids(const std::vector<ScoredCandidate>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.id);
  return out;
}

// Returns a reference into the list, so the list must outlive it. A missing id throws and fails
// the test with that id in the message.
const ScoredCandidate& find(const std::vector<ScoredCandidate>& list, const std::string& id) {
  for (const auto& c : list)
    if (c.id == id) return c;
  throw std::runtime_error("no candidate " + id);
}

evals::EvalRun run(std::string model, std::string state, std::uint32_t total, double rate,
                   std::vector<std::uint64_t> durations = {}, std::string harness = "wren") {
  evals::EvalRun r;
  r.model = std::move(model);
  r.suite = "core";
  r.state = std::move(state);
  r.harness = std::move(harness);
  r.totals.total = total;
  // The cast cuts off fractions: a rate of 0.4 over 5 tasks gives 2 passed.
  r.totals.passed = static_cast<std::uint32_t>(rate * total);
  r.totals.pass_rate = rate;
  for (auto d : durations) {
    evals::TaskResult t;
    t.duration_ms = d;
    r.results.push_back(t);
  }
  return r;
}

// Runs come newest first. Model a keeps its newest rate, 0.4, although an older run reached 0.9.
// Model b has only 4 tasks, c was stopped and d ran under another harness, so none of them gets a
// score.
TEST(AutopilotEvalScores, NewestCountingRunOfEachModel) {
  const auto scores = eval_scores({
      run("a", "done", 5, 0.4, {40, 10, 30, 20}),  // newest
      run("a", "done", 10, 0.9),
      run("b", "done", 4, 1.0),
      run("c", "stopped", 10, 1.0),
      run("d", "done", 10, 1.0, {}, "claude"),
      run("e", "done", 6, 0.5),
  });
  ASSERT_EQ(scores.count("a"), 1u);
  EXPECT_EQ(scores.at("a").pass_rate, 0.4);
  // Sorted, the durations are 10, 20, 30 and 40. With an even count the upper of the two middle
  // values is taken, 30 and not 25.
  EXPECT_EQ(scores.at("a").median_duration_ms, 30u);
  // A run without task results still counts, with a median of 0.
  EXPECT_EQ(scores.at("e").median_duration_ms, 0u);
  EXPECT_EQ(scores.count("b") + scores.count("c") + scores.count("d"), 0u);
}

TEST(AutopilotCloudCandidate, FlagsFromTheConfiguredProvider) {
  auto provider = [](std::string id, std::string preset, std::string url) {
    providers::ProviderConfig p;
    p.id = std::move(id);
    p.name = p.id;
    p.preset = std::move(preset);
    p.base_url = std::move(url);
    p.enabled = true;
    return p;
  };
  // r1 is OpenRouter by its preset, whatever its address. r2 is so by its host, compared without
  // case and with a subdomain allowed. r3 ends in the same letters but is another domain, so the
  // match needs a dot before the name.
  const std::vector<providers::ProviderConfig> configured = {
      provider("lms", "custom", "http://127.0.0.1:1234/v1"), provider("r1", "openrouter", "https://example.com/v1"),
      provider("r2", "custom", "https://EU.OpenRouter.ai/api/v1"), provider("r3", "custom", "https://notopenrouter.ai/")};
  auto entry = [](std::string provider_id, std::string model) {
    providers::ModelEntry e;
    e.id = provider_id + "::" + model;
    e.source = "cloud";
    e.provider_id = provider_id;
    return e;
  };
  const auto lms = cloud_candidate(entry("lms", "q"), configured);
  EXPECT_TRUE(lms.on_this_computer);
  EXPECT_FALSE(lms.openrouter);
  EXPECT_TRUE(cloud_candidate(entry("r1", "q"), configured).openrouter);
  EXPECT_TRUE(cloud_candidate(entry("r2", "q"), configured).openrouter);
  EXPECT_FALSE(cloud_candidate(entry("r3", "q"), configured).openrouter);
  providers::ModelEntry bare = entry("r1", "q");
  // The id still begins with "r1::", but the provider is looked up by provider_id alone, so
  // without it the flag stays off.
  bare.provider_id.reset();
  EXPECT_FALSE(cloud_candidate(bare, configured).openrouter);
}

TEST(AutopilotScoring, LocalFirstOnceAndPricesByPlace) {
  AutopilotCandidates snap;
  snap.local_models = {"dup", "qwen3:8b"};
  // "dup" is also installed locally. Its cloud entry must not appear a second time, and the null
  // cloud pointer below shows that the local one won.
  snap.cloud_models = {cloud("dup"), on_loopback(cloud("lms::m")), cloud("oa::m"), cloud("oa::n")};
  snap.cloud_models[2].context_length = 1000;
  snap.user_prices = {{"lms::m", price(1, 2)}, {"oa::m", price(1, 2)}};
  snap.lab_results["qwen3:8b"] = lab_result("B", 10, 32768);
  snap.lab_results["oa::m"] = lab_result("A", 10, 99);
  const auto scored = score_candidates(snap);
  EXPECT_THAT(ids(scored), ElementsAre("dup", "qwen3:8b", "lms::m", "oa::m", "oa::n"));
  EXPECT_EQ(find(scored, "dup").cloud, nullptr);
  // A local model takes its context length from its Lab result.
  EXPECT_EQ(find(scored, "qwen3:8b").context_length, 32768u);
  // The user's price of 1 + 2 is ignored for a provider on this computer, which counts as 0. The
  // model is still marked as priced by the user.
  EXPECT_EQ(find(scored, "lms::m").price, 0.0);
  EXPECT_TRUE(find(scored, "lms::m").user_priced);
  // The price used for ranking is the sum of the input and output prices: 1 + 2 = 3.
  EXPECT_EQ(find(scored, "oa::m").price, 3.0);
  // The catalogue's own length, 1000, wins over the 99 from the Lab result.
  EXPECT_EQ(find(scored, "oa::m").context_length, 1000u);
  // No price stays empty instead of becoming 0, or an unpriced model would look free.
  EXPECT_FALSE(find(scored, "oa::n").price.has_value());

  // With a remote host the installed models run on another machine: they are no longer on this
  // computer, yet they do not become cloud models either.
  snap.remote_host = "gpu-box";
  const auto remote = score_candidates(snap);
  EXPECT_TRUE(find(remote, "qwen3:8b").remote_runtime);
  EXPECT_FALSE(find(remote, "qwen3:8b").on_this_computer);
  // Forbidding the cloud still admits the model on the remote runtime and the provider on
  // loopback; of the three only oa::m is refused.
  const auto no_cloud = rules(AutopilotMode::best, R"({"allow_cloud":false})");
  EXPECT_TRUE(no_cloud.admits(find(remote, "qwen3:8b")));
  EXPECT_FALSE(no_cloud.admits(find(remote, "oa::m")));
  EXPECT_TRUE(no_cloud.admits(find(remote, "lms::m")));
}

TEST(AutopilotAdmission, NeverPriceCapAndContext) {
  AutopilotCandidates snap;
  snap.local_models = {"qwen3:8b"};
  snap.cloud_models = {cloud("oa::m"), cloud("oa::n"), cloud("oab::m"), cloud("x::big")};
  snap.cloud_models[3].context_length = 200000;
  // The sums are 2.5 for oa::m and 4 for oab::m. The price on the local qwen3:8b is there to show
  // that it does not count against a cap.
  snap.user_prices = {{"oa::m", price(1, 1.5)}, {"oab::m", price(2, 2)}, {"qwen3:8b", price(50, 50)}};
  const auto scored = score_candidates(snap);
  struct Case {
    const char* rules;
    std::vector<std::string> kept;
  };
  // "oa", "oa::" and " oa::** " all bar the provider oa but not oab, while a full id bars one
  // model and "*" or "::" bars nothing. Both limits are inclusive: 2.5 passes a cap of 2.5, and
  // 200000 passes a minimum of 200000. Under a price cap an unpriced cloud model is refused, but
  // an unknown context length passes.
  const Case cases[] = {
      {R"({"never":["oa"]})", {"qwen3:8b", "oab::m", "x::big"}},
      {R"({"never":["oa::"]})", {"qwen3:8b", "oab::m", "x::big"}},
      {R"({"never":[" oa::** "]})", {"qwen3:8b", "oab::m", "x::big"}},
      {R"({"never":["oa::m"]})", {"qwen3:8b", "oa::n", "oab::m", "x::big"}},
      {R"({"never":["*","::"]})", {"qwen3:8b", "oa::m", "oa::n", "oab::m", "x::big"}},
      {R"({"max_price":2.5})", {"qwen3:8b", "oa::m"}},
      {R"({"max_price":0})", {"qwen3:8b"}},
      {R"({"min_context":300000})", {"qwen3:8b", "oa::m", "oa::n", "oab::m"}},
      {R"({"min_context":200000})", {"qwen3:8b", "oa::m", "oa::n", "oab::m", "x::big"}},
  };
  for (const auto& c : cases) {
    const auto r = rules(AutopilotMode::economy, c.rules);
    std::vector<std::string> kept;
    for (const auto& s : scored)
      if (r.admits(s)) kept.push_back(s.id);
    EXPECT_EQ(kept, c.kept) << c.rules;
  }
}

TEST(AutopilotAdmitted, TaskKindsAndLocalOnly) {
  AutopilotCandidates snap;
  snap.local_models = {"mistral", "phi"};
  snap.cloud_models = {with_tools(cloud("oa::no-tools"), false), cloud("oa::unknown")};
  const auto defaults = AutopilotModeConfig::defaults(AutopilotMode::local);
  // The last argument keeps local models only. Neither installed model is accepted for agent work,
  // so the list is empty, while a draft takes both.
  EXPECT_THAT(ids(admitted(AutopilotTask::agent, snap, defaults, true)), IsEmpty());
  EXPECT_THAT(ids(admitted(AutopilotTask::draft, snap, defaults, true)), ElementsAre("mistral", "phi"));
  // A tools hint of false bars a cloud model from agent work; a missing hint does not.
  EXPECT_THAT(ids(admitted(AutopilotTask::agent, snap, defaults, false)), ElementsAre("oa::unknown"));
  EXPECT_THAT(ids(admitted(AutopilotTask::chat, snap, defaults, false)),
              ElementsAre("mistral", "phi", "oa::no-tools", "oa::unknown"));
  // With require_tools_chat a chat is filtered like agent work, so the result is the same as for
  // the agent above.
  EXPECT_THAT(ids(admitted(AutopilotTask::chat, snap, rules(AutopilotMode::local, R"({"require_tools_chat":true})"),
                           false)),
              ElementsAre("oa::unknown"));

  snap.remote_host = "gpu-box";
  // Local-only means this computer: models on a remote host drop out unless allow_remote brings
  // them back.
  EXPECT_THAT(ids(admitted(AutopilotTask::chat, snap, defaults, true)), IsEmpty());
  EXPECT_THAT(ids(admitted(AutopilotTask::chat, snap, rules(AutopilotMode::local, R"({"allow_remote":true})"), true)),
              ElementsAre("mistral", "phi"));
}

}  // namespace
}  // namespace mv::autopilot
