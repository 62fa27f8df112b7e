#pragma once
// The commits shipping made, one row of `ship_records` each: read by the ship panel, the plan and
// the amend rule, written by ship execute. Every function expects the caller to hold the
// database lock.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/database.hpp"
#include "app/rows.hpp"
#include "base/json.hpp"
#include "base/json_record.hpp"
#include "base/result.hpp"
#include "ship/remote.hpp"

namespace mv::ship {

// One commit shipped, as stored and as the page lists it.
struct ShipRecord {
  std::int64_t id = 0;
  std::string run_key;
  std::string root;
  std::string branch;
  std::string commit_sha;
  std::vector<std::string> files;
  std::string message;
  std::optional<std::string> pushed_sha;
  std::optional<std::string> pr_url;
  std::optional<std::int64_t> pr_number;
  bool pr_draft = false;
  std::string at;
  std::string via = "desktop";
  std::optional<std::string> push_error;  // the last refused push's text, until a push goes through
  json::Ordered to_json() const;
};
BOOST_DESCRIBE_STRUCT(ShipRecord, (),
                      (id, run_key, root, branch, commit_sha, files, message, pushed_sha, pr_url, pr_number, pr_draft,
                       at, via, push_error))
// A row whose integers are stored as another kind is refused, not read as 0.
constexpr app::RowForm db_form(const ShipRecord*) { return {.strict_integers = true}; }

// The columns in record order, for SELECTs.
inline constexpr const char* kShipRecordColumns =
    "id, run_key, root, branch, commit_sha, files, message, pushed_sha, pr_url, pr_number, pr_draft, at, via, "
    "push_error";

// A row of kShipRecordColumns; fails with ErrorCode::io ("Database error: ...") for a column of
// the wrong type.
Result<ShipRecord> ship_record_from_row(SQLite::Statement& row);
// The key's records, newest first; a database failure gives none, an unreadable row is left out.
std::vector<ShipRecord> list_ship_records(app::Connection& db, const std::string& run_key);
// The newest record of a commit in a repository; any failure reads as none.
std::optional<ShipRecord> record_for_commit(app::Connection& db, const std::string& root, const std::string& commit);

// Inserts a record (`at` is taken now); a failure is written to standard error once per call.
void insert_ship_record(app::Connection& db, const ShipRecord& rec);
// A push that went through clears the refusal kept by set_record_push_refused.
void set_record_pushed(app::Connection& db, const std::string& root, const std::string& commit);
void set_record_push_refused(app::Connection& db, const std::string& root, const std::string& commit,
                             const std::string& why);
// The newest of the key's records in `root` whose commit is not pushed, when it is HEAD of
// `branch` there: the ship that a refused push left half done.
std::optional<ShipRecord> unpushed_head(const std::vector<ShipRecord>& records, const std::string& root,
                                        const std::optional<std::string>& branch, const std::string& head);
void set_record_pr(app::Connection& db, const std::string& root, const std::string& commit, const PrInfo& pr);

}  // namespace mv::ship
