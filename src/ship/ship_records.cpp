#include "ship/ship_records.hpp"

#include <cstdio>

#include "base/time.hpp"

namespace mv::ship {

namespace {

std::optional<std::string> opt_text(SQLite::Statement& row, int i) {
  if (row.getColumn(i).isNull()) return std::nullopt;
  return app::column_text(row, i);
}

}  // namespace

json::Ordered ShipRecord::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["id"] = id;
  o["run_key"] = run_key;
  o["root"] = root;
  o["branch"] = branch;
  o["commit_sha"] = commit_sha;
  o["files"] = files;
  o["message"] = message;
  o["pushed_sha"] = pushed_sha ? json::Ordered(*pushed_sha) : json::Ordered(nullptr);
  o["pr_url"] = pr_url ? json::Ordered(*pr_url) : json::Ordered(nullptr);
  o["pr_number"] = pr_number ? json::Ordered(*pr_number) : json::Ordered(nullptr);
  o["pr_draft"] = pr_draft;
  o["at"] = at;
  o["via"] = via;
  return o;
}

Result<ShipRecord> ship_record_from_row(SQLite::Statement& row) {
  try {
    ShipRecord r;
    if (!row.getColumn(0).isInteger()) return fail(ErrorCode::io, "id is not an integer");
    r.id = row.getColumn(0).getInt64();
    r.run_key = app::column_text(row, 1);
    r.root = app::column_text(row, 2);
    r.branch = app::column_text(row, 3);
    r.commit_sha = app::column_text(row, 4);
    try {
      const auto v = json::Value::parse(app::column_text(row, 5));
      if (v.is_array())
        for (const auto& e : v)
          if (e.is_string()) r.files.push_back(e.get<std::string>());
    } catch (const std::exception&) {
      r.files.clear();
    }
    r.message = app::column_text(row, 6);
    r.pushed_sha = opt_text(row, 7);
    r.pr_url = opt_text(row, 8);
    if (!row.getColumn(9).isNull()) {
      if (!row.getColumn(9).isInteger()) return fail(ErrorCode::io, "pr_number is not an integer");
      r.pr_number = row.getColumn(9).getInt64();
    }
    if (!row.getColumn(10).isInteger()) return fail(ErrorCode::io, "pr_draft is not an integer");
    r.pr_draft = row.getColumn(10).getInt64() != 0;
    r.at = app::column_text(row, 11);
    r.via = app::column_text(row, 12);
    return r;
  } catch (const std::exception& e) {
    return fail(ErrorCode::io, app::db_error_text(e.what()));
  }
}

std::vector<ShipRecord> list_ship_records(app::Connection& db, const std::string& run_key) {
  std::vector<ShipRecord> out;
  try {
    SQLite::Statement q(db, std::string("SELECT ") + kShipRecordColumns +
                                " FROM ship_records WHERE run_key = ?1 ORDER BY id DESC");
    q.bind(1, run_key);
    while (q.executeStep())
      if (auto r = ship_record_from_row(q)) out.push_back(std::move(*r));
  } catch (const std::exception&) {
  }
  return out;
}

std::optional<ShipRecord> record_for_commit(app::Connection& db, const std::string& root, const std::string& commit) {
  try {
    SQLite::Statement q(db, std::string("SELECT ") + kShipRecordColumns +
                                " FROM ship_records WHERE root = ?1 AND commit_sha = ?2 ORDER BY id DESC LIMIT 1");
    q.bind(1, root);
    q.bind(2, commit);
    if (!q.executeStep()) return std::nullopt;
    auto r = ship_record_from_row(q);
    if (!r) return std::nullopt;
    return std::move(*r);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void insert_ship_record(app::Connection& db, const ShipRecord& rec) {
  try {
    SQLite::Statement q(db,
                        "INSERT INTO ship_records(run_key, root, branch, commit_sha, files, message, pushed_sha, pr_url, "
                        "pr_number, pr_draft, at, via) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)");
    q.bind(1, rec.run_key);
    q.bind(2, rec.root);
    q.bind(3, rec.branch);
    q.bind(4, rec.commit_sha);
    q.bind(5, json::write(json::Ordered(rec.files)));
    q.bind(6, rec.message);
    if (rec.pushed_sha && !rec.pushed_sha->empty()) q.bind(7, *rec.pushed_sha);
    else q.bind(7);
    if (rec.pr_url && !rec.pr_url->empty()) q.bind(8, *rec.pr_url);
    else q.bind(8);
    if (rec.pr_number) q.bind(9, *rec.pr_number);
    else q.bind(9);
    q.bind(10, rec.pr_draft ? 1 : 0);
    q.bind(11, time::now_rfc3339());
    q.bind(12, rec.via.empty() ? std::string("desktop") : rec.via);
    q.exec();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[morrowvane] saving a ship record failed: %s\n", app::db_error_text(e.what()).c_str());
  }
}

void set_record_pushed(app::Connection& db, const std::string& root, const std::string& commit) {
  try {
    SQLite::Statement q(db, "UPDATE ship_records SET pushed_sha = ?3 WHERE root = ?1 AND commit_sha = ?2");
    q.bind(1, root);
    q.bind(2, commit);
    q.bind(3, commit);
    q.exec();
  } catch (const std::exception&) {
  }
}

void set_record_pr(app::Connection& db, const std::string& root, const std::string& commit, const PrInfo& pr) {
  try {
    SQLite::Statement q(db,
                        "UPDATE ship_records SET pr_url = ?3, pr_number = ?4, pr_draft = ?5 WHERE root = ?1 AND "
                        "commit_sha = ?2");
    q.bind(1, root);
    q.bind(2, commit);
    q.bind(3, pr.url);
    q.bind(4, static_cast<std::int64_t>(pr.number));
    q.bind(5, pr.is_draft ? 1 : 0);
    q.exec();
  } catch (const std::exception&) {
  }
}

}  // namespace mv::ship
