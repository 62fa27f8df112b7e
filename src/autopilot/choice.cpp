/*
 * Chooses one model for a task and returns it with a reason for the user and a tag for the kind of
 * evidence behind it. pick_by_mode() first takes the mode's own pick, then lets a preferred model
 * replace it, and turns to the configured fallback only when both came up empty. Manual mode
 * bypasses all of this and goes straight to pick_local(). An empty result means that no model
 * qualified.
 */
#include "autopilot/choice.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/unicode.hpp"

namespace mv::autopilot {

namespace {

bool on_list(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// A local-runtime model, or a provider on this computer counted as free.
bool local_like(const ScoredCandidate& c, bool local_providers_free) {
  if (!c.cloud) return true;
  return c.on_this_computer && local_providers_free;
}

// Lower classes rank first: 0 counts as free, 1 has a price, 2 has none. A provider on this
// computer is judged by user_priced, because scoring already gave it a price of 0 that would make
// it look priced.
int economy_class(const ScoredCandidate& c, bool local_providers_free) {
  if (local_like(c, local_providers_free)) return 0;
  if (c.cloud && c.on_this_computer) return c.user_priced ? 1 : 2;
  return c.price ? 1 : 2;
}

// When local providers are not free, their price is rebuilt from its parts: 3 in and 15 out gives
// 18, although c.price holds 0.
double economy_price(const ScoredCandidate& c, bool local_providers_free) {
  if (c.cloud && c.on_this_computer && !local_providers_free) return c.user_priced ? c.price_in + c.price_out : 0.0;
  return c.price.value_or(0.0);
}

std::optional<AutopilotPick> economy_pick(AutopilotTask task, const AutopilotCandidates& snap,
                                          const AutopilotModeConfig& rules) {
  auto list = admitted(task, snap, rules, false);
  if (!rules.include_unpriced) {
    // Removes cloud models without a price, and also models on this computer that have only the
    // assumed 0 when local providers do not count as free.
    std::erase_if(list, [&](const ScoredCandidate& c) {
      if (c.cloud && !c.price) return true;
      return !rules.local_providers_free && c.cloud && c.on_this_computer && !c.user_priced;
    });
  }
  if (list.empty()) return std::nullopt;
  std::stable_sort(list.begin(), list.end(), economy_order(task, rules));
  const ScoredCandidate& first = list.front();
  if (local_like(first, rules.local_providers_free)) return AutopilotPick{first.id, local_reason(first), "lab"};
  if (first.user_priced)
    return AutopilotPick{
        first.id, "cheapest priced: $" + price_text(first.price_in) + "/$" + price_text(first.price_out) + " per M",
        "price"};
  return AutopilotPick{first.id, "no price set yet \u2014 add one in Settings > Usage", "price"};
}

// True when `a` beats `b` among the best mode's eval candidates.
bool eval_better(const ScoredCandidate& a, const ScoredCandidate& b, bool evals_first) {
  // With evals_first the lab grade is not compared at all; otherwise it outranks the pass rate.
  // Both candidates must have an eval, which best_pick() ensures before calling.
  if (!evals_first) {
    if (auto r = grade_rank(a) <=> grade_rank(b); r != 0) return r < 0;
  }
  if (auto r = compare_descending(a.eval->pass_rate, b.eval->pass_rate); r != 0) return r < 0;
  if (a.eval->median_duration_ms != b.eval->median_duration_ms)
    return a.eval->median_duration_ms < b.eval->median_duration_ms;
  // A model without a price is compared as the most expensive one, so it loses this tie-break to
  // any ordinary price.
  const double max = std::numeric_limits<double>::max();
  if (auto r = compare_ascending(a.price.value_or(max), b.price.value_or(max)); r != 0) return r < 0;
  return a.id < b.id;
}

std::optional<AutopilotPick> best_pick(AutopilotTask task, const AutopilotCandidates& snap,
                                       const AutopilotModeConfig& rules) {
  auto list = admitted(task, snap, rules, false);
  // Points into list, which is not reordered while a winner exists: the sort below is reached only
  // when none was found.
  const ScoredCandidate* winner = nullptr;
  for (const auto& c : list) {
    // The null test has to come first, since many candidates have no eval score.
    if (!c.eval || c.eval->total < 5) continue;
    if (!winner || eval_better(c, *winner, rules.evals_first)) winner = &c;
  }
  if (winner) {
    const EvalScore& e = *winner->eval;
    return AutopilotPick{winner->id,
                         "eval " + std::to_string(e.passed) + "/" + std::to_string(e.total) + " on " + e.suite, "eval"};
  }
  if (list.empty()) return std::nullopt;
  std::stable_sort(list.begin(), list.end(), no_eval_order(snap));
  const ScoredCandidate& first = list.front();
  return AutopilotPick{first.id, "no eval data yet \u2014 run Evals to rank (" + local_reason(first) + ")", "lab"};
}

std::optional<AutopilotPick> free_pick(AutopilotTask task, const AutopilotCandidates& snap) {
  const auto list = free_cloud_models(task, snap);
  if (list.empty()) return std::nullopt;
  return AutopilotPick{list.front().id, "free on OpenRouter \u00b7 " + display_name(list.front().id), "free"};
}

// Looks for the user's preferred models among the admitted candidates only, so a preference cannot
// override the mode's rules. The position in the prefer list decides, not the order of the
// candidates.
std::optional<AutopilotPick> preferred_pick(AutopilotTask task, AutopilotMode mode, const AutopilotCandidates& snap,
                                            const AutopilotModeConfig& rules) {
  auto list = admitted(task, snap, rules, mode == AutopilotMode::local);
  if (mode == AutopilotMode::economy && !rules.include_unpriced)
    std::erase_if(list, [](const ScoredCandidate& c) { return !(c.on_this_computer || c.remote_runtime || c.price); });
  const ScoredCandidate* chosen = nullptr;
  // Starts at the position find() yields for an unlisted id, so such a candidate can never be
  // chosen. With prefer {x, y}, finding y sets 1, and a later x at 0 replaces it.
  std::size_t chosen_pos = rules.prefer.size();
  for (const auto& c : list) {
    const auto pos =
        static_cast<std::size_t>(std::find(rules.prefer.begin(), rules.prefer.end(), c.id) - rules.prefer.begin());
    if (pos < chosen_pos) {
      chosen = &c;
      chosen_pos = pos;
    }
  }
  if (!chosen) return std::nullopt;
  return AutopilotPick{chosen->id, "your preferred model, " + local_reason(*chosen), "setting"};
}

}  // namespace

std::string price_text(double price) {
  char buf[64];
  // Whole prices drop the decimals: 3 gives "3" and 2.5 gives "2.50".
  if (std::isfinite(price) && std::floor(price) == price) std::snprintf(buf, sizeof buf, "%.0f", price);
  else std::snprintf(buf, sizeof buf, "%.2f", price);
  return buf;
}

bool EconomyOrder::operator()(const ScoredCandidate& a, const ScoredCandidate& b) const {
  const int ca = economy_class(a, local_providers_free), cb = economy_class(b, local_providers_free);
  if (ca != cb) return ca < cb;
  // Within the free class prices are not compared; the known-good order alone decides.
  if (ca == 0) return known_good_order(task, a, b) < 0;
  // A price that cannot be compared (NaN) keeps a fixed place after every number, so the order
  // stays a strict weak ordering.
  if (auto r = compare_ascending(economy_price(a, local_providers_free), economy_price(b, local_providers_free));
      r != 0)
    return r < 0;
  return a.id < b.id;
}

EconomyOrder economy_order(AutopilotTask task, const AutopilotModeConfig& rules) {
  return EconomyOrder{task, rules.local_providers_free};
}

bool NoEvalOrder::operator()(const ScoredCandidate& a, const ScoredCandidate& b) const {
  // Without eval data, models that run elsewhere come before those on this computer.
  if (a.on_this_computer != b.on_this_computer) return !a.on_this_computer;
  if (auto r = grade_rank(a) <=> grade_rank(b); r != 0) return r < 0;
  // A model without a lab speed counts as -1 and so ranks after the measured ones.
  if (auto r = compare_descending(a.lab_tokens_per_second.value_or(-1.0), b.lab_tokens_per_second.value_or(-1.0));
      r != 0)
    return r < 0;
  // The saved default model only breaks ties left by place, grade and speed.
  const bool da = default_model && a.id == *default_model, db = default_model && b.id == *default_model;
  if (da != db) return da;
  return a.id < b.id;
}

NoEvalOrder no_eval_order(const AutopilotCandidates& snapshot) { return NoEvalOrder{snapshot.default_model}; }

// Chat tries the quick models in their listed order, then the saved default, then the first
// installed model. Other tasks weigh the best lab model against the saved default.
std::optional<AutopilotPick> pick_local(AutopilotTask task, const AutopilotCandidates& snap) {
  std::optional<std::string> saved;
  if (snap.default_model) {
    const std::string_view t = unicode::trim(*snap.default_model);
    if (!t.empty()) saved = std::string(t);
  }
  const auto& installed = snap.local_models;
  if (task == AutopilotTask::chat) {
    for (const auto& q : quick_models())
      if (on_list(installed, q)) return AutopilotPick{q, "first installed quick model", "setting"};
    if (saved) return AutopilotPick{*saved, "your saved default model", "setting"};
    if (!installed.empty()) return AutopilotPick{installed.front(), "first installed model", "setting"};
    return std::nullopt;
  }
  const auto n = best_lab_model(snap.lab_results, known_good_agent_models(), installed);
  if (n) {
    const auto lab = snap.lab_results.find(*n);
    // The lab's choice goes ahead of the saved default only if it is known-good or graded A or B.
    // With a grade of C and a saved default, the default is returned; without one, the C model is
    // still used as the last resort.
    const bool graded = lab != snap.lab_results.end() && (lab->second.grade == "A" || lab->second.grade == "B");
    if (on_list(known_good_agent_models(), *n) || graded) {
      if (lab != snap.lab_results.end()) return AutopilotPick{*n, "Lab grade " + lab->second.grade + ", local", "lab"};
      return AutopilotPick{*n, "known-good agent model, local", "lab"};
    }
  }
  if (saved) return AutopilotPick{*saved, "your saved default model", "setting"};
  if (n) return AutopilotPick{*n, "best installed model", "lab"};
  return std::nullopt;
}

std::optional<AutopilotPick> pick_by_mode(AutopilotTask task, AutopilotMode mode, const AutopilotCandidates& snap) {
  if (mode == AutopilotMode::manual) return pick_local(task, snap);
  const AutopilotModeConfig rules = snap.settings.rules(mode);
  std::optional<AutopilotPick> pick;
  switch (mode) {
    case AutopilotMode::local: pick = best_local(task, snap); break;
    case AutopilotMode::economy: pick = economy_pick(task, snap, rules); break;
    case AutopilotMode::best: pick = best_pick(task, snap, rules); break;
    case AutopilotMode::free: pick = free_pick(task, snap); break;
    case AutopilotMode::manual: break;
  }
  // This runs even when the mode's own pick is empty, so a preferred model can prevent the
  // fallback. Free mode ignores preferences.
  if (mode != AutopilotMode::free && !rules.prefer.empty()) {
    if (auto preferred = preferred_pick(task, mode, snap, rules)) pick = std::move(preferred);
  }
  if (pick) return pick;
  switch (rules.fallback) {
    case AutopilotFallback::nothing: return std::nullopt;
    case AutopilotFallback::manual: {
      auto manual = pick_local(task, snap);
      // The original reason is kept behind the prefix, so the user sees both that the mode found
      // nothing and why this model was taken.
      if (manual) manual->reason = "nothing qualified \u00b7 " + manual->reason;
      return manual;
    }
    case AutopilotFallback::local: {
      // Local mode has already tried best_local() with the same arguments, so asking again could
      // not help.
      if (mode == AutopilotMode::local) return std::nullopt;
      auto local = best_local(task, snap);
      if (local)
        local->reason = std::string(mode == AutopilotMode::free ? "no free model available" : "nothing qualified") +
                        " \u00b7 " + local->reason;
      return local;
    }
  }
  return std::nullopt;
}

}  // namespace mv::autopilot
