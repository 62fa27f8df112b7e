// The choice engine over snapshots built here: every mode, fallbacks, prefer, never, the price
// cap and the free list.

#include "autopilot/choice.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "autopilot/entry.hpp"
#include "fixtures.hpp"

namespace mv::autopilot {
namespace {

using namespace mv::autopilot::testing;
using M = AutopilotMode;
using T = AutopilotTask;

// The reason is compared word for word, so a change to a message shown to users must be made here
// as well.
struct Expect {
  std::string model, reason, source;
};

// One row of the table. The test hands build an empty snapshot, so a row that does not begin with
// mixed() or cloud_only() has only what it sets itself.
struct Case {
  const char* name;
  T task;
  M mode;
  std::function<void(AutopilotCandidates&)> build;
  std::optional<Expect> expect;  // nullopt: no pick
};

// Two installed local models (one Lab-graded), an OpenRouter provider with a free model, two
// priced cloud models and one without price.
AutopilotCandidates mixed() {
  AutopilotCandidates s;
  s.local_models = {"qwen3:8b", "mistral"};
  // The speed is rounded in the reason: 31.2 is shown as 31 tok/s.
  s.lab_results["qwen3:8b"] = lab_result("B", 31.2);
  s.cloud_models = {with_tools(cloud("or::nvidia/nemotron-3.5-super-vl:free", true), true),
                    with_tools(cloud("oa::gpt-5"), true), with_tools(cloud("ds::deepseek-chat"), true),
                    cloud("xx::unpriced")};
  // Ranking uses the sum of both prices, 11.25 here and 1.37 for the next model, so
  // ds::deepseek-chat is the cheapest priced one in this snapshot.
  s.user_prices["oa::gpt-5"] = price(1.25, 10);
  s.user_prices["ds::deepseek-chat"] = price(0.27, 1.1);
  return s;
}

// Cloud models only: two priced, one not.
AutopilotCandidates cloud_only() {
  AutopilotCandidates s;
  // The unpriced aa::none has the smallest id, so a choice that fell back to id order too early
  // would show up by picking it. The priced two add up to 2.5 and 18.
  s.cloud_models = {cloud("oa::gpt-5"), cloud("ds::deepseek-chat"), cloud("aa::none")};
  s.user_prices["oa::gpt-5"] = price(0.5, 2);
  s.user_prices["ds::deepseek-chat"] = price(3, 15);
  return s;
}

// Stores the rules in the slot of their mode; manual has no slot, so its text is dropped. Call it
// after s = mixed() or s = cloud_only(), because that assignment replaces the settings too.
void cfg(AutopilotCandidates& s, M mode, const char* json_text) {
  const auto c = rules(mode, json_text);
  switch (mode) {
    case M::local: s.settings.local = c; break;
    case M::economy: s.settings.economy = c; break;
    case M::best: s.settings.best = c; break;
    case M::free: s.settings.free = c; break;
    case M::manual: break;
  }
}

// The expected wording for qwen3:8b in mixed(). Fallback rows put their own text in front of it,
// and one row sets it in brackets.
const char* const kLocalB = "Lab grade B, 31 tok/s, local";

// The list is built on the first call and kept, so the returned reference stays valid.
const std::vector<Case>& cases() {
  static const std::vector<Case> list = {
      // ---- local ----
      {"local picks the graded model", T::chat, M::local, [](auto& s) { s = mixed(); },
       Expect{"qwen3:8b", kLocalB, "lab"}},
      {"local ignores a preferred cloud model", T::chat, M::local,
       [](auto& s) { s = mixed(); cfg(s, M::local, R"({"prefer":["oa::gpt-5"]})"); },
       Expect{"qwen3:8b", kLocalB, "lab"}},
      {"local prefers a listed local model", T::chat, M::local,
       [](auto& s) { s = mixed(); cfg(s, M::local, R"({"prefer":["x","mistral"]})"); },
       Expect{"mistral", "your preferred model, not Lab-tested, local", "setting"}},
      {"local with nothing local and fallback local gives nothing", T::chat, M::local,
       [](auto& s) { s = cloud_only(); cfg(s, M::local, R"({"fallback":"local"})"); }, std::nullopt},
      {"local fallback manual", T::chat, M::local,
       [](auto& s) {
         s = cloud_only();
         // The spaces test that the saved name is trimmed. With fallback manual, local mode may
         // end on a cloud model, which its own rules would not offer.
         s.default_model = " oa::gpt-5 ";
         cfg(s, M::local, R"({"fallback":"manual"})");
       },
       Expect{"oa::gpt-5", "nothing qualified \u00b7 your saved default model", "setting"}},
      {"local agent without a suitable model gives nothing", T::agent, M::local,
       [](auto& s) { s.local_models = {"mistral", "phi"}; }, std::nullopt},
      {"local draft without a graded model takes every admitted one", T::draft, M::local,
       [](auto& s) { s.local_models = {"phi4:14b", "mistral"}; },
       Expect{"phi4:14b", "not Lab-tested, local", "lab"}},
      {"local never excludes by full id", T::chat, M::local,
       [](auto& s) { s = mixed(); cfg(s, M::local, R"({"never":["qwen3:8b"]})"); },
       Expect{"mistral", "not Lab-tested, local", "lab"}},

      // ---- economy ----
      {"economy: a local model is free", T::chat, M::economy, [](auto& s) { s = mixed(); },
       Expect{"qwen3:8b", kLocalB, "lab"}},
      {"economy: the cheapest priced cloud model", T::chat, M::economy, [](auto& s) { s = cloud_only(); },
       Expect{"oa::gpt-5", "cheapest priced: $0.50/$2 per M", "price"}},
      {"economy: two decimals for fractions", T::chat, M::economy,
       [](auto& s) {
         s = mixed();
         // A local model counts as free and would win, so the local ones are removed to let the
         // prices decide. 1.37 beats 11.25, and the OpenRouter model has no price set, so it ranks
         // behind both.
         s.local_models.clear();
       },
       Expect{"ds::deepseek-chat", "cheapest priced: $0.27/$1.10 per M", "price"}},
      {"economy: unpriced only, first by id", T::chat, M::economy,
       [](auto& s) { s.cloud_models = {cloud("zz::m"), cloud("bb::m"), cloud("cc::m")}; },
       Expect{"bb::m", "no price set yet \u2014 add one in Settings > Usage", "price"}},
      {"economy: unpriced left out, default fallback nothing", T::chat, M::economy,
       [](auto& s) {
         s.cloud_models = {cloud("zz::m"), cloud("bb::m")};
         // Both models are unpriced and nothing is installed, so once unpriced ones are left out
         // there is no pick, not even the first by id.
         cfg(s, M::economy, R"({"include_unpriced":false})");
       },
       std::nullopt},
      {"economy: the price cap leaves out the dearer and the unpriced", T::chat, M::economy,
       [](auto& s) {
         s = cloud_only();
         s.cloud_models.push_back(cloud("ee::cheap"));
         s.user_prices["ee::cheap"] = price(1, 1.5);
         // At its usual 0.5 + 2 this model would sit exactly on the cap and tie with ee::cheap.
         // Raised to 4 it falls out, as do the one at 18 and the unpriced one.
         s.user_prices["oa::gpt-5"] = price(2, 2);
         cfg(s, M::economy, R"({"max_price":2.5})");
       },
       Expect{"ee::cheap", "cheapest priced: $1/$1.50 per M", "price"}},
      {"economy: a model priced exactly at the cap passes", T::chat, M::economy,
       [](auto& s) {
         s = cloud_only();
         cfg(s, M::economy, R"({"max_price":2.5,"never":["oa::gpt-5"],"prefer":["ds::deepseek-chat"]})");
         // 1 + 1.5 is exactly the cap of 2.5, so the preferred model is kept. The rules are only
         // stored by cfg, so the price may be set after it.
         s.user_prices["ds::deepseek-chat"] = price(1, 1.5);
       },
       Expect{"ds::deepseek-chat", "your preferred model, cloud", "setting"}},
      {"economy: never by provider id", T::chat, M::economy,
       [](auto& s) {
         s = cloud_only();
         // Without oa, the model at 18 is chosen over the unpriced aa::none: a known price,
         // however high, ranks before an unknown one.
         cfg(s, M::economy, R"({"never":["oa::*"]})");
       },
       Expect{"ds::deepseek-chat", "cheapest priced: $3/$15 per M", "price"}},
      {"economy: fallback local when nothing qualifies", T::chat, M::economy,
       [](auto& s) {
         s = mixed();
         // Nothing passes economy's own rules, yet the fallback returns qwen3:8b, which is on this
         // never list. The fallback runs under the local mode's settings, and those are untouched
         // here.
         cfg(s, M::economy, R"({"never":["qwen3:8b","mistral","or","oa","ds","xx"],"fallback":"local"})");
       },
       Expect{"qwen3:8b", std::string("nothing qualified \u00b7 ") + kLocalB, "lab"}},
      {"economy: provider on loopback is local-like", T::chat, M::economy,
       [](auto& s) {
         s = cloud_only();
         s.cloud_models.push_back(on_loopback(cloud("lms::qwen")));
         // The 9 + 9 is ignored: a provider on loopback counts as free and beats the 2.5 of
         // oa::gpt-5.
         s.user_prices["lms::qwen"] = price(9, 9);
       },
       Expect{"lms::qwen", "not Lab-tested, local", "lab"}},
      {"economy: loopback provider not free when told so", T::chat, M::economy,
       [](auto& s) {
         s = cloud_only();
         s.cloud_models.push_back(on_loopback(cloud("lms::qwen")));
         s.user_prices["lms::qwen"] = price(9, 9);
         // With the option off the same price counts in full, and 18 loses to 2.5.
         cfg(s, M::economy, R"({"local_providers_free":false})");
       },
       Expect{"oa::gpt-5", "cheapest priced: $0.50/$2 per M", "price"}},

      // ---- best ----
      {"best: the higher pass rate", T::agent, M::best,
       [](auto& s) {
         s = mixed();
         // The arguments are pass rate, passed, total, median milliseconds and suite. The slower
         // model wins, 0.9 at 500 ms against 0.6 at 100 ms, so speed matters only between equal
         // rates.
         s.eval_scores["qwen3:8b"] = eval(0.6, 6, 10, 100);
         s.eval_scores["oa::gpt-5"] = eval(0.9, 9, 10, 500, "agentic");
       },
       Expect{"oa::gpt-5", "eval 9/10 on agentic", "eval"}},
      {"best: at equal rate the faster", T::agent, M::best,
       [](auto& s) {
         s = mixed();
         s.eval_scores["oa::gpt-5"] = eval(0.9, 9, 10, 500);
         // Both rates are 0.9, so the lower median decides, 400 ms against 500 ms.
         s.eval_scores["ds::deepseek-chat"] = eval(0.9, 9, 10, 400);
       },
       Expect{"ds::deepseek-chat", "eval 9/10 on core", "eval"}},
      {"best: at equal rate and speed the cheaper", T::agent, M::best,
       [](auto& s) {
         s = mixed();
         s.eval_scores["oa::gpt-5"] = eval(0.9, 9, 10, 500);
         s.eval_scores["ds::deepseek-chat"] = eval(0.9, 9, 10, 500);
         s.eval_scores["xx::unpriced"] = eval(0.9, 9, 10, 500);
         // Raised to 20, above the 11.25 of oa::gpt-5, so the price decides against the smaller
         // id. The unpriced model has the same score and loses too: no price ranks behind a known
         // one.
         s.user_prices["ds::deepseek-chat"] = price(10, 10);
       },
       Expect{"oa::gpt-5", "eval 9/10 on core", "eval"}},
      {"best: on a complete tie the smaller id", T::agent, M::best,
       [](auto& s) {
         s = mixed();
         s.eval_scores["xx::unpriced"] = eval(0.9, 9, 10, 500);
         // Neither model has a price and their scores are equal, which leaves only the id: "or"
         // sorts before "xx".
         s.eval_scores["or::nvidia/nemotron-3.5-super-vl:free"] = eval(0.9, 9, 10, 500);
       },
       Expect{"or::nvidia/nemotron-3.5-super-vl:free", "eval 9/10 on core", "eval"}},
      {"best: Lab grade first when evals_first is off", T::agent, M::best,
       [](auto& s) {
         s = mixed();
         s.lab_results["qwen3:8b"] = lab_result("A", 20);
         s.eval_scores["qwen3:8b"] = eval(0.6, 6, 10, 100);
         s.eval_scores["oa::gpt-5"] = eval(0.9, 9, 10, 100);
         // The grade A local model now wins against a better pass rate, 0.6 to 0.9. The reason
         // still quotes its eval, because the score exists even though it did not decide.
         cfg(s, M::best, R"({"evals_first":false})");
       },
       Expect{"qwen3:8b", "eval 6/10 on core", "eval"}},
      {"best: no eval data, cloud before a grade A local model, default first", T::chat, M::best,
       [](auto& s) {
         s = mixed();
         s.lab_results["qwen3:8b"] = lab_result("A", 50);
         // Without scores the cloud models go before the local one, even at grade A. Among them
         // the saved default is taken, although it has no price.
         s.default_model = "xx::unpriced";
       },
       Expect{"xx::unpriced", "no eval data yet \u2014 run Evals to rank (cloud)", "lab"}},
      {"best: cloud not allowed leaves the local model", T::chat, M::best,
       [](auto& s) {
         s = mixed();
         // The same missing scores as in the row before, but with the cloud barred qwen3:8b is
         // left, and the brackets hold its usual local wording.
         cfg(s, M::best, R"({"allow_cloud":false})");
       },
       Expect{"qwen3:8b", std::string("no eval data yet \u2014 run Evals to rank (") + kLocalB + ")", "lab"}},
      {"best: a preferred model beats the eval winner", T::agent, M::best,
       [](auto& s) {
         s = mixed();
         s.eval_scores["oa::gpt-5"] = eval(0.9, 9, 10, 500);
         // "nope" matches no candidate and is passed over. The order of the list decides between
         // the other two, so the eval score of oa::gpt-5 does not help it.
         cfg(s, M::best, R"({"prefer":["nope","ds::deepseek-chat","oa::gpt-5"]})");
       },
       Expect{"ds::deepseek-chat", "your preferred model, cloud", "setting"}},
      {"best: a run of fewer than 5 tasks does not count", T::chat, M::best,
       [](auto& s) {
         s = cloud_only();
         // A perfect rate, but over 4 tasks only. Were it counted, aa::none would win; as it is,
         // the snapshot is treated as having no eval data and the saved default is used.
         s.eval_scores["aa::none"] = eval(1, 4, 4, 10);
         s.default_model = "oa::gpt-5";
       },
       Expect{"oa::gpt-5", "no eval data yet \u2014 run Evals to rank (cloud)", "lab"}},

      // ---- free ----
      {"free: the built-in free model through its base name", T::chat, M::free, [](auto& s) { s = mixed(); },
       Expect{"or::nvidia/nemotron-3.5-super-vl:free", "free on OpenRouter \u00b7 Nemotron 3.5 Super VL", "free"}},
      {"free: the built-in order per task", T::agent, M::free,
       [](auto& s) {
         s = mixed();
         // Both free models now qualify, with a positive tools hint each, and the built-in order
         // for an agent puts this one first, although it was added last.
         s.cloud_models.push_back(with_tools(cloud("or::nvidia/nemotron-3-ultra-550b-a55b:free", true), true));
       },
       Expect{"or::nvidia/nemotron-3-ultra-550b-a55b:free", "free on OpenRouter \u00b7 Nemotron 3 Ultra", "free"}},
      {"free: a user list orders by full id", T::chat, M::free,
       [](auto& s) {
         s = mixed();
         s.cloud_models.push_back(cloud("or::meta/llama-4-scout:free", true));
         // The user's own list sets the order here, so the model named first wins over the
         // built-in one. The name in the reason is formed from the id: llama-4-scout becomes Llama
         // 4 Scout.
         cfg(s, M::free, R"({"prefer":["or::meta/llama-4-scout:free","nvidia/nemotron-3.5-super-vl:free"]})");
       },
       Expect{"or::meta/llama-4-scout:free", "free on OpenRouter \u00b7 Llama 4 Scout", "free"}},
      {"free: logging offers left out, price-free one kept", T::chat, M::free,
       [](auto& s) {
         s = mixed();
         // This id has no ":free" ending; it counts as free by its price flag. That keeps it when
         // allow_logging is off, while the ":free" offer in mixed() drops out.
         s.cloud_models.push_back(cloud("or::acme/kind-model", true, true));
         cfg(s, M::free, R"({"allow_logging":false})");
       },
       Expect{"or::acme/kind-model", "free on OpenRouter \u00b7 Kind Model", "free"}},
      {"free: agent needs a tools hint", T::agent, M::free,
       [](auto& s) {
         s = mixed();
         // An unknown hint is not enough here: for an agent the free mode wants a positive one.
         // The pick then comes from the local fallback, where gemma4:12b qualifies as a known-good
         // model without a Lab result.
         s.cloud_models[0].tools_hint.reset();
         s.local_models = {"gemma4:12b"};
         s.lab_results.clear();
       },
       Expect{"gemma4:12b", "no free model available \u00b7 known-good agent model, not Lab-tested, local", "lab"}},
      {"free: no OpenRouter provider, fallback local", T::chat, M::free,
       [](auto& s) {
         s = mixed();
         // The ids still read "or::" and ":free", but without the flag the model is not an
         // OpenRouter offer. No rules are set, so this also shows that free mode falls back to
         // local by default.
         s.cloud_models[0].openrouter = false;
       },
       Expect{"qwen3:8b", std::string("no free model available \u00b7 ") + kLocalB, "lab"}},
      {"free: fallback nothing", T::chat, M::free,
       [](auto& s) {
         s = mixed();
         s.cloud_models[0].openrouter = false;
         // Installed models are present, as in the row before, and still nothing is picked,
         // because the fallback is switched off.
         cfg(s, M::free, R"({"fallback":"nothing"})");
       },
       std::nullopt},
      {"free: never by provider", T::chat, M::free,
       [](auto& s) {
         s = mixed();
         // This bars the snapshot's single free model, and with no fallback the result is empty.
         cfg(s, M::free, R"({"never":["or::"],"fallback":"nothing"})");
       },
       std::nullopt},
      {"free: openrouter/free and stealth models never count", T::chat, M::free,
       [](auto& s) {
         // Both carry the OpenRouter and price flags and are refused by their ids alone. Nothing
         // is installed, so the default local fallback finds no model either.
         s.cloud_models = {cloud("or::openrouter/free", true, true), cloud("or::stealth/x", true, true)};
       },
       std::nullopt},

      // ---- manual ----
      {"manual chat: first installed quick model", T::chat, M::manual,
       [](auto& s) {
         // The order of the quick-model list counts, not that of the installed models: llama3.2:3b
         // is taken although gemma4:e4b comes before it. A quick model also goes before the saved
         // default.
         s.local_models = {"b", "gemma4:e4b", "llama3.2:3b"};
         s.default_model = "oa::gpt-5";
       },
       Expect{"llama3.2:3b", "first installed quick model", "setting"}},
      {"manual chat: the saved default", T::chat, M::manual,
       [](auto& s) {
         s.local_models = {"b", "a"};
         // Neither installed model is on the quick list, so the saved default is next, trimmed of
         // its spaces.
         s.default_model = "  oa::gpt-5  ";
       },
       Expect{"oa::gpt-5", "your saved default model", "setting"}},
      {"manual chat: first installed", T::chat, M::manual, [](auto& s) { s.local_models = {"b", "a"}; },
       Expect{"b", "first installed model", "setting"}},
      {"manual chat: nothing", T::chat, M::manual, [](auto&) {}, std::nullopt},
      {"manual agent: a known-good model", T::agent, M::manual,
       [](auto& s) { s.local_models = {"mistral", "qwen3:8b", "gpt-oss:20b"}; },
       Expect{"gpt-oss:20b", "known-good agent model, local", "lab"}},
      {"manual agent: a Lab grade A model", T::agent, M::manual,
       [](auto& s) {
         s.local_models = {"gpt-oss:20b", "x"};
         // Grade A beats the known-good gpt-oss:20b, which has no grade, even at a speed of 1.
         s.lab_results["x"] = lab_result("A", 1);
       },
       Expect{"x", "Lab grade A, local", "lab"}},
      {"manual agent: an ungraded outsider", T::agent, M::manual, [](auto& s) { s.local_models = {"mistral"}; },
       Expect{"mistral", "best installed model", "lab"}},
      {"manual draft: the saved default before an outsider", T::draft, M::manual,
       [](auto& s) {
         s.local_models = {"mistral"};
         // For a draft, a model that is neither graded nor known-good comes after the saved
         // default; in the agent row above, with no default saved, it is still used.
         s.default_model = "oa::gpt-5";
       },
       Expect{"oa::gpt-5", "your saved default model", "setting"}},
  };
  return list;
}

TEST(AutopilotChoice, PicksForEachSnapshot) {
  for (const auto& c : cases()) {
    // A fresh snapshot for each row, so that no setting or score leaks into the next.
    AutopilotCandidates snap;
    c.build(snap);
    const auto got = pick_by_mode(c.task, c.mode, snap);
    // Rows without an expected pick end here, which also keeps the code below from reading an
    // empty expectation.
    if (!c.expect) {
      EXPECT_FALSE(got.has_value()) << c.name << ": got " << (got ? got->model + " / " + got->reason : "");
      continue;
    }
    // ASSERT leaves the whole test at the first missing pick, because the next lines dereference
    // it; later rows are then not run.
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->model, c.expect->model) << c.name;
    EXPECT_EQ(got->reason, c.expect->reason) << c.name;
    EXPECT_EQ(got->source, c.expect->source) << c.name;
  }
}

TEST(AutopilotChoice, TaskEntriesDecideBeforeTheGivenMode) {
  AutopilotCandidates snap = mixed();
  // The agent entry pins one model, with spaces around the name to be trimmed; the chat entry
  // names a mode. Draft has no entry.
  snap.settings = task_modes(json::Value::parse(R"({"agent":"model: lms::big ","chat":"free"})"), std::nullopt);
  // The pinned model is not in the snapshot and is returned all the same: a pin is not checked
  // against the candidates, and the manual mode passed in is not consulted.
  EXPECT_EQ(pick(T::agent, M::manual, snap), (AutopilotPick{"lms::big", "pinned for agent", "setting"}));
  // The entry's free mode replaces the best mode given in the call.
  EXPECT_EQ(pick(T::chat, M::best, snap)->source, "free");
  // With no entry for draft the given mode applies, and the snapshot has no scores, so the reason
  // is that of best mode without eval data.
  EXPECT_EQ(pick(T::draft, M::best, snap)->reason, "no eval data yet \u2014 run Evals to rank (cloud)");
}

}  // namespace
}  // namespace mv::autopilot
