/*
 * Maps usage rows to and from SQLite and turns the exceptions SQLiteCpp throws into error results.
 * Writing binds a whole row to a cached statement; reading runs a prepared statement to its end
 * and collects the rows, and the lookup by reference goes through that same path.
 */
#include "usage/rows.hpp"

#include <exception>
#include <string>

#include "app/rows.hpp"

namespace mv::usage {

// These words are stored in the database and matched in SQL, so changing one would orphan existing
// rows; parse_cost_source must stay its exact inverse.
std::string_view cost_source_text(CostSource s) {
  switch (s) {
    case CostSource::local: return "local";
    case CostSource::reported: return "reported";
    case CostSource::computed: return "computed";
    case CostSource::listed: return "listed";
    case CostSource::openrouter: return "openrouter";
    // Leaves the switch for the final return, which also gives a value outside the enum a valid
    // text.
    case CostSource::unpriced: break;
  }
  return "unpriced";
}

CostSource parse_cost_source(std::string_view text) {
  if (text == "local") return CostSource::local;
  if (text == "reported") return CostSource::reported;
  if (text == "computed") return CostSource::computed;
  if (text == "listed") return CostSource::listed;
  if (text == "openrouter") return CostSource::openrouter;
  return CostSource::unpriced;
}

Status insert(app::Connection& db, const UsageRow& row) {
  try {
    // Prepared once per connection: an agent records a row at every step.
    auto st = db.statement(
        "INSERT OR REPLACE INTO usage(id, at, day, source, provider, model, input, output, "
        "cost, cost_source, api_equivalent, ref, cached, price_as_of)\n"
        "         VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14)");
    // Placeholders ?1 to ?14 follow the field order of UsageRow, so a new or moved field must
    // change the struct, its description and this column list together.
    app::bind_row(*st, row);
    st->exec();
    return {};
  } catch (const std::exception& e) { return app::db_failure(e.what()); }
}

UsageRow row_from_sql(SQLite::Statement& st) { return app::read_row<UsageRow>(st); }

// All or nothing: if a step or a column read throws, the rows gathered so far are dropped and only
// the error is returned.
Result<std::vector<UsageRow>> query(SQLite::Statement& st) {
  try {
    std::vector<UsageRow> rows;
    while (st.executeStep()) rows.push_back(row_from_sql(st));
    return rows;
  } catch (const std::exception& e) { return app::db_failure(e.what()); }
}

// The try here covers preparing and binding; query handles failures while stepping.
Result<std::vector<UsageRow>> rows_for_ref(app::Connection& db, const std::string& ref) {
  try {
    SQLite::Statement st(db, std::string("SELECT ") + kColumns + " FROM usage WHERE ref = ?1");
    st.bind(1, ref);
    return query(st);
  } catch (const std::exception& e) { return app::db_failure(e.what()); }
}

}  // namespace mv::usage
