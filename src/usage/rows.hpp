#pragma once
// The rows of the `usage` table: one row per finished model call, with its tokens, its cost in
// US dollars and where that cost came from. The table itself is made by db_open (app/database).
//
// Every operation here runs on a connection whose database lock the caller holds; none takes the
// lock itself. Failures read "Database error: {SQLite's own text}".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <boost/describe.hpp>

#include "app/database.hpp"
#include "base/result.hpp"

namespace mv::usage {

// How a row's cost was found.
enum class CostSource {
  local,       // the call went to the local runtime; cost 0
  reported,    // the provider reported the call's cost itself
  computed,    // the user's own price for the model
  listed,      // the built-in price list
  openrouter,  // the external price list
  unpriced,    // no price was known; no cost
};

// "local", "reported", "computed", "listed", "openrouter", "unpriced".
std::string_view cost_source_text(CostSource s);
// The stored text read back: exact and case-sensitive; any other text is `unpriced`.
CostSource parse_cost_source(std::string_view text);
inline std::string_view db_text(CostSource s) { return cost_source_text(s); }
inline CostSource db_enum(std::string_view text, CostSource*) { return parse_cost_source(text); }

// One row, fields in the table's column order.
struct UsageRow {
  std::string id;              // a random version-4 UUID
  std::int64_t at = 0;         // Unix seconds (UTC) of recording
  std::string day;             // the local date of recording, "%Y-%m-%d"
  std::string source;          // "agent", "ship", "lab", "chat", ...
  std::string provider;        // the provider label ("Ollama" for the local runtime)
  std::string model;           // the model id exactly as the call used it
  std::uint64_t input = 0;     // prompt tokens
  std::uint64_t output = 0;    // completion tokens
  std::optional<double> cost;  // US dollars; absent when no price was known
  CostSource cost_source = CostSource::unpriced;
  bool api_equivalent = false;  // the cost is what API prices would have charged, not money spent
  std::string ref;              // the caller's reference; '' when none
  std::uint64_t cached = 0;     // prompt tokens served from the provider's cache (<= input)
  std::string price_as_of;      // the price list's date for list-priced rows; '' otherwise
};
BOOST_DESCRIBE_STRUCT(UsageRow, (),
                      (id, at, day, source, provider, model, input, output, cost, cost_source, api_equivalent, ref,
                       cached, price_as_of))

// The shared column list: every statement names the columns in this order.
inline constexpr const char* kColumns =
    "id, at, day, source, provider, model, input, output, cost, cost_source, api_equivalent, ref, "
    "cached, price_as_of";

// Writes the row; a row with the id of an existing row replaces it whole.
Status insert(app::Connection& db, const UsageRow& row);

// Runs a prepared statement that selects kColumns from `usage` (its parameters already bound)
// and returns every row in the order the database gives them, or the first database failure.
Result<std::vector<UsageRow>> query(SQLite::Statement& statement);

// Maps the current result row (columns 0..13 in kColumns order). Negative counts read as 0, an
// integer cost as a number, an unknown cost source as `unpriced`, any non-zero api_equivalent as
// true. A text column holding NULL or another kind throws SQLite::Exception.
UsageRow row_from_sql(SQLite::Statement& statement);

// The rows whose `ref` is exactly `ref`, in no defined order.
Result<std::vector<UsageRow>> rows_for_ref(app::Connection& db, const std::string& ref);

}  // namespace mv::usage
