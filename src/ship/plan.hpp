#pragma once
// The ship plan: a request turned into a complete, checked description of what carrying it out
// will do, with a summary for the user and a hash over everything that can change the outcome.
// Building one only reads (apart from the amend rule's fetch of origin's copy of the branch).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/database.hpp"
#include "base/result.hpp"
#include "ship/records.hpp"
#include "ship/remote.hpp"
#include "ship/ship_records.hpp"

namespace mv::ship {

// The refusal of a repository without a first commit (ErrorCode::refused).
inline constexpr const char* kNoCommitsText =
    "This repository has no commits yet. Make a first commit, then try again.";

// The staged paths of the repository, in git's order. A listing cut at the output cap is refused.
Result<std::vector<std::string>> staged_paths(const std::string& git, const std::filesystem::path& root);

// One fingerprint per file: "<path>:deleted", "<path>:link:<target>" or "<path>:<blob id>"; the
// blob ids come from one git call for all files.
Result<std::vector<std::string>> hash_object_blobs(const std::string& git, const std::filesystem::path& root,
                                                   const std::vector<std::string>& files);

// The commits a push carries besides the one shipped ("<short id> <subject>", oldest first).
std::vector<std::string> earlier_commits(const std::string& git, const std::filesystem::path& root,
                                         const std::string& branch, bool new_branch, const std::string& base,
                                         bool head_shipped);

// HEAD's ship record when the last commit may be amended, else the refusal.
Result<ShipRecord> amend_check(const std::string& git, const std::filesystem::path& root, app::Database& db,
                               const std::string& branch);

// The sentence the user reads before shipping.
std::string describe_plan_steps(const Plan& plan);

// The checked plan of a request whose project_path is the folder to ship from.
Result<Plan> build_ship_plan(const GitPrograms& progs, app::Database& db, const Req& req);
// The same in the repository whose top folder `root` is (git_require_repo's answer for the
// request's folder). A plan that commits also hands back, through `staged`, the staged paths its
// check listed (all of them ticked files).
Result<Plan> build_ship_plan_at(const GitPrograms& progs, app::Database& db, const Req& req,
                                const std::filesystem::path& root, std::vector<std::string>* staged = nullptr);

}  // namespace mv::ship
