/*
 * Stores ship records in the ship_records table, reads them back, and picks from a loaded list the
 * record whose commit still needs pushing. insert_ship_record adds a row, and the later updates
 * find it by root and commit together. Database exceptions are caught here: the reads then return
 * what they have or nothing, the updates stay silent, and the insert writes to stderr.
 */
#include "ship/ship_records.hpp"

#include <cstdio>

#include "base/time.hpp"

namespace mv::ship {

json::Ordered ShipRecord::to_json() const { return json::write_record(*this); }

Result<ShipRecord> ship_record_from_row(SQLite::Statement& row) {
  try {
    return app::read_row<ShipRecord>(row);
  } catch (const app::RowError& e) { return fail(ErrorCode::io, e.what()); } catch (const std::exception& e) {
    return fail(ErrorCode::io, app::db_error_text(e.what()));
  }
}

std::vector<ShipRecord> list_ship_records(app::Connection& db, const std::string& run_key) {
  // Declared outside the try, so rows gathered before an exception are still returned. A single
  // row that cannot be read is left out and the loop goes on.
  std::vector<ShipRecord> out;
  try {
    SQLite::Statement q(
        db, std::string("SELECT ") + kShipRecordColumns + " FROM ship_records WHERE run_key = ?1 ORDER BY id DESC");
    q.bind(1, run_key);
    while (q.executeStep())
      if (auto r = ship_record_from_row(q)) out.push_back(std::move(*r));
  } catch (const std::exception&) {}
  return out;
}

std::optional<ShipRecord> record_for_commit(app::Connection& db, const std::string& root, const std::string& commit) {
  try {
    // When a commit was recorded twice, say as ids 4 and 9, the row with id 9 is returned.
    SQLite::Statement q(db, std::string("SELECT ") + kShipRecordColumns +
                                " FROM ship_records WHERE root = ?1 AND commit_sha = ?2 ORDER BY id DESC LIMIT 1");
    q.bind(1, root);
    q.bind(2, commit);
    if (!q.executeStep()) return std::nullopt;
    auto r = ship_record_from_row(q);
    if (!r) return std::nullopt;
    return std::move(*r);
  } catch (const std::exception&) { return std::nullopt; }
}

// Returns nothing, so a caller cannot tell from the call that saving failed.
void insert_ship_record(app::Connection& db, const ShipRecord& rec) {
  try {
    SQLite::Statement q(
        db,
        "INSERT INTO ship_records(run_key, root, branch, commit_sha, files, message, pushed_sha, pr_url, "
        "pr_number, pr_draft, at, via, push_error) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13)");
    // Written as the row keeps it: an empty pushed commit or address as NULL, the time now, and
    // a request from the desktop named so. The id is the database's.
    ShipRecord row = rec;
    if (row.pushed_sha && row.pushed_sha->empty()) row.pushed_sha.reset();
    if (row.pr_url && row.pr_url->empty()) row.pr_url.reset();
    row.at = time::now_rfc3339();
    if (row.via.empty()) row.via = "desktop";
    app::bind_row(q, row, 1);
    q.exec();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[morrowvane] saving a ship record failed: %s\n", app::db_error_text(e.what()).c_str());
  }
}

void set_record_pushed(app::Connection& db, const std::string& root, const std::string& commit) {
  try {
    // Changes every row of this root and commit, not just the newest. Clearing push_error in the
    // same statement keeps a row from showing both a push and an old refusal.
    SQLite::Statement q(
        db, "UPDATE ship_records SET pushed_sha = ?3, push_error = NULL WHERE root = ?1 AND commit_sha = ?2");
    q.bind(1, root);
    q.bind(2, commit);
    // The commit is bound a second time as pushed_sha; that equality is what unpushed_head takes
    // as pushed.
    q.bind(3, commit);
    q.exec();
  } catch (const std::exception&) {}
}

void set_record_push_refused(app::Connection& db, const std::string& root, const std::string& commit,
                             const std::string& why) {
  try {
    // Leaves pushed_sha alone, so a refusal does not by itself change what unpushed_head answers.
    SQLite::Statement q(db, "UPDATE ship_records SET push_error = ?3 WHERE root = ?1 AND commit_sha = ?2");
    q.bind(1, root);
    q.bind(2, commit);
    q.bind(3, why);
    q.exec();
  } catch (const std::exception&) {}
}

std::optional<ShipRecord> unpushed_head(const std::vector<ShipRecord>& records, const std::string& root,
                                        const std::optional<std::string>& branch, const std::string& head) {
  if (!branch || head.empty()) return std::nullopt;
  for (const auto& r : records)
    if (r.root == root && r.commit_sha == head) {
      // The first record of this root and head decides, so the order of the list matters: if it is
      // pushed or on another branch the answer is nothing, even when a later match is unpushed.
      if (r.branch != *branch || (r.pushed_sha && *r.pushed_sha == head)) return std::nullopt;
      return r;
    }
  return std::nullopt;
}

void set_record_pr(app::Connection& db, const std::string& root, const std::string& commit, const PrInfo& pr) {
  try {
    SQLite::Statement q(db,
                        "UPDATE ship_records SET pr_url = ?3, pr_number = ?4, pr_draft = ?5 WHERE root = ?1 AND "
                        "commit_sha = ?2");
    q.bind(1, root);
    q.bind(2, commit);
    q.bind(3, pr.url);
    // SQLite integers are signed 64-bit, hence the cast from the unsigned number.
    q.bind(4, static_cast<std::int64_t>(pr.number));
    q.bind(5, pr.is_draft ? 1 : 0);
    q.exec();
  } catch (const std::exception&) {}
}

}  // namespace mv::ship
