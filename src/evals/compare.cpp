/*
 * Compares two stored eval runs. compare loads both and hands them to compare_runs, which works on
 * memory alone: it indexes each run by task id, makes one row per id, sorts the rows by how much
 * they matter, and then totals the tasks both runs have. Differences are b minus a throughout, so
 * a positive duration or cost means that B took or spent more.
 */
#include "evals/compare.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>

namespace mv::evals {

namespace {

json::Ordered summary_json(const EvalRun& r) {
  json::Ordered o = json::Ordered::object();
  o["id"] = r.id;
  o["label"] = r.label;
  o["model"] = r.model;
  o["harness"] = r.harness;
  o["started_at"] = r.started_at;
  o["totals"] = r.totals.to_json();
  return o;
}

// The unsigned subtraction may wrap, and the cast turns it back into a negative number: b = 3 and
// a = 5 give 2^64 - 2, which becomes -2. This holds as long as the true difference fits in 64
// signed bits.
std::int64_t diff(std::uint64_t b, std::uint64_t a) { return static_cast<std::int64_t>(b - a); }

// Takes its own copy, so sorting leaves the caller's order alone. An even count averages the
// middle two, rounded down: {3, 4} gives 3. An empty list gives 0.
std::uint64_t median(std::vector<std::uint64_t> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

// Must stay in step with the strings compare_runs writes, as an unknown one sorts last beside
// "same_pass".
int change_rank(const std::string& change) {
  if (change == "regressed") return 0;
  if (change == "error") return 1;
  if (change == "fixed") return 2;
  if (change == "only_a" || change == "only_b") return 3;
  if (change == "same_fail") return 4;
  return 5;
}

json::Ordered TaskComparison::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["task_id"] = task_id;
  o["title"] = title;
  o["a_status"] = json::or_null(a_status);
  o["b_status"] = json::or_null(b_status);
  o["change"] = change;
  o["duration_delta_ms"] = json::or_null(duration_delta_ms);
  o["tokens_delta"] = json::or_null(tokens_delta);
  o["cost_delta"] = json::or_null(cost_delta);
  return o;
}

json::Ordered EvalComparison::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["a"] = summary_json(a);
  o["b"] = summary_json(b);
  json::Ordered rows = json::Ordered::array();
  for (const auto& t : tasks) rows.push_back(t.to_json());
  o["tasks"] = std::move(rows);
  o["regressions"] = regressions;
  o["fixes"] = fixes;
  o["shared_tasks"] = shared_tasks;
  o["shared_pass_rate_a"] = shared_pass_rate_a;
  o["shared_pass_rate_b"] = shared_pass_rate_b;
  o["pass_rate_delta"] = pass_rate_delta;
  o["median_duration_a_ms"] = median_duration_a_ms;
  o["median_duration_b_ms"] = median_duration_b_ms;
  o["median_duration_delta_ms"] = median_duration_delta_ms;
  o["tokens_delta"] = tokens_delta;
  o["cost_delta"] = json::or_null(cost_delta);
  return o;
}

EvalComparison compare_runs(const EvalRun& a, const EvalRun& b) {
  EvalComparison c;
  c.a = a;
  c.b = b;
  // Only the copies lose their results; the maps below point into the results of a and b
  // themselves, which must stay unchanged until the totals are done.
  c.a.results.clear();
  c.b.results.clear();
  // Each id once, A's order first; each run's first result of an id.
  std::unordered_map<std::string_view, const TaskResult*> in_a, in_b;
  std::vector<std::string> ids;
  for (const auto& r : a.results)
    if (in_a.emplace(r.task_id, &r).second) ids.push_back(r.task_id);
  // emplace fails on an id already seen, so duplicates add nothing. With x, y in A and y, z in B
  // the order is x, y, z.
  for (const auto& r : b.results)
    if (in_b.emplace(r.task_id, &r).second && !in_a.contains(r.task_id)) ids.push_back(r.task_id);
  auto first_with = [](const auto& index, const std::string& id) -> const TaskResult* {
    auto it = index.find(id);
    return it == index.end() ? nullptr : it->second;
  };

  std::vector<std::pair<const TaskResult*, const TaskResult*>> pairs;
  for (const auto& id : ids) {
    const TaskResult* ra = first_with(in_a, id);
    const TaskResult* rb = first_with(in_b, id);
    TaskComparison row;
    row.task_id = id;
    // B's title wins. Each id came from at least one run, so ra is set whenever rb is null.
    row.title = rb ? rb->title : ra->title;
    if (ra) row.a_status = ra->status;
    if (rb) row.b_status = rb->status;
    if (!ra) {
      row.change = "only_b";
    } else if (!rb) {
      row.change = "only_a";
    } else {
      const bool pa = ra->status == "pass", pb = rb->status == "pass";
      // Tested first, so a task that went from pass to error is an "error" and does not count as a
      // regression.
      if (ra->status == "error" || rb->status == "error") row.change = "error";
      else if (pa && pb) row.change = "same_pass";
      else if (pa) row.change = "regressed";
      else if (pb) row.change = "fixed";
      else row.change = "same_fail";
      row.duration_delta_ms = diff(rb->duration_ms, ra->duration_ms);
      row.tokens_delta = diff(rb->input_tokens + rb->output_tokens, ra->input_tokens + ra->output_tokens);
      if (ra->cost && rb->cost) row.cost_delta = *rb->cost - *ra->cost;
      pairs.emplace_back(ra, rb);
    }
    c.tasks.push_back(std::move(row));
  }
  // Stable, so rows of equal rank keep the order of ids.
  std::stable_sort(c.tasks.begin(), c.tasks.end(), [](const TaskComparison& x, const TaskComparison& y) {
    return change_rank(x.change) < change_rank(y.change);
  });
  for (const auto& t : c.tasks) {
    c.regressions += t.change == "regressed";
    c.fixes += t.change == "fixed";
  }
  c.shared_tasks = static_cast<std::uint32_t>(pairs.size());
  std::uint32_t pass_a = 0, pass_b = 0;
  std::vector<std::uint64_t> da, db;
  double cost = 0;
  bool any_cost = false;
  for (const auto& [ra, rb] : pairs) {
    pass_a += ra->status == "pass";
    pass_b += rb->status == "pass";
    // An error on either side keeps the pair out of both medians, yet it still counts in the pass
    // rates and tokens. With four pairs, one of them errored, the medians cover three and the
    // rates divide by four.
    if (ra->status != "error" && rb->status != "error") {
      da.push_back(ra->duration_ms);
      db.push_back(rb->duration_ms);
    }
    c.tokens_delta += diff(rb->input_tokens + rb->output_tokens, ra->input_tokens + ra->output_tokens);
    if (ra->cost && rb->cost) {
      any_cost = true;
      cost += *rb->cost - *ra->cost;
    }
  }
  // Without shared tasks the rates stay 0; the division would give NaN.
  if (!pairs.empty()) {
    c.shared_pass_rate_a = static_cast<double>(pass_a) / static_cast<double>(pairs.size());
    c.shared_pass_rate_b = static_cast<double>(pass_b) / static_cast<double>(pairs.size());
  }
  c.pass_rate_delta = c.shared_pass_rate_b - c.shared_pass_rate_a;
  c.median_duration_a_ms = median(da);
  c.median_duration_b_ms = median(db);
  // The difference of the medians, not the median of the per-task differences: 10, 20, 30 against
  // 30, 10, 20 gives 0, though the tasks changed by 20, -10 and -10.
  c.median_duration_delta_ms = diff(c.median_duration_b_ms, c.median_duration_a_ms);
  // Stays absent when no pair has both costs, so 0 means equal cost, not unknown cost.
  if (any_cost) c.cost_delta = cost;
  return c;
}

Result<EvalComparison> compare(app::Connection& db, const std::string& a, const std::string& b) {
  auto ra = get_run(db, a);
  if (!ra) return fail(ErrorCode::not_found, "No eval run with id " + a + ".");
  auto rb = get_run(db, b);
  if (!rb) return fail(ErrorCode::not_found, "No eval run with id " + b + ".");
  // The result holds copies only, so it may outlive these two local runs.
  return compare_runs(*ra, *rb);
}

}  // namespace mv::evals
