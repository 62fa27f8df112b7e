/*
 * Adds up usage rows into totals for today, the calendar week, each model and each of the last
 * fourteen days, or for given references. Grouped query results and single rows both become shares
 * fed to a tally, which keeps money spent, API-equivalent amounts and unpriced calls apart.
 * Finishing a tally derives the token sum, the estimate note and the display label, so these hold
 * only on finished totals. The entry points taking the application state run it all on a read
 * connection.
 */
#include "usage/summary.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <map>
#include <utility>

#include <SQLiteCpp/Statement.h>

#include "app/app_state.hpp"

namespace mv::usage {

namespace {

constexpr const char* kListPrices = "list prices";
constexpr const char* kOpenRouterPrices = "OpenRouter prices";

std::string money(double amount) {
  if (amount == 0.0) return "$0";
  char buf[64];
  std::snprintf(buf, sizeof buf, amount < 0.01 ? "$%.4f" : "$%.2f", amount);
  return buf;
}

// For example 950 stays "950", 1,200 becomes "1.2k" and 2,500,000 becomes "2.5M".
std::string token_text(std::uint64_t tokens) {
  char buf[64];
  if (tokens >= 1'000'000) {
    std::snprintf(buf, sizeof buf, "%.1fM", static_cast<double>(tokens) / 1'000'000.0);
  } else if (tokens >= 1'000) {
    std::snprintf(buf, sizeof buf, "%.1fk", static_cast<double>(tokens) / 1'000.0);
  } else {
    std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(tokens));
  }
  return buf;
}

// The rank of a model's money for ordering: numbers by value, NaN after every number.
struct MoneyRank {
  // Kept apart from the value because NaN compares false with everything, which would break the
  // strict ordering std::stable_sort requires.
  bool is_nan;
  double value;
};

MoneyRank money_rank(const UsageTotals& t) {
  // Ranks by spent and API-equivalent money together, so a model used only under an API-equivalent
  // plan is still placed by its size.
  const double v = t.cost + t.api_equivalent;
  return {std::isnan(v), std::isnan(v) ? 0.0 : v};
}

}  // namespace

json::Ordered UsageTotals::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["input"] = input;
  o["output"] = output;
  o["tokens"] = tokens;
  o["calls"] = calls;
  o["cost"] = cost;
  o["unpriced"] = unpriced;
  o["api_equivalent"] = api_equivalent;
  o["estimated"] = estimated;
  o["estimate_note"] = estimate_note;
  o["label"] = label;
  return o;
}

json::Ordered ModelUsage::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["provider"] = provider;
  o["model"] = model;
  o["totals"] = totals.to_json();
  return o;
}

json::Ordered DayUsage::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["day"] = day;
  o["totals"] = totals.to_json();
  return o;
}

json::Ordered UsageSummary::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["today"] = today.to_json();
  o["week"] = week.to_json();
  json::Ordered m = json::Ordered::array();
  for (const auto& e : models) m.push_back(e.to_json());
  o["models"] = std::move(m);
  json::Ordered d = json::Ordered::array();
  for (const auto& e : days) d.push_back(e.to_json());
  o["days"] = std::move(d);
  return o;
}

// With cost 1.5, two estimated calls and 1,500 tokens this gives "≈$1.50 · 1.5k tok"; with three
// unpriced calls and 800 tokens it gives "800 tok · price not set".
std::string totals_label(const UsageTotals& t) {
  std::vector<std::string> parts;
  // A zero cost is shown only when nothing is unpriced or API-equivalent; otherwise "$0" would
  // suggest that the calls were free.
  if (t.cost > 0 || (t.unpriced == 0 && t.api_equivalent == 0))
    parts.push_back((t.estimated > 0 ? "≈" : "") + money(t.cost));
  if (t.api_equivalent > 0) parts.push_back(money(t.api_equivalent) + " API-equivalent");
  parts.push_back(token_text(t.tokens) + " tok");
  if (t.unpriced > 0) parts.emplace_back("price not set");
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += " · ";
    out += parts[i];
  }
  return out;
}

// Tokens and calls count for every share; the early returns below decide which money field, if
// any, it reaches.
void Tally::add(const Share& g) {
  t_.input += g.input;
  t_.output += g.output;
  t_.calls += g.calls;
  if (g.cost_source == CostSource::unpriced) {
    t_.unpriced += g.calls;
    return;
  }
  // None of the calls in this share has a cost, so there is no money to add.
  if (g.priced == 0) return;
  // Returns before the estimate count, so list-priced API-equivalent calls add neither to the "≈"
  // mark nor to the note.
  if (g.api_equivalent) {
    t_.api_equivalent += g.cost;
    return;
  }
  t_.cost += g.cost;
  if (g.cost_source == CostSource::listed || g.cost_source == CostSource::openrouter) {
    t_.estimated += g.priced;
    // Keyed by list name and date, so calls priced from two editions of one list get separate
    // parts in the note, in the map's sorted order.
    lists_[{g.cost_source == CostSource::listed ? kListPrices : kOpenRouterPrices, g.price_as_of}] += g.priced;
  }
}

// A single row is a share of one call, with priced at 1 or 0 depending on whether it has a cost.
void Tally::add(const UsageRow& r) {
  add(Share{r.cost_source, r.api_equivalent, r.price_as_of, 1, r.input, r.output, r.cost.value_or(0.0),
            r.cost ? std::uint64_t{1} : std::uint64_t{0}});
}

// Works on a copy, so the tally is unchanged and can be added to or finished again.
UsageTotals Tally::finish() const {
  UsageTotals t = t_;
  t.tokens = t.input + t.output;
  // Three calls from the built-in list read "3 calls at list prices as of" and the list's date;
  // further lists follow after "; ".
  for (const auto& [key, count] : lists_) {
    if (!t.estimate_note.empty()) t.estimate_note += "; ";
    t.estimate_note +=
        std::to_string(count) + " call" + (count == 1 ? "" : "s") + " at " + key.first + " as of " + key.second;
  }
  // Must come last, as the label reads the token sum set above.
  t.label = totals_label(t);
  return t;
}

UsageTotals sum_rows(const std::vector<UsageRow>& rows) {
  Tally tally;
  for (const auto& r : rows) tally.add(r);
  return tally.finish();
}

void sort_models(std::vector<ModelUsage>& models) {
  std::stable_sort(models.begin(), models.end(), [](const ModelUsage& a, const ModelUsage& b) {
    const MoneyRank ra = money_rank(a.totals);
    const MoneyRank rb = money_rank(b.totals);
    // When both are NaN their values are both 0, so the comparison falls through to the token
    // counts.
    if (ra.is_nan != rb.is_nan) return rb.is_nan;  // numbers before NaN
    if (ra.value != rb.value) return ra.value > rb.value;
    return a.totals.tokens > b.totals.tokens;
  });
}

Result<UsageSummary> summary(app::Connection& db, const LocalNow& now) {
  const std::int64_t today_n = local_day_number(now);
  const std::string today = day_text(today_n);
  // Lies further back than both day windows below, which reach at most 6 and 13 days; a window
  // longer than this bound would need it moved too.
  const std::string read_from = day_text(today_n - 35);
  // 1970-01-01 was a Thursday: day 0 is 3 days after a Monday.
  const std::int64_t since_monday = ((today_n + 3) % 7 + 7) % 7;
  const std::string monday = day_text(today_n - since_monday);
  // Thirteen days back plus today makes fourteen days.
  const std::string first_day = day_text(today_n - 13);
  // The last 604,800 seconds, which is seven times 24 hours, so the model list covers a rolling
  // period while the week total starts on Monday.
  const std::int64_t model_from = now.unix_seconds - 604'800;

  Tally today_tally, week_tally;
  std::map<std::pair<std::string, std::string>, Tally> by_model;
  std::map<std::string, Tally> by_day;
  try {
    // One grouped scan: SQLite sums the rows, this code only merges the few groups.
    auto q = db.statement(kSummaryQuery);
    SQLite::Statement& st = *q;
    st.bind(1, read_from);
    st.bind(2, model_from);
    while (st.executeStep()) {
      const std::string day = app::column_text(st, 0);
      Share g;
      g.cost_source = parse_cost_source(app::column_text(st, 3));
      g.api_equivalent = st.getColumn(4).getInt64() != 0;
      g.price_as_of = app::column_text(st, 5);
      g.calls = static_cast<std::uint64_t>(st.getColumn(7).getInt64());
      g.input = static_cast<std::uint64_t>(st.getColumn(8).getInt64());
      g.output = static_cast<std::uint64_t>(st.getColumn(9).getInt64());
      g.priced = static_cast<std::uint64_t>(st.getColumn(11).getInt64());
      // SQLite answers a sum that is not a number (+inf and -inf) as NULL.
      const SQLite::Column cost = st.getColumn(10);
      // A NULL sum with priced calls is kept as NaN so that the broken amount stays visible;
      // without priced calls it only means there was nothing to sum, and counts as 0.
      g.cost = !cost.isNull() ? cost.getDouble() : g.priced ? std::numeric_limits<double>::quiet_NaN() : 0.0;
      // The windows overlap, so one group may enter several tallies. Comparing the days as text
      // works because year, month and day are zero-padded and in that order.
      if (day == today) today_tally.add(g);
      if (day >= monday) week_tally.add(g);
      if (day >= first_day) by_day[day].add(g);
      // Column 6 marks the groups that count towards the model list.
      if (st.getColumn(6).getInt64() != 0) by_model[{app::column_text(st, 1), app::column_text(st, 2)}].add(g);
    }
  } catch (const std::exception& e) { return app::db_failure(e.what()); }

  UsageSummary s;
  s.today = today_tally.finish();
  s.week = week_tally.finish();
  for (const auto& [key, tally] : by_model) s.models.push_back(ModelUsage{key.first, key.second, tally.finish()});
  sort_models(s.models);
  // Walks the calendar, not the map, so the result has fourteen entries, oldest first, and a day
  // without calls appears with zero totals.
  for (std::int64_t d = today_n - 13; d <= today_n; ++d) {
    const std::string text = day_text(d);
    const auto it = by_day.find(text);
    s.days.push_back(DayUsage{text, it == by_day.end() ? Tally().finish() : it->second.finish()});
  }
  return s;
}

Result<std::map<std::string, UsageTotals>> by_ref(app::Connection& db, const std::vector<std::string>& refs) {
  std::map<std::string, UsageTotals> out;
  // References past the first kMaxRefs are ignored without an error.
  const std::size_t n = std::min(refs.size(), kMaxRefs);
  for (std::size_t i = 0; i < n; ++i) {
    // A repeated reference already in the result is not queried again. One without rows gets no
    // entry, so callers must expect missing keys.
    if (out.count(refs[i])) continue;
    auto rows = rows_for_ref(db, refs[i]);
    if (!rows) return std::move(rows).take_error();
    if (rows->empty()) continue;
    out.emplace(refs[i], sum_rows(*rows));
  }
  return out;
}

// Both only read, on a read connection: a summary over a long history must never hold the
// write lock that settings, runs and usage rows wait for.
Result<UsageSummary> usage_summary(app::AppState& state) {
  return state.db.read([](app::Connection& db) { return summary(db, local_now()); });
}

Result<std::map<std::string, UsageTotals>> usage_by_ref(app::AppState& state, const std::vector<std::string>& refs) {
  return state.db.read([&](app::Connection& db) { return by_ref(db, refs); });
}

}  // namespace mv::usage
