#pragma once
// The two records that travel between the ship plan, the page (or the phone) and ship execute:
// the request and the checked plan, their JSON forms (an object, or an array of the values in
// declaration order), the run key of a request, and the plan's shown hash, which covers every
// field but the plan's summary and the hash itself.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/json_record.hpp"
#include "base/result.hpp"

namespace mv::ship {

// A ship request as the page (or the phone) sends it: what to commit and where to push.
struct Req {
  std::string project_path;
  std::optional<std::string> run_id;
  std::vector<std::string> files;
  std::string branch;
  std::string base;
  std::string message;
  std::string pr_title;
  std::string pr_body;
  bool draft = false;
  std::string action;  // "commit", "push" or "pr"
  bool amend = false;
  // Never read from JSON: who asked ("" from a desktop command).
  std::string via;
  // Throws json::DecodeError for a member of the wrong type or a required one absent.
  static Req from_json(const json::Ordered& v);
};
// `via` is left out: it never comes from JSON, and the array form holds the eleven listed here.
BOOST_DESCRIBE_STRUCT(Req, (),
                      (project_path, run_id, files, branch, base, message, pr_title, pr_body, draft, action, amend))
constexpr json::Form json_form(const Req*) { return {.what = "struct Req", .defaulted = "draft amend"}; }

// A ship plan as shown to the user; execute_ship_plan runs it only when the repository still
// produces the same plan (its `hash`).
struct Plan {
  std::string root;
  std::string branch;
  bool new_branch = false;
  std::string base;
  std::vector<std::string> files;
  std::vector<std::string> blobs;
  std::string message;
  bool commit = false;
  bool amend = false;
  bool push = false;
  bool force_with_lease = false;
  std::optional<std::string> expected_sha;
  std::vector<std::string> earlier;
  std::string pr;  // "none", "create" or "update"
  std::optional<std::uint64_t> pr_number;
  std::string repo;
  std::optional<std::string> pr_set_base;
  std::optional<bool> pr_ready;
  bool draft = false;
  std::string pr_title;
  std::string pr_body;
  std::string remote_url;
  std::vector<std::string> push_urls;
  std::string head;
  std::string remote_fp;
  std::string summary;
  std::string hash;
  // from_json throws json::DecodeError; to_json writes the listed members.
  static Plan from_json(const json::Ordered& v);
  json::Ordered to_json() const;
  bool operator==(const Plan&) const = default;
};
BOOST_DESCRIBE_STRUCT(Plan, (),
                      (root, branch, new_branch, base, files, blobs, message, commit, amend, push, force_with_lease,
                       expected_sha, earlier, pr, pr_number, repo, pr_set_base, pr_ready, draft, pr_title, pr_body,
                       remote_url, push_urls, head, remote_fp, summary, hash))
constexpr json::Form json_form(const Plan*) { return {.what = "struct Plan"}; }

// Reading a request: an object (keys in any order, unknown ones ignored) or an array of the
// eleven values in order. Failures are the reader's texts ("missing field `branch`", "invalid
// length 10, expected 11 values").
Result<Req> req_from_value(const json::Ordered& v);
// The same from JSON text; a key given twice is refused ("duplicate field `files`").
Result<Req> req_deserialize(std::string_view text);
Result<Plan> plan_from_value(const json::Ordered& v);
Result<Plan> plan_deserialize(std::string_view text);

// The run id when present and not empty, else "path:" and the (resolved) project path.
std::string ship_run_key(const Req& req);

// The plan as compact JSON, keys in declaration order.
std::string plan_to_json(const Plan& plan);
// SHA-256 (64 lowercase hex digits) of plan_to_json of the plan with summary and hash emptied.
std::string plan_hash(const Plan& plan);

}  // namespace mv::ship
