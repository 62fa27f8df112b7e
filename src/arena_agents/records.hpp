#pragma once
// The agent arena's record: one objective given to two or three agents, each in its own git
// worktree of the project. The whole lasting state of an arena is this record, saved as one JSON
// text after every change and sent to the page in the same form.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/json_record.hpp"
#include "runs/records.hpp"

namespace mv::arena_agents {

// One file's lines added and removed in a contender's changes.
struct FileStat {
  std::string path;
  std::uint32_t added = 0;
  std::uint32_t removed = 0;
  static FileStat from_json(const json::Ordered& v);
  json::Ordered to_json() const;
};
BOOST_DESCRIBE_STRUCT(FileStat, (), (path, added, removed))
constexpr json::Form json_form(const FileStat*) { return {.what = "a file stat"}; }

// A contender's changes in all, and per file.
struct DiffStats {
  std::uint32_t files = 0;
  std::uint32_t added = 0;
  std::uint32_t removed = 0;
  std::vector<FileStat> per_file;
  static DiffStats from_json(const json::Ordered& v);
  json::Ordered to_json() const;
};
BOOST_DESCRIBE_STRUCT(DiffStats, (), (files, added, removed, per_file))
constexpr json::Form json_form(const DiffStats*) { return {.what = "diff stats"}; }

// The verify command's outcome: exit code (none when stopped) and the end of its output.
struct Verify {
  bool ok = false;
  std::optional<std::int32_t> exit;
  std::string output_tail;
  static Verify from_json(const json::Ordered& v);
  json::Ordered to_json() const;
};
BOOST_DESCRIBE_STRUCT(Verify, (), (ok, exit, output_tail))
constexpr json::Form json_form(const Verify*) { return {.what = "a verify result"}; }

// One contender of an arena: its agent, its worktree and what it did; stored within its arena.
struct Contender {
  std::uint64_t n = 0;
  runs::Harness harness = runs::Harness::wren;
  std::string model;
  std::optional<std::string> run_id;
  std::string worktree;
  std::string admin_dir;
  std::string common_dir;
  bool local = false;
  std::string status = "waiting";  // waiting, running, done, failed, timeout, stopped, error
  std::uint64_t duration_ms = 0;
  std::uint32_t steps = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<double> cost;
  bool cost_partial = false;
  std::string stage = "planned";
  std::optional<Verify> verify;
  DiffStats diff_stats;
  bool patch_truncated = false;
  std::vector<std::string> nested_repos;
  std::vector<std::string> filtered_paths;
  std::optional<std::string> error;
  static Contender from_json(const json::Ordered& v);
  json::Ordered to_json() const;
};
BOOST_DESCRIBE_STRUCT(Contender, (),
                      (n, harness, model, run_id, worktree, admin_dir, common_dir, local, status, duration_ms, steps,
                       input_tokens, output_tokens, cost, cost_partial, stage, verify, diff_stats, patch_truncated,
                       nested_repos, filtered_paths, error))
// Arenas saved before these members existed lack them.
constexpr json::Form json_form(const Contender*) {
  return {.what = "a contender", .defaulted = "admin_dir common_dir local nested_repos filtered_paths"};
}

// One arena: a task several agents attempt side by side, as stored and as the page shows it.
struct Arena {
  std::string id;
  std::string project_root;
  std::string objective;
  std::optional<std::string> verify;
  std::string base_commit;
  std::string head_at_start;
  bool dirty_at_start = false;
  std::string created_at;
  std::string state = "running";  // running, done, stopped, accepted, discarded
  std::optional<std::uint64_t> accepted;
  std::optional<std::string> cleanup_error;
  std::vector<Contender> contenders;

  // Strict: required members present, every member of its type; unknown members skipped.
  // Throws json::DecodeError.
  static Arena from_json(const json::Ordered& v);
  json::Ordered to_json() const;
};
BOOST_DESCRIBE_STRUCT(Arena, (),
                      (id, project_root, objective, verify, base_commit, head_at_start, dirty_at_start, created_at,
                       state, accepted, cleanup_error, contenders))
constexpr json::Form json_form(const Arena*) { return {.what = "an arena"}; }

// One whole JSON text (a repeated member anywhere makes it unreadable); nothing when unreadable.
std::optional<Arena> read_arena(std::string_view text);
// The compact JSON text of the record.
std::string write_arena(const Arena& arena);

}  // namespace mv::arena_agents
