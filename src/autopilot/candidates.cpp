/*
 * Gathers settings, models, lab results, prices and eval runs into a snapshot, joins them by model
 * id into comparable candidates, and filters those for a task. The path runs from candidates()
 * through score_candidates() to admitted(), which applies a mode's rules first and the task test
 * second. Scored candidates keep pointers into the snapshot's eval scores and cloud models, so
 * neither may change while they are in use. A missing price or context length stays empty instead
 * of becoming zero, because the filters treat unknown differently from known.
 */
#include "autopilot/candidates.hpp"

#include <algorithm>
#include <set>

#include "app/app_state.hpp"
#include "base/unicode.hpp"
#include "ollama/local_runtime.hpp"

namespace mv::autopilot {

namespace {

bool grade_a_or_b(const ScoredCandidate& c) { return c.lab_grade && (*c.lab_grade == "A" || *c.lab_grade == "B"); }

bool on_list(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// The suffix starts with a dot, so "api.openrouter.ai" matches while "notopenrouter.ai" does not.
bool is_openrouter_host(const std::string& host) {
  const std::string h = unicode::to_lower(host);
  if (h == kOpenRouterHost) return true;
  const std::string suffix = "." + std::string(kOpenRouterHost);
  return h.size() > suffix.size() && h.compare(h.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// An entry excludes either one exact id or everything under a prefix. "acme::*" loses its star and
// its "::" and then matches "acme::m1" but not "acme2::m1", because the separator is added back
// before comparing. The star is no general wildcard: "acme::m*" does not match "acme::mini".
bool excluded_by(const std::string& raw_entry, const std::string& id) {
  const std::string_view entry = unicode::trim(raw_entry);
  if (entry.empty()) return false;
  if (id == entry) return true;
  std::string_view prefix = entry;
  while (!prefix.empty() && prefix.back() == '*') prefix.remove_suffix(1);
  while (prefix.size() >= 2 && prefix.substr(prefix.size() - 2) == "::") prefix.remove_suffix(2);
  // An entry made only of stars or separators would otherwise become a bare "::" prefix.
  if (prefix.empty()) return false;
  const std::string with_sep = std::string(prefix) + "::";
  return id.compare(0, with_sep.size(), with_sep) == 0;
}

}  // namespace

const std::vector<std::string>& known_good_agent_models() {
  static const std::vector<std::string> list = {"gemma4:12b", "gpt-oss:20b", "qwen3:14b",
                                                "gemma4:e4b", "qwen3:8b",    "llama3.1:8b"};
  return list;
}

CloudCandidate cloud_candidate(const providers::ModelEntry& entry,
                               const std::vector<providers::ProviderConfig>& configured) {
  CloudCandidate c;
  c.context_length = entry.context_length;
  c.id = entry.id;
  c.price_free = entry.price_free.value_or(false);
  c.tools_hint = entry.tools_hint;
  c.output_text = entry.output_text;
  // Without a provider id there is no base URL to judge, so both host flags stay false.
  if (!entry.provider_id) return c;
  for (const auto& p : configured) {
    if (p.id != *entry.provider_id) continue;
    const std::string host = ollama::endpoint_host(p.base_url);
    if (!host.empty() && ollama::is_loopback_host(host)) c.on_this_computer = true;
    if (p.preset == providers::kPresetOpenRouter || is_openrouter_host(host)) c.openrouter = true;
  }
  return c;
}

std::map<std::string, EvalScore> eval_scores(const std::vector<evals::EvalRun>& runs) {
  std::map<std::string, EvalScore> out;
  for (const auto& run : runs) {
    // Runs that do not count are skipped before the lookup below, so a newer short or unfinished
    // run does not hide an older one that counts.
    if (run.state != "done" || run.harness != "wren" || run.totals.total < 5) continue;
    // The first counting run wins, which is the newest only because the caller passes runs newest
    // first.
    if (out.count(run.model)) continue;
    EvalScore s;
    s.suite = run.suite;
    s.pass_rate = run.totals.pass_rate;
    s.passed = run.totals.passed;
    s.total = run.totals.total;
    std::vector<std::uint64_t> durations;
    durations.reserve(run.results.size());
    for (const auto& r : run.results) durations.push_back(r.duration_ms);
    std::sort(durations.begin(), durations.end());
    // For an even count this takes the upper middle value without averaging: 10, 20, 30, 40 gives
    // index 2, so 30.
    s.median_duration_ms = durations.empty() ? 0 : durations[durations.size() / 2];
    out.emplace(run.model, std::move(s));
  }
  return out;
}

AutopilotCandidates candidates(app::AppState& state) {
  AutopilotCandidates snap;
  snap.lab_results = lab::load_results(state);
  if (const auto v = state.settings_get("default_model"); v && v->is_string()) {
    const auto& text = v->get_ref<const std::string&>();
    if (!unicode::trim(text).empty()) snap.default_model = text;
  }
  std::vector<providers::ProviderConfig> configured;
  if (const auto v = state.settings_get("providers")) {
    if (auto list = providers::from_setting(*v); list.ok()) configured = std::move(*list);
  }
  snap.remote_host = ollama::remote_ollama_host(state);
  snap.settings = task_modes(state.settings_get("autopilot_task_modes"), state.settings_get("autopilot_mode_cfg"));
  for (const auto& entry : providers::all_models(state)) {
    if (entry.source == "local") {
      snap.local_models.push_back(entry.id);
    } else {
      snap.cloud_models.push_back(cloud_candidate(entry, configured));
    }
  }
  std::vector<evals::EvalRun> runs;
  // The model list has already been fetched, so the database lock is not held during that wait.
  state.db.with([&](app::Connection& db) {
    snap.user_prices = usage::user_prices(db);
    runs = evals::list_runs(db);
  });
  snap.eval_scores = eval_scores(runs);
  return snap;
}

std::vector<ScoredCandidate> score_candidates(const AutopilotCandidates& snap) {
  std::vector<ScoredCandidate> out;
  out.reserve(snap.local_models.size() + snap.cloud_models.size());
  auto add_lab = [&](ScoredCandidate& c) {
    if (const auto it = snap.lab_results.find(c.id); it != snap.lab_results.end()) {
      c.lab_tokens_per_second = it->second.tokens_per_second;
      c.lab_grade = it->second.grade;
      // The lab's context length only fills a gap, and a lab value of 0 counts as unknown.
      if (!c.context_length && it->second.context != 0) c.context_length = it->second.context;
    }
    if (const auto it = snap.eval_scores.find(c.id); it != snap.eval_scores.end()) c.eval = &it->second;
  };
  // When an id appears in both lists, the local entry wins and the cloud one is dropped.
  const std::set<std::string> local_names(snap.local_models.begin(), snap.local_models.end());
  for (const auto& name : snap.local_models) {
    ScoredCandidate c;
    c.id = name;
    c.price = 0.0;
    // For the local runtime's models exactly one of these two flags is true; cloud models never
    // get remote_runtime.
    c.on_this_computer = !snap.remote_host;
    c.remote_runtime = snap.remote_host.has_value();
    add_lab(c);
    out.push_back(std::move(c));
  }
  for (const auto& cloud : snap.cloud_models) {
    if (local_names.count(cloud.id)) continue;
    ScoredCandidate c;
    c.id = cloud.id;
    c.cloud = &cloud;
    c.on_this_computer = cloud.on_this_computer;
    c.context_length = cloud.context_length;
    add_lab(c);
    if (const auto it = snap.user_prices.find(c.id); it != snap.user_prices.end()) {
      c.user_priced = true;
      c.price_in = it->second.input;
      c.price_out = it->second.output;
      // A provider on this computer costs 0 here even with user prices. The separate input and
      // output prices are kept for economy mode, which may count such providers as paid.
      // Elsewhere, 3 in and 15 out gives 18.
      c.price = c.on_this_computer ? 0.0 : c.price_in + c.price_out;
    } else if (c.on_this_computer) {
      c.price = 0.0;
    }
    out.push_back(std::move(c));
  }
  return out;
}

bool AutopilotModeConfig::admits(const ScoredCandidate& c) const {
  for (const auto& entry : never)
    if (excluded_by(entry, c.id)) return false;
  if (!(c.on_this_computer || c.remote_runtime || allow_cloud)) return false;
  if (max_price && !c.on_this_computer && !c.remote_runtime) {
    // With a price limit, an unpriced model is refused. The negated comparison also refuses a NaN
    // price, for which every ordinary comparison is false.
    if (!c.price || !(*c.price <= *max_price)) return false;
  }
  // An unknown context length passes; only a known one that is too small is refused.
  if (min_context > 0 && c.context_length && *c.context_length < min_context) return false;
  return true;
}

bool suits_task(AutopilotTask task, bool require_tools_chat, const std::vector<CloudCandidate>& cloud_models,
                const ScoredCandidate& c) {
  if (task == AutopilotTask::chat && !require_tools_chat) return true;
  // Drafts accept any model that is not on this computer, but ask for a lab grade of A or B from
  // one that is.
  if (task == AutopilotTask::draft) return !c.on_this_computer || grade_a_or_b(c);
  // For the remaining cases a model on this computer has to prove itself by grade or by the
  // built-in list. Others are refused only if their tools hint is explicitly false; an empty hint
  // does not equal false and passes.
  if (c.on_this_computer) return grade_a_or_b(c) || on_list(known_good_agent_models(), c.id);
  for (const auto& cloud : cloud_models)
    if (cloud.id == c.id && cloud.tools_hint == false) return false;
  return true;
}

std::vector<ScoredCandidate> admitted(AutopilotTask task, const AutopilotCandidates& snap,
                                      const AutopilotModeConfig& rules, bool local_only) {
  std::vector<ScoredCandidate> kept;
  for (auto& c : score_candidates(snap)) {
    if (local_only) {
      const bool local_enough = c.on_this_computer || (rules.allow_remote && c.remote_runtime);
      if (!local_enough) continue;
    }
    if (rules.admits(c)) kept.push_back(std::move(c));
  }
  // The suiting candidates are copied, not moved, because kept may still be returned whole for a
  // draft.
  std::vector<ScoredCandidate> suiting;
  for (const auto& c : kept)
    if (suits_task(task, rules.require_tools_chat, snap.cloud_models, c)) suiting.push_back(c);
  if (suiting.empty() && task == AutopilotTask::draft) return kept;
  return suiting;
}

int grade_rank(const ScoredCandidate& c) {
  if (!c.lab_grade) return 2;
  if (*c.lab_grade == "A") return 0;
  if (*c.lab_grade == "B") return 1;
  if (*c.lab_grade == "C") return 3;
  return 4;
}

}  // namespace mv::autopilot
