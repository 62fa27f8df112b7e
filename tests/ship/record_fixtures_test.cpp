// Ship records against texts and rows written by an earlier build: plans read and write back
// byte for byte, requests and plans fail with the same sentences, and the rows of
// `ship_records` read, write and show as before.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/database.hpp"
#include "ship/records.hpp"
#include "ship/ship_records.hpp"
#include "support/golden.hpp"
#include "support/table_dump.hpp"
#include "support/temp_home.hpp"

namespace mv::ship {
namespace {

Plan sample_plan() {
  Plan p;
  p.root = "/r";
  p.branch = "mv/x";
  p.new_branch = true;
  p.base = "main";
  p.files = {"a", "b\u00e9"};
  p.blobs = {"1111", "2222"};
  p.message = "msg\n\nbody";
  p.commit = true;
  p.push = true;
  p.force_with_lease = true;
  p.expected_sha = "abc";
  p.earlier = {"e1"};
  p.pr = "update";
  p.pr_number = 12;
  p.repo = "o/r";
  p.pr_set_base = "dev";
  p.pr_ready = false;
  p.draft = true;
  p.pr_title = "t";
  p.pr_body = "b";
  p.remote_url = "https://x/o/r.git";
  p.push_urls = {"https://x/o/r.git"};
  p.head = "h";
  p.remote_fp = "fp";
  p.summary = "s";
  p.hash = plan_hash(p);
  return p;
}

TEST(RecordFixtures, PlansWriteTheStoredTextsAndReadThemBack) {
  Plan bare;
  bare.pr = "none";
  testing::expect_golden("ship_plan.jsonl", {plan_to_json(bare), plan_to_json(sample_plan()), plan_hash(sample_plan())});
  const auto lines = testing::golden_lines("ship_plan.jsonl");
  ASSERT_EQ(lines.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    auto p = plan_deserialize(lines[i]);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(plan_to_json(*p), lines[i]);
  }
  EXPECT_EQ(plan_hash(*plan_deserialize(lines[1])), lines[2]);
}

// What a request read: its listed members, then `via`, which no text sets.
std::string req_view(const Req& r) {
  json::Ordered o = json::write_record(r);
  o["via"] = r.via;
  return json::write(o);
}

TEST(RecordFixtures, RequestsAndPlansReadAsBefore) {
  const std::string req =
      R"("project_path":"/p","files":["a"],"branch":"b","base":"","message":"m","pr_title":"","pr_body":"","action":"commit")";
  const std::vector<std::string> reqs = {
      "{" + req + "}", "{" + req + R"(,"run_id":"r","draft":true,"amend":null,"via":"phone"})",
      R"(["/p",null,["a"],"b","","m","t","b",true,"pr",false])", R"(["/p",null,["a"],"b","","m","t","b",true,"pr"])",
      "[]", "{}", "3", R"({"project_path":"/p"})", "{" + req + R"(,"files":"a"})", "{" + req + R"(,"draft":1})",
      "{" + req + R"(,"files":["b"]})", R"(["/p",null,["a"],"b","","m","t","b",true,"pr",false,1])"};
  std::vector<std::string> out;
  for (const auto& t : reqs) {
    auto r = req_deserialize(t);
    out.push_back(r ? "read: " + req_view(*r) : r.error());
  }
  const std::vector<std::string> plans = {"{}", "[]", "[1]", R"({"root":"/r","branch":3})", plan_to_json(Plan{}),
                                          R"(["r","b",false,"",[],[],"",false,false,false,false,null,[],"none",null,"",null,null,false,"","","",[],"","","",""])",
                                          R"(["r","b",false,"",[],[],"",false,false,false,false,null,[],"none",-1,"",null,null,false,"","","",[],"","","",""])"};
  for (const auto& t : plans) {
    auto p = plan_deserialize(t);
    out.push_back(p ? "read: " + plan_to_json(*p) : p.error());
  }
  testing::expect_golden("ship_request_errors.txt", out);
}

class ShipRowFixtures : public testing::TempHomeTest {
 protected:
  std::unique_ptr<app::Connection> open(const std::string& name) { return mv::testing::open_main_db(scratch() / name); }
  std::vector<std::string> dump(app::Connection& db) {
    // `at` is the time of writing: the dump holds a fixed one.
    db.exec("UPDATE ship_records SET at = '2026-01-02T03:04:05Z'");
    return testing::dump_table(db, "ship_records",
                               {"id", "run_key", "root", "branch", "commit_sha", "files", "message", "pushed_sha",
                                "pr_url", "pr_number", "pr_draft", "at", "via"});
  }
};

TEST_F(ShipRowFixtures, RowsWriteReadAndShowAsBefore) {
  {
    auto db = open("now");
    ShipRecord a;
    a.run_key = "r1";
    a.root = "/r";
    a.branch = "b";
    a.commit_sha = "c1";
    a.files = {"a", "b\u00e9"};
    a.message = "m";
    a.via = "";
    ShipRecord b = a;
    b.commit_sha = "c2";
    b.pushed_sha = "c2";
    b.pr_url = "https://x/pr/1";
    b.pr_number = 1;
    b.pr_draft = true;
    b.via = "phone";
    ShipRecord c = a;
    c.commit_sha = "c3";
    c.pushed_sha = "";
    c.pr_url = "";
    c.files = {};
    insert_ship_record(*db, a);
    insert_ship_record(*db, b);
    insert_ship_record(*db, c);
    testing::expect_golden("ship_records.sql", dump(*db));
  }
  auto loaded = open("loaded");
  testing::load_dump(*loaded, testing::golden_lines("ship_records.sql"));
  loaded->exec("INSERT INTO ship_records(run_key, root, branch, commit_sha, files, message, pr_number, pr_draft, at, via)"
               " VALUES ('r1', '/r', 'b', 'c4', 'not json', 'm', 'x', 0, 't', 'v')");
  loaded->exec("INSERT INTO ship_records(run_key, root, branch, commit_sha, files, message, pr_draft, at, via)"
               " VALUES ('r1', '/r', 'b', 'c5', '[1,\"k\"]', 'm', 'no', 't', 'v')");
  loaded->exec("INSERT INTO ship_records(run_key, root, branch, commit_sha, files, message, pr_draft, at, via)"
               " VALUES ('r1', '/r', 'b', 'c6', '{}', 'm', 0, 't', 'v')");
  loaded->exec("INSERT INTO ship_records(run_key, root, branch, commit_sha, files, message, pr_draft, at, via)"
               " VALUES ('r1', '/r', 'b', 'c7', '[1,\"k\",null]', 'm', 2, 't', 'v')");
  std::vector<std::string> shown;
  const auto records = list_ship_records(*loaded, "r1");
  for (const auto& r : records) shown.push_back(json::write(r.to_json()));
  SQLite::Statement q(*loaded, std::string("SELECT ") + kShipRecordColumns + " FROM ship_records ORDER BY id");
  while (q.executeStep()) {
    auto r = ship_record_from_row(q);
    shown.push_back(r ? "read" : r.error());
  }
  testing::expect_golden("ship_records_shown.jsonl", shown);

  auto again = open("again");
  for (auto it = records.rbegin(); it != records.rend(); ++it)
    if (it->commit_sha <= "c3") insert_ship_record(*again, *it);
  EXPECT_EQ(dump(*again), testing::golden_lines("ship_records.sql"));
}

}  // namespace
}  // namespace mv::ship
