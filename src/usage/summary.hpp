#pragma once
// The usage summary: tokens and money of today, this week (from Monday), per provider and model
// over the last 168 hours, per day over the last fourteen days, and per reference. Every set of
// totals carries a ready-made one-line label and, when some of its cost came from a price list,
// a note naming the lists and their dates. Nothing is stored: each call reads the table afresh.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "app/database.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "usage/local_time.hpp"
#include "usage/rows.hpp"

namespace mv::app {
class AppState;
}

namespace mv::usage {

// Token and cost totals of some calls; cost sums only the priced ones.
struct UsageTotals {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t tokens = 0;  // input + output
  std::uint64_t calls = 0;
  double cost = 0;  // priced rows that are not API-equivalent
  std::uint64_t unpriced = 0;
  double api_equivalent = 0;    // what subscription-based calls would have cost at API prices
  std::uint64_t estimated = 0;  // rows in `cost` priced from a price list
  std::string estimate_note;    // "3 calls at OpenRouter prices as of 2026-11-01; 1 call at ..."
  std::string label;            // "≈$0.50 · 1.2k tok"
  json::Ordered to_json() const;
};

// The totals of one model, of one day, and the whole summary the page shows.
struct ModelUsage {
  std::string provider;
  std::string model;
  UsageTotals totals;
  json::Ordered to_json() const;
};
struct DayUsage {
  std::string day;  // "%Y-%m-%d"
  UsageTotals totals;
  json::Ordered to_json() const;
};
struct UsageSummary {
  UsageTotals today;
  UsageTotals week;
  std::vector<ModelUsage> models;
  std::vector<DayUsage> days;  // always 14, oldest first
  json::Ordered to_json() const;
};

// The grouped scan of the summary: the rows of the last 35 days (?1, a day text), grouped by
// everything the totals tell apart, with whether they fall in the model window (at >= ?2).
inline constexpr const char* kSummaryQuery =
    "SELECT day, provider, model, cost_source, api_equivalent != 0, price_as_of, at >= ?2, COUNT(*), "
    "SUM(MAX(input, 0)), SUM(MAX(output, 0)), SUM(cost), COUNT(cost) FROM usage WHERE day >= ?1 "
    "GROUP BY day, provider, model, cost_source, api_equivalent != 0, price_as_of, at >= ?2";

// Some rows alike in all that the totals tell apart, summed.
struct Share {
  CostSource cost_source = CostSource::unpriced;
  bool api_equivalent = false;
  std::string price_as_of;
  std::uint64_t calls = 0;
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  double cost = 0;           // the sum of the costs that are there
  std::uint64_t priced = 0;  // how many rows have a cost
};

// Totals being summed: add rows or shares, then finish() for the totals with note and label.
class Tally {
 public:
  void add(const Share& share);
  void add(const UsageRow& row);
  UsageTotals finish() const;

 private:
  // Used by one thread.
  UsageTotals t_;
  // (price-list name, price date) -> count; std::map orders both byte by byte.
  std::map<std::pair<std::string, std::string>, std::uint64_t> lists_;
};

// Sums rows into totals, note and label included.
UsageTotals sum_rows(const std::vector<UsageRow>& rows);

// The label of totals whose other fields are filled in: parts joined with " · ".
std::string totals_label(const UsageTotals& totals);

// Orders the model list: cost + api_equivalent highest first, then tokens highest first, keeping
// the given order among equals. A sum that is not a number sorts after every number.
void sort_models(std::vector<ModelUsage>& models);

// The summary at `now`, from one grouped scan (kSummaryQuery). The caller holds the database lock.
Result<UsageSummary> summary(app::Connection& db, const LocalNow& now);

// Totals per reference for the first 500 references; references without rows are left out.
// The caller holds the database lock.
Result<std::map<std::string, UsageTotals>> by_ref(app::Connection& db, const std::vector<std::string>& refs);

// by_ref reads at most the first this many refs; the rest are left out.
inline constexpr std::size_t kMaxRefs = 500;

// Commands `usage_summary` (the system clock in the process's time zone) and `usage_by_ref`.
Result<UsageSummary> usage_summary(app::AppState& state);
Result<std::map<std::string, UsageTotals>> usage_by_ref(app::AppState& state, const std::vector<std::string>& refs);

}  // namespace mv::usage
