#include "usage/rows.hpp"

#include <SQLiteCpp/Exception.h>

#include <exception>
#include <string>

namespace mv::usage {

std::string_view cost_source_text(CostSource s) {
  switch (s) {
    case CostSource::local: return "local";
    case CostSource::reported: return "reported";
    case CostSource::computed: return "computed";
    case CostSource::listed: return "listed";
    case CostSource::openrouter: return "openrouter";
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

namespace {

std::int64_t clamp_to_i64(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
}

std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

}  // namespace

Status insert(app::Connection& db, const UsageRow& row) {
  try {
    SQLite::Statement st(db,
                         "INSERT OR REPLACE INTO usage(id, at, day, source, provider, model, input, output, "
                         "cost, cost_source, api_equivalent, ref, cached, price_as_of)\n"
                         "         VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14)");
    st.bind(1, row.id);
    st.bind(2, row.at);
    st.bind(3, row.day);
    st.bind(4, row.source);
    st.bind(5, row.provider);
    st.bind(6, row.model);
    st.bind(7, clamp_to_i64(row.input));
    st.bind(8, clamp_to_i64(row.output));
    if (row.cost) {
      st.bind(9, *row.cost);
    } else {
      st.bind(9);
    }
    st.bind(10, std::string(cost_source_text(row.cost_source)));
    st.bind(11, row.api_equivalent ? 1 : 0);
    st.bind(12, row.ref);
    st.bind(13, clamp_to_i64(row.cached));
    st.bind(14, row.price_as_of);
    st.exec();
    return {};
  } catch (const std::exception& e) {
    return app::db_failure(e.what());
  }
}

UsageRow row_from_sql(SQLite::Statement& st) {
  UsageRow r;
  r.id = app::column_text(st, 0);
  r.at = st.getColumn(1).getInt64();
  r.day = app::column_text(st, 2);
  r.source = app::column_text(st, 3);
  r.provider = app::column_text(st, 4);
  r.model = app::column_text(st, 5);
  r.input = non_negative(st.getColumn(6).getInt64());
  r.output = non_negative(st.getColumn(7).getInt64());
  const SQLite::Column cost = st.getColumn(8);
  if (!cost.isNull()) r.cost = cost.getDouble();
  r.cost_source = parse_cost_source(app::column_text(st, 9));
  r.api_equivalent = st.getColumn(10).getInt64() != 0;
  r.ref = app::column_text(st, 11);
  r.cached = non_negative(st.getColumn(12).getInt64());
  r.price_as_of = app::column_text(st, 13);
  return r;
}

Result<std::vector<UsageRow>> query(SQLite::Statement& st) {
  try {
    std::vector<UsageRow> rows;
    while (st.executeStep()) rows.push_back(row_from_sql(st));
    return rows;
  } catch (const std::exception& e) {
    return app::db_failure(e.what());
  }
}

Result<std::vector<UsageRow>> rows_for_ref(app::Connection& db, const std::string& ref) {
  try {
    SQLite::Statement st(db, std::string("SELECT ") + kColumns + " FROM usage WHERE ref = ?1");
    st.bind(1, ref);
    return query(st);
  } catch (const std::exception& e) {
    return app::db_failure(e.what());
  }
}

}  // namespace mv::usage
