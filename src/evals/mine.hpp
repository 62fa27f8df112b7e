#pragma once
// Mining eval tasks: a finished agent run becomes a draft task (its objective, the changed
// files as they were before, the last failing test or build command as the check), which the
// "Save as eval task" dialog edits, tests on its starting files and appends to my-tasks.json.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_table.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "evals/sandbox.hpp"
#include "evals/suite.hpp"
#include "runs/live_runs.hpp"

namespace mv::app {
class AppState;
}

namespace mv::evals {

// The draft's limits: its whole text, each listed file's size and how many files are listed.
inline constexpr std::size_t kDraftLimit = 2097152;
inline constexpr std::uintmax_t kListedFileLimit = 524288;
inline constexpr std::size_t kListedFiles = 2000;

// A task drafted from a run, as the page edits it.
struct TaskDraft {
  std::string id;
  std::string title;
  std::string objective;
  std::string check;
  std::map<std::string, std::string> files;
  // from_json throws json::DecodeError.
  json::Ordered to_json() const;
  static TaskDraft from_json(const json::Ordered& v);
};

// What a draft's form is filled with, and why some of it was left out.
struct TaskPrefill {
  TaskDraft draft;
  std::vector<std::string> warnings;
  json::Ordered to_json() const;
};

// A project file offered to a draft; secret ones are offered without their contents.
struct ProjectFileEntry {
  std::string path;
  bool secret = false;
  json::Ordered to_json() const;
};

// Where a draft was saved and how many tasks that suite now holds.
struct TaskSaveResult {
  std::string path;
  std::size_t tasks = 0;
  json::Ordered to_json() const;
};

namespace mine {

// Whether a file must never go into a task (keys, .env files), and the text of bytes that read
// as UTF-8 text (nothing for binary).
bool is_sensitive_file(std::string_view path);
std::optional<std::string> text_content(std::string_view bytes);
// The draft's id from an objective's first line ("my-task" when nothing is left).
std::string draft_id(std::string_view first_line);

// A run's draft and folder; an unknown run fails with the run store's find_run sentence.
Result<TaskPrefill> prefill(app::AppState& st, const runs::LiveRuns& live, const std::string& run_id);
Result<std::string> run_folder(app::AppState& st, const runs::LiveRuns& live, const std::string& run_id);
std::vector<ProjectFileEntry> project_files(const std::filesystem::path& folder);
// One file of the run's folder: inside the canonical folder (no link leads out), a regular file
// of at most 2 MiB, text.
Result<std::string> read_file(const std::filesystem::path& folder, const std::string& path);
// The task's check on its own starting files, in a throwaway folder in the temporary folder.
Result<CheckOutcome> test_check_blocking(const Task& task);
// Appends the task to my-tasks.json; never replaces a task.
Result<TaskSaveResult> save_task(const std::filesystem::path& data_dir, const Task& task);

}  // namespace mine

// The draft checks (size, text) and the suite validation of one task.
Result<Task> task_from_draft(const TaskDraft& draft);

// Declares the drafting commands; called once at start, before any call.
void register_mine_commands(app::CommandTable& table);

}  // namespace mv::evals
