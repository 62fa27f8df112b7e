/*
 * Builds a draft eval task from a recorded agent run, lists and reads files of that run's folder
 * that could be added, then tries out or saves the edited draft. Commands about a run take its id
 * and look the run up again on each call. The test and save commands take a whole draft and pass
 * it through task_from_draft first, so neither works on one that failed validation. No draft is
 * kept between calls: the caller holds it and sends it back. The state that saves share is the
 * my-tasks file, updated under one process-wide lock.
 */
#include "evals/mine.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "app/app_state.hpp"
#include "base/files.hpp"
#include "base/ids.hpp"
#include "base/os_error.hpp"
#include "base/sandbox.hpp"
#include "base/unicode.hpp"
#include "runs/sessions.hpp"
#include "ship/source.hpp"

namespace mv::evals {

namespace fs = std::filesystem;

json::Ordered TaskDraft::to_json() const {
  json::Ordered f = json::Ordered::object();
  // Starting from object() makes a draft without files encode as {} and not null; from_json
  // requires the field.
  for (const auto& [k, v] : files) f[k] = v;
  return json::Ordered{{"id", id}, {"title", title}, {"objective", objective}, {"check", check}, {"files", f}};
}

TaskDraft TaskDraft::from_json(const json::Ordered& v) {
  const json::Fields f(v);
  TaskDraft d;
  d.id = f.req<std::string>("id");
  d.title = f.req<std::string>("title");
  d.objective = f.req<std::string>("objective");
  d.check = f.req<std::string>("check");
  d.files = f.req<std::map<std::string, std::string>>("files");
  return d;
}

json::Ordered TaskPrefill::to_json() const { return json::Ordered{{"draft", draft.to_json()}, {"warnings", warnings}}; }
json::Ordered ProjectFileEntry::to_json() const { return json::Ordered{{"path", path}, {"secret", secret}}; }
json::Ordered TaskSaveResult::to_json() const { return json::Ordered{{"path", path}, {"tasks", tasks}}; }

namespace mine {

namespace {

constexpr const char* kSkippedFolders[] = {".git",   "dist",        "build",       ".venv",       ".next",
                                           "target", "__pycache__", ".svelte-kit", "node_modules"};
constexpr const char* kMarker = "\xE2\x80\x94 CONTINUING \xE2\x80\x94";

// Changes only the bytes A to Z, whatever the locale, so multi-byte UTF-8 characters pass through
// intact.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// One decimal, in units of 1048576 bytes: 3145728 gives "3.0".
std::string mb(std::size_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1048576.0);
  return buf;
}

// A function-local static is built on first use, and C++ makes that safe when two threads arrive
// together.
std::mutex& save_lock() {
  static std::mutex m;
  return m;
}

}  // namespace

// Judges the last path component alone, ignoring ASCII case: "config/.ENV.local" is tested as
// ".env.local" and matches. The contents are not looked at.
bool is_sensitive_file(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string name = lower_ascii(slash == std::string_view::npos ? path : path.substr(slash + 1));
  // The shortest patterns below have four characters, so a shorter name cannot match.
  if (name.size() < 4) return false;
  if (name.starts_with(".env")) return true;
  for (const char* end : {".pem", ".key", ".p12", ".pfx"})
    if (name.ends_with(end)) return true;
  for (const char* start : {"id_rsa", "id_ed25519", "id_ecdsa", "id_dsa", "credentials", "secrets"})
    if (name.starts_with(start)) return true;
  return false;
}

std::optional<std::string> text_content(std::string_view bytes) {
  // NUL is valid UTF-8, so it needs its own test. Empty input counts as text and returns an empty
  // string, not nullopt.
  if (bytes.find('\0') != std::string_view::npos || !unicode::is_valid(bytes)) return std::nullopt;
  return std::string(bytes);
}

// Lowercases, turns each byte outside a-z and 0-9 into a dash, then joins the remaining pieces
// with single dashes. "Café 2" becomes "caf---2" (two bytes for the é, one for the space) and ends
// as "caf-2".
std::string draft_id(std::string_view first_line) {
  std::string mapped = lower_ascii(first_line);
  for (char& c : mapped)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) c = '-';
  std::string joined;
  std::size_t pos = 0;
  while (pos < mapped.size()) {
    auto end = mapped.find('-', pos);
    if (end == std::string::npos) end = mapped.size();
    // Neighbouring dashes give an empty piece (end == pos), which is dropped; this is what
    // collapses runs of dashes.
    if (end > pos) joined += (joined.empty() ? "" : "-") + mapped.substr(pos, end - pos);
    pos = end + 1;
  }
  // Only ASCII is left here, so a cut at 40 bytes cannot split a character. It can land just after
  // a dash, which the trimming below removes.
  joined = joined.substr(0, 40);
  while (!joined.empty() && joined.back() == '-') joined.pop_back();
  while (!joined.empty() && joined.front() == '-') joined.erase(0, 1);
  return joined.empty() ? "my-task" : joined;
}

// Only a failed run lookup is an error. A file that is too large, sensitive, binary or over the
// total becomes a warning, and the rest of the draft is still returned.
Result<TaskPrefill> prefill(app::AppState& st, const runs::LiveRuns& live, const std::string& run_id) {
  auto run = runs::run_store::find_run(st, live, run_id);
  if (!run) return std::move(run).take_error();
  TaskPrefill out;
  std::string objective = run->session.summary.objective;
  // Keeps what stands before the first marker; an objective without one is used whole.
  if (auto m = objective.find(kMarker); m != std::string::npos) objective = objective.substr(0, m);
  out.draft.objective = std::string(unicode::trim(objective));
  const runs::meter::MeterEvidence* best = nullptr;
  // Picks the failed test or build with the highest seq; on equal seq the later entry wins because
  // of >=. With no such failure the check stays empty for the user to fill in. The pointer refers
  // into run, which outlives its use.
  for (const auto& e : run->session.meter.evidence)
    if ((e.kind == "test" || e.kind == "build") && !e.ok && (!best || e.seq >= best->seq)) best = &e;
  if (best) out.draft.check = best->label;
  std::size_t total = 0;
  for (const auto& c : run->checkpoints) {
    if (c.too_large) {
      out.warnings.push_back(c.rel + ": the original was too large to keep, so it is not included.");
      continue;
    }
    // Without recorded original content there is nothing to start from, so the file is skipped
    // with no warning.
    if (!c.original) continue;
    // Decided by name before the content is examined, so a sensitive file's text never enters the
    // draft.
    if (is_sensitive_file(c.rel)) {
      out.warnings.push_back(c.rel + ": may contain secrets, so it is not included. Add it by hand if it is safe.");
      continue;
    }
    auto text = text_content(*c.original);
    if (!text) {
      out.warnings.push_back(c.rel + ": not a text file, so it is not included.");
      continue;
    }
    // One file that does not fit does not end the loop: with 1.5 MB taken, a 0.6 MB file is left
    // out but a later 0.4 MB file still goes in. A total of exactly kDraftLimit is allowed, as in
    // task_from_draft.
    if (total + text->size() > kDraftLimit) {
      out.warnings.push_back(c.rel + ": left out to stay under 2 MB in total.");
      continue;
    }
    total += text->size();
    out.draft.files[c.rel] = std::move(*text);
  }
  std::string first = out.draft.objective.substr(0, out.draft.objective.find('\n'));
  // An objective with CRLF line ends leaves a carriage return after the cut at the newline.
  if (!first.empty() && first.back() == '\r') first.pop_back();
  out.draft.id = draft_id(first);
  out.draft.title = unicode::truncate(first, 80);
  return out;
}

Result<std::string> run_folder(app::AppState& st, const runs::LiveRuns& live, const std::string& run_id) {
  auto run = runs::run_store::find_run(st, live, run_id);
  if (!run) return std::move(run).take_error();
  return st.db.with(
      [&](app::Connection& db) { return ship::run_copy_folder(db, run_id, run->session.summary.project_path); });
}

// A best-effort walk: an error opening or advancing ends it, and what was found so far is
// returned. The kListedFiles cap applies during the walk, before sorting, so in a larger folder
// the directory order decides which files are listed.
std::vector<ProjectFileEntry> project_files(const fs::path& folder) {
  std::vector<std::string> paths;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator() && paths.size() < kListedFiles; it.increment(ec)) {
    std::error_code e2;
    // Reads the entry itself and not a link's target, so symbolic links are neither files nor
    // folders here and are left out.
    const auto st = it->symlink_status(e2);
    if (e2) continue;
    if (st.type() == fs::file_type::directory) {
      // Matches the folder name at any depth. Recursion must be disabled before the loop's
      // increment, which would otherwise enter the folder.
      const std::string name = it->path().filename().string();
      for (const char* skip : kSkippedFolders)
        if (name == skip) it.disable_recursion_pending();
      continue;
    }
    if (st.type() != fs::file_type::regular) continue;
    const auto size = fs::file_size(it->path(), e2);
    if (e2 || size > kListedFileLimit) continue;
    // The generic form uses forward slashes, which is_sensitive_file splits on.
    paths.push_back(it->path().lexically_relative(folder).generic_string());
  }
  std::sort(paths.begin(), paths.end());
  std::vector<ProjectFileEntry> out;
  for (auto& p : paths) out.push_back({p, is_sensitive_file(p)});
  return out;
}

Result<std::string> read_file(const fs::path& folder, const std::string& path) {
  std::error_code ec;
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return fail(ErrorCode::io, "Could not read " + path + ": " + os_error_text(ec));
  const std::string_view arg = unicode::trim(path);
  // An empty path resolves to the folder itself, which the regular-file test below then refuses.
  auto resolved = files::resolve_within(root, arg.empty() ? fs::path(".") : fs::path(arg));
  if (!resolved) return fail(ErrorCode::invalid, "Path " + path + " is outside the project folder.");
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0)
    return fail(ErrorCode::io, "Could not read " + path + ": " + os_error_text(errno));
  if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kDraftLimit)
    return fail(ErrorCode::invalid, path + " is not a file under 2 MB.");
  auto bytes = files::read_regular_prefix(*resolved, kDraftLimit);
  if (!bytes) return fail(ErrorCode::io, "Could not read " + path + ": " + bytes.error());
  // The file may have grown since stat, so the limit is enforced again on what was actually read.
  if (bytes->longer) return fail(ErrorCode::invalid, path + " is not a file under 2 MB.");
  auto text = text_content(bytes->bytes);
  if (!text) return fail(ErrorCode::invalid, path + " is not a text file.");
  return std::move(*text);
}

Result<CheckOutcome> test_check_blocking(const Task& task) {
  // A draft's check is outside input as much as an imported suite's: never run unconfined.
  if (!sandbox::confined()) return fail(ErrorCode::unavailable, mv::sandbox::refusal(sandbox::kConfinedWork));
  // A shared /tmp: a fresh 0700 folder of an unguessable name, removed with what is in it.
  auto folder = files::TempDir::create(sandbox::kCheckTestPrefix);
  if (!folder) return fail(ErrorCode::io, "Could not write the files: " + folder.error());
  if (auto st = write_task_files(folder->path(), task); !st)
    return fail(ErrorCode::io, "Could not write the files: " + st.error());
  // The outcome is complete before folder's destructor removes the files, so the check has them
  // for its whole run. The limit equals the runner's kCheckLimit.
  return sandbox::run_check(folder->path().string(), task.check, std::chrono::seconds(60));
}

Result<TaskSaveResult> save_task(const fs::path& data_dir, const Task& task) {
  const fs::path path = my_tasks_path(data_dir);
  // Held from reading to writing. Otherwise two saves could read the same suite and the second
  // write would drop the first one's task.
  std::lock_guard lock(save_lock());
  Suite suite{"my-tasks", 1, {}};
  std::error_code ec;
  // symlink_status also reports a dangling link as existing, so that case goes to read_suite_file
  // and is not taken for a first save.
  if (fs::exists(fs::symlink_status(path, ec))) {
    auto s = read_suite_file(path.string());
    if (!s) {
      if (s.code() == ErrorCode::io) return std::move(s).take_error();  // the file itself could not be read
      return fail(ErrorCode::invalid, path.string() + " could not be read, so nothing was saved: " + s.error());
    }
    suite = std::move(*s);
  }
  for (const auto& t : suite.tasks)
    if (t.id == task.id)
      return fail(ErrorCode::invalid,
                  "my-tasks already has a task with the id " + quote_value(task.id) + ". Choose another id.");
  suite.tasks.push_back(task);
  const std::string text = json::write_pretty(suite.to_json());
  // Parses the exact text about to be written, so a suite that parse_suite rejects never reaches
  // the disk.
  if (auto check = parse_suite(text); !check) return std::move(check).take_error();
  if (auto made = files::make_dirs(path.parent_path()); !made)
    return fail(ErrorCode::io, "Could not create " + path.parent_path().string() + ": " + made.error());
  if (auto st = files::write_atomic(path, text, 0600); !st)
    return fail(ErrorCode::io,
                "Could not write " + path.string() + ": " + files::write_failure_cause(st.error(), path));
  return TaskSaveResult{path.string(), suite.tasks.size()};
}

}  // namespace mine

Result<Task> task_from_draft(const TaskDraft& draft) {
  std::size_t total = 0;
  for (const auto& [_, c] : draft.files) total += c.size();
  if (total > kDraftLimit)
    return fail(ErrorCode::invalid, "The files add up to " + mine::mb(total) + " MB; the limit is 2 MB.");
  for (const auto& [name, c] : draft.files)
    if (c.find('\0') != std::string::npos) return fail(ErrorCode::invalid, name + " is not a text file.");
  Task t;
  // Trimmed here because save_task compares ids exactly when it looks for duplicates.
  t.id = std::string(unicode::trim(draft.id));
  t.title = std::string(unicode::trim(draft.title));
  if (t.title.empty()) t.title = t.id;
  t.objective = std::string(unicode::trim(draft.objective));
  t.check = std::string(unicode::trim(draft.check));
  t.files = draft.files;
  // parse_suite works on a whole suite, so the task is wrapped in a suite of one and serialized.
  // The parsed copy only proves validity; t itself is returned. Fields a draft lacks, such as
  // timeout_secs, keep Task's defaults.
  Suite one{"my-tasks", 1, {t}};
  auto checked = parse_suite(json::write(one.to_json()));
  if (!checked) return std::move(checked).take_error();
  return t;
}

namespace {

using namespace mv::app;

// The live-run registry, or an empty one when the agent module is not there.
std::shared_ptr<runs::LiveRuns> live_runs(AppHandle& app) {
  auto live = app.states().get<runs::LiveRuns>();
  return live ? live : std::make_shared<runs::LiveRuns>();
}

Result<TaskPrefill> eval_task_prefill(AppState& st, AppHandle& app, const std::string& id) {
  // The temporary shared_ptr lives until the full expression ends, so the registry stays alive
  // during the call.
  return mine::prefill(st, *live_runs(app), id);
}

Result<std::vector<ProjectFileEntry>> eval_task_project_files(AppState& st, AppHandle& app, const std::string& id) {
  auto folder = mine::run_folder(st, *live_runs(app), id);
  if (!folder) return std::move(folder).take_error();
  return mine::project_files(*folder);
}

Result<std::string> eval_task_read_file(AppState& st, AppHandle& app, const std::string& id, const std::string& path) {
  auto folder = mine::run_folder(st, *live_runs(app), id);
  if (!folder) return std::move(folder).take_error();
  return mine::read_file(*folder, path);
}

Later<CheckOutcome> eval_task_test_check(AppHandlePtr app, TaskDraft draft) {
  auto task = task_from_draft(draft);
  if (!task) {
    // A rejected draft is reported through an already resolved Later, so the caller handles both
    // outcomes the same way.
    auto [later, promise] = make_later<CheckOutcome>();
    promise.resolve(std::move(task).take_error());
    return later;
  }
  // The task is moved into the closure because this function's locals may be gone when the
  // blocking work runs.
  return app->runtime().on_blocking([task = std::move(*task)]() { return mine::test_check_blocking(task); });
}

Result<TaskSaveResult> eval_task_save(AppState& st, TaskDraft draft) {
  auto task = task_from_draft(draft);
  if (!task) return std::move(task).take_error();
  return mine::save_task(st.data_dir, *task);
}

}  // namespace

// The sources listed after each handler follow the order of its parameters. Testing a check is the
// one async command, since it can take up to a minute.
void register_mine_commands(CommandTable& table) {
  table.sync("eval_task_prefill", eval_task_prefill, state<AppState>(), app_handle(), arg<std::string>("id"));
  table.sync("eval_task_project_files", eval_task_project_files, state<AppState>(), app_handle(),
             arg<std::string>("id"));
  table.sync("eval_task_read_file", eval_task_read_file, state<AppState>(), app_handle(), arg<std::string>("id"),
             arg<std::string>("path"));
  table.async("eval_task_test_check", eval_task_test_check, app_handle(), arg<TaskDraft>("draft"));
  table.sync("eval_task_save", eval_task_save, state<AppState>(), arg<TaskDraft>("draft"));
}

}  // namespace mv::evals
