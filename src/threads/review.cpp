#include "threads/review.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <unordered_set>

#include "base/files.hpp"
#include "base/ids.hpp"
#include "base/json_append.hpp"
#include "base/os_error.hpp"
#include "base/unicode.hpp"
#include "llm/errors.hpp"
#include "runs/sessions.hpp"
#include "ship/proc.hpp"
#include "ship/pull_requests.hpp"
#include "ship/repo.hpp"
#include "ship/repo_lock.hpp"
#include "ship/ship_records.hpp"
#include "ship/source.hpp"
#include "ship/thread_record.hpp"

namespace mv::threads {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoCommits = "This repository has no commits yet. Make a first commit, then try again.";
constexpr const char* kMoved = "This change moved on since you opened the review. Reopen REVIEW CHANGES and try again.";
constexpr const char* kCutDiff =
    "The changes are too large to review here: git's diff passed 8 MiB. Review them with git itself.";
constexpr const char* kCutUntracked =
    "There are too many untracked files to review here: git's list of them passed 8 MiB.";

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string strip_cr(std::string_view s) {
  while (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return std::string(s);
}

std::string slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// The path of a "--- " or "+++ " line's rest, when it starts with `want` ("a/" or "b/").
std::optional<std::string> diff_line_path(std::string_view rest, std::string_view want) {
  std::string text = strip_cr(rest);
  std::string raw;
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    std::string_view in(text.data() + 1, text.size() - 2);
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (in[i] != '\\' || i + 1 >= in.size()) {
        raw += in[i];
        continue;
      }
      const char c = in[++i];
      if (c == 'n') raw += '\n';
      else if (c == 'r') raw += '\r';
      else if (c == 't') raw += '\t';
      else if (c >= '0' && c <= '7') {
        int v = 0, n = 0;
        while (n < 3 && i < in.size() && in[i] >= '0' && in[i] <= '7') v = v * 8 + (in[i++] - '0'), ++n;
        --i;
        raw += static_cast<char>(v & 0xff);
      } else raw += c;
    }
    raw = unicode::lossy(raw);
  } else {
    if (!text.empty() && text.back() == '\t') text.pop_back();
    raw = unicode::lossy(text);
  }
  if (!starts_with(raw, want)) return std::nullopt;
  return raw.substr(want.size());
}

std::uint64_t new_start_of(std::string_view header) {
  const auto plus = header.find('+');
  if (plus == std::string_view::npos) return 1;
  std::string_view rest = header.substr(plus + 1);
  rest = rest.substr(0, rest.find('+'));
  rest = rest.substr(0, rest.find_first_of(", "));
  if (rest.empty()) return 1;
  std::uint64_t v = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return 1;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// One hunk as its lines come: its patch text (header and lines, each ending in "\n") and its
// display lines, closed into its file when the next hunk, file or the end comes.
struct HunkBuilder {
  std::string header;
  std::string text;
  std::vector<ReviewLine> lines;
  bool empty = true;

  explicit HunkBuilder(std::string_view h) : header(h), text(h) { text += '\n'; }

  void add(std::string_view line) {
    text.append(line);
    text += '\n';
    empty = false;
    if (starts_with(line, "\\")) return;
    ReviewLine l;
    l.kind = (!line.empty() && (line[0] == '+' || line[0] == '-')) ? std::string(1, line[0]) : " ";
    l.text = strip_cr(unicode::lossy(line.empty() ? line : line.substr(1)));
    lines.push_back(std::move(l));
  }

  void close_into(ReviewFile& f) && {
    if (empty) text += '\n';  // a hunk without lines keeps the blank line its patch always had
    ReviewHunk h;
    h.id = f.hunks.size();
    h.hash = hunk_hash(text);
    h.header = unicode::lossy(header);
    h.new_start = new_start_of(h.header);
    h.lines = std::move(lines);
    f.hunks.push_back(std::move(h));
    f.hunk_patches.push_back(std::move(text));
  }
};

// git's diff read as it arrives: whole lines are parsed at once, the last partial line is kept
// until its end comes, so the parse runs while git still writes.
class DiffReader {
 public:
  void feed(std::string_view bytes) {
    if (!partial_.empty()) {
      const auto nl = bytes.find('\n');
      if (nl == std::string_view::npos) {
        partial_.append(bytes);
        return;
      }
      partial_.append(bytes.substr(0, nl));
      line(partial_);
      partial_.clear();
      bytes.remove_prefix(nl + 1);
    }
    for (auto nl = bytes.find('\n'); nl != std::string_view::npos; nl = bytes.find('\n')) {
      line(bytes.substr(0, nl));
      bytes.remove_prefix(nl + 1);
    }
    partial_.append(bytes);
  }

  std::vector<ReviewFile> finish() && {
    if (!partial_.empty()) line(partial_);
    close();
    for (auto& f : files_) {
      if (!f.path.empty()) continue;
      std::string_view first = f.header_lines.front();
      if (!starts_with(first, "diff --git a/")) continue;
      first.remove_prefix(13);
      const auto b = first.find(" b/");
      if (b != std::string_view::npos) f.path = unicode::lossy(first.substr(0, b));
    }
    std::erase_if(files_, [](const ReviewFile& f) { return f.path.empty(); });
    return std::move(files_);
  }

 private:
  void close() {
    if (hunk_ && !files_.empty()) std::move(*hunk_).close_into(files_.back());
    hunk_.reset();
  }

  void line(std::string_view line) {
    if (starts_with(line, "diff --git ")) {
      close();
      ReviewFile f;
      f.header_lines.emplace_back(line);
      files_.push_back(std::move(f));
      return;
    }
    if (files_.empty()) return;
    if (starts_with(line, "@@ ")) {
      close();
      hunk_.emplace(line);
      return;
    }
    if (hunk_) {
      hunk_->add(line);
      return;
    }
    ReviewFile& f = files_.back();
    if (!f.hunks.empty()) return;  // a stray line after the file's hunks were closed
    if (starts_with(line, "new file mode")) f.kind = "added";
    else if (starts_with(line, "deleted file mode")) f.kind = "deleted";
    else if (starts_with(line, "Binary files") || starts_with(line, "GIT binary patch")) f.binary = true;
    else if (starts_with(line, "+++ ")) {
      if (auto p = diff_line_path(line.substr(4), "b/")) f.path = *p;
    } else if (starts_with(line, "--- ")) {
      if (f.path.empty())
        if (auto p = diff_line_path(line.substr(4), "a/")) f.path = *p;
    }
    f.header_lines.emplace_back(line);
  }

  std::vector<ReviewFile> files_;
  std::optional<HunkBuilder> hunk_;  // the open hunk
  std::string partial_;
};

// Whether a file of the diff is a submodule (mode 160000 on either side).
bool is_submodule(const ReviewFile& f) {
  for (std::string_view line : f.header_lines) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if ((starts_with(line, "index ") || starts_with(line, "old mode ") || starts_with(line, "new mode ") ||
         starts_with(line, "new file mode ") || starts_with(line, "deleted file mode ")) &&
        line.size() >= 6 && line.substr(line.size() - 6) == "160000")
      return true;
  }
  return false;
}

// The one hunk of an untracked file shown as text, or nothing when it is not text.
std::optional<ReviewFile> untracked_file(const fs::path& full, std::string path) {
  ReviewFile f;
  f.path = std::move(path);
  f.kind = "untracked";
  f.binary = true;
  struct stat sb {};
  if (::lstat(full.c_str(), &sb) != 0 || S_ISDIR(sb.st_mode) || S_ISLNK(sb.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(sb.st_size) > kUntrackedTextMax) return f;
  auto bytes = files::read_file(full, kUntrackedTextMax);
  if (!bytes || bytes->size() > kUntrackedTextMax || bytes->find('\0') != std::string::npos ||
      !unicode::is_valid(*bytes))
    return f;
  f.binary = false;
  std::vector<std::string> lines;
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  HunkBuilder hunk("@@ -0,0 +1," + std::to_string(lines.size()) + " @@");
  std::string plus;
  for (const auto& l : lines) {
    plus.assign(1, '+');
    plus += l;
    hunk.add(plus);
  }
  std::move(hunk).close_into(f);
  return f;
}

// The run's folder and its configuration's project folder.
struct RunPlace {
  std::string folder;
  std::vector<runs::StoredEvent> events;
  std::vector<std::string> changed;
  std::optional<ship::ThreadRecord> thread;
  std::vector<ship::ShipRecord> shipped;  // the commits shipped from this run
};

Result<RunPlace> run_place(app::AppState& st, const runs::LiveRuns& runs, const std::string& run_id) {
  auto found = runs::run_store::find_run(st, runs, run_id);
  if (!found) return std::move(found).take_error();
  RunPlace p;
  p.events = std::move(found->session.events);
  p.changed = std::move(found->session.changed_files);
  st.db.with([&](app::Connection& db) {
    p.thread = ship::find_thread(db, run_id);
    p.shipped = ship::list_ship_records(db, run_id);
  });
  auto folder =
      st.db.with([&](app::Connection& db) { return ship::run_copy_folder(db, run_id, found->config.project_path); });
  if (!folder) return std::move(folder).take_error();
  p.folder = *folder;
  return p;
}

}  // namespace

std::string hunk_hash(std::string_view hunk_text) { return sha256_hex(hunk_text).substr(0, 16); }

json::Ordered ReviewList::to_json() const& { return json::Ordered::parse(ReviewList(*this).write()); }

// Straight as text: a list of 1,000 files is some 10,000 objects, which as a tree cost more to
// build and free than git's diff takes.
std::string ReviewList::write() && {
  std::size_t size = 64;
  for (const auto& f : files) {
    size += f.path.size() + 64;
    for (const auto& h : f.hunks) {
      size += h.header.size() + 96;
      for (const auto& l : h.lines) size += l.text.size() + 24;
    }
  }
  std::string out;
  out.reserve(size + size / 16);
  auto number = [&out](std::uint64_t v) {
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  };
  out += R"({"files":[)";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const ReviewFile& f = files[i];
    if (i) out += ',';
    out += R"({"path":)";
    json::append_string(out, f.path);
    out += R"(,"kind":)";
    json::append_string(out, f.kind);
    out += f.binary ? R"(,"binary":true)" : R"(,"binary":false)";
    out += f.from_run ? R"(,"from_run":true)" : R"(,"from_run":false)";
    out += f.shipped ? R"(,"shipped":true,"hunks":[)" : R"(,"shipped":false,"hunks":[)";
    for (std::size_t j = 0; j < f.hunks.size(); ++j) {
      const ReviewHunk& h = f.hunks[j];
      if (j) out += ',';
      out += R"({"id":)";
      number(h.id);
      out += R"(,"hash":)";
      json::append_string(out, h.hash);
      out += R"(,"header":)";
      json::append_string(out, h.header);
      out += R"(,"new_start":)";
      number(h.new_start);
      out += R"(,"lines":[)";
      for (std::size_t k = 0; k < h.lines.size(); ++k) {
        if (k) out += ',';
        out += R"({"kind":)";
        json::append_string(out, h.lines[k].kind);
        out += R"(,"text":)";
        json::append_string(out, h.lines[k].text);
        out += '}';
      }
      out += "]}";
    }
    out += "]}";
  }
  files.clear();
  out += in_place ? R"(],"in_place":true,"note":)" : R"(],"in_place":false,"note":)";
  if (note) json::append_string(out, *note);
  else out += "null";
  out += '}';
  return out;
}

json::Ordered HunkUndoResult::to_json() const {
  json::Ordered out = json::Ordered::object();
  out["path"] = path;
  out["hunk"] = hunk;
  out["deleted_file"] = deleted_file;
  return out;
}

namespace {

constexpr const char* kHeadUnresolved = "HEAD";

// With `resolve_head` false an in-place run's base is left as "HEAD" for its listing's diff to
// resolve; the caller then tells a repository without commits by that diff's failure.
Result<ReviewWorkspace> workspace_of(Result<RunPlace>& place, bool resolve_head = true) {
  // An in-place run is compared with HEAD, which is asked for beside the top folder: git answers
  // it from the run's folder as well, and neither waits for the other.
  std::future<Result<std::string>> head;
  if (!place->thread && resolve_head)
    head = std::async(std::launch::async, [&] {
      return ship::git_run("git", place->folder, {"rev-parse", "--verify", "HEAD"});
    });
  auto root = ship::git_require_repo("git", place->folder);
  if (!root) return std::move(root).take_error();
  ReviewWorkspace ws;
  ws.repo_root = root->string();
  std::error_code ec;
  const fs::path folder(place->folder);
  if (files::is_within(*root, folder) && folder != *root) {
    ws.prefix = slashes(folder.lexically_relative(*root).generic_string());
    if (ws.prefix == ".") ws.prefix.clear();
    if (!ws.prefix.empty()) ws.prefix += '/';
  }
  for (const auto& e : place->events)
    if (const auto* fc = e.event.as<runs::event::FileChanged>(); fc && fc->kind == "created")
      ws.created.push_back(ws.prefix + fc->path);
  std::unordered_set<std::string> seen;
  auto add = [&](std::string p) {
    const fs::path pp(p);
    if (pp.is_absolute() && files::is_within(folder, pp)) p = pp.lexically_relative(folder).generic_string();
    p = ws.prefix + slashes(std::move(p));
    if (seen.insert(p).second) ws.recorded.push_back(std::move(p));
  };
  for (const auto& c : place->changed) add(c);
  for (const auto& e : place->events)
    if (const auto* fc = e.event.as<runs::event::FileChanged>()) add(fc->path);
  for (const auto& rec : place->shipped)
    if (rec.root == ws.repo_root) ws.shipped.insert(ws.shipped.end(), rec.files.begin(), rec.files.end());
  if (!place->thread) {
    ws.in_place = true;
    ws.touched = ws.recorded;
    if (resolve_head) {
      auto base = head.get();
      if (!base) return fail(ErrorCode::refused, kNoCommits);
      ws.base = std::move(*base);
    } else {
      ws.base = kHeadUnresolved;
    }
  } else {
    ws.base = place->thread->base_sha;
  }
  return ws;
}

// git's two answers a listing is made of: the diff and the untracked files.
struct GitListing {
  std::vector<std::string> diff_args;
  Result<ship::ProcOutput> diff;  // its output is not kept: it was parsed into `files` as it came
  std::vector<ReviewFile> files;
  Result<ship::ProcOutput> untracked;
};

// The untracked listing runs beside the diff: neither waits for the other.
GitListing run_listing(const std::string& git, const fs::path& root, const std::string& base,
                       const std::optional<std::string>& pathspec) {
  std::vector<std::string> args = {
      "-c", "core.quotePath=false", "diff", "-U3", "--no-color", "--no-ext-diff", "--no-textconv", "--no-renames", base,
      "--"};
  if (pathspec) args.push_back(*pathspec);
  const std::vector<std::string> ls_args = {"ls-files", "--others", "--exclude-standard", "-z"};
  auto listing =
      std::async(std::launch::async, [&] { return ship::git_captured(git, root, ls_args, ship::kGitLimit, true); });
  DiffReader reader;
  ship::CaptureOptions streamed;
  streamed.on_out = [&reader](std::string_view bytes) { reader.feed(bytes); };
  auto diff = ship::git_captured(git, root, args, ship::kGitLimit, true, streamed);
  auto files = std::move(reader).finish();
  return GitListing{std::move(args), std::move(diff), std::move(files), listing.get()};
}

Result<std::vector<ReviewFile>> files_of(const std::string& git, const ReviewWorkspace& ws,
                                         const std::optional<std::string>& only, GitListing git_listing);

// Marks each file by the run's record: a file it never recorded changing is not its own, and a
// file it shipped whose work tree matches HEAD again has all its changes in that commit. git's
// status is asked for only when a listed file was shipped.
void mark_origins(const std::string& git, const ReviewWorkspace& ws, std::vector<ReviewFile>& files) {
  const std::unordered_set<std::string> recorded(ws.recorded.begin(), ws.recorded.end());
  const std::unordered_set<std::string> shipped(ws.shipped.begin(), ws.shipped.end());
  std::optional<std::unordered_set<std::string>> dirty;
  bool asked = false;
  for (auto& f : files) {
    f.from_run = recorded.contains(f.path);
    if (!f.from_run || !shipped.contains(f.path)) continue;
    if (!asked) {
      asked = true;
      // Unread, no file counts as shipped: each is the run's own, as before it shipped.
      if (auto status = ship::git_status_entries(git, ws.repo_root)) {
        dirty.emplace();
        for (auto& e : *status) dirty->insert(std::move(e.path));
      }
    }
    f.shipped = dirty && !dirty->contains(f.path);
  }
}

}  // namespace

Result<ReviewWorkspace> review_workspace(app::AppState& st, const runs::LiveRuns& runs, const std::string& run_id) {
  auto place = run_place(st, runs, run_id);
  if (!place) return std::move(place).take_error();
  return workspace_of(place);
}

Result<std::vector<ReviewFile>> collect_hunks(const std::string& git, const ReviewWorkspace& ws,
                                              const std::optional<std::string>& only) {
  std::optional<std::string> pathspec = only;
  if (!pathspec && !ws.prefix.empty()) pathspec = ws.prefix;
  return files_of(git, ws, only, run_listing(git, ws.repo_root, ws.base, pathspec));
}

namespace {

Result<std::vector<ReviewFile>> files_of(const std::string& git, const ReviewWorkspace& ws,
                                         const std::optional<std::string>& only, GitListing git_listing) {
  const fs::path root(ws.repo_root);
  auto& diff = git_listing.diff;
  auto& listed = git_listing.untracked;
  if (!diff) return std::move(diff).take_error();
  if (!diff->success) return fail(ErrorCode::io, ship::failure_text("git", git_listing.diff_args, *diff));
  if (diff->out_cut) return fail(ErrorCode::io, kCutDiff);

  std::unordered_set<std::string> touched;
  if (ws.touched) touched.insert(ws.touched->begin(), ws.touched->end());
  auto keep_name = [&](const std::string& p) {
    if (!starts_with(p, ws.prefix)) return false;
    if (ws.touched && !touched.contains(p)) return false;
    return true;
  };

  std::vector<ReviewFile> candidates;
  for (auto& f : git_listing.files)
    if (keep_name(f.path) && !is_submodule(f)) candidates.push_back(std::move(f));

  if (!listed) return std::move(listed).take_error();
  if (listed->success && listed->out_cut) return fail(ErrorCode::io, kCutUntracked);
  if (listed->success) {
    std::string_view rest = listed->out;
    while (!rest.empty()) {
      const auto nul = rest.find('\0');
      std::string name = unicode::lossy(rest.substr(0, nul));
      rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
      if (name.empty() || !keep_name(name) || (only && name != *only)) continue;
      if (auto f = untracked_file(root / name, name)) candidates.push_back(std::move(*f));
    }
  }

  std::vector<std::string> names;
  names.reserve(candidates.size());
  for (const auto& f : candidates) names.push_back(f.path);
  // Submodules are known from the diff's mode lines, and git never lists untracked files inside one.
  const auto checked = ship::check_ship_path_list(git, root, names, false);
  std::vector<ReviewFile> files;
  for (std::size_t i = 0; i < candidates.size(); ++i)
    if (checked[i]) files.push_back(std::move(candidates[i]));
  std::stable_sort(files.begin(), files.end(),
                   [](const ReviewFile& a, const ReviewFile& b) { return a.path < b.path; });
  return files;
}

}  // namespace

Result<ReviewList> list_review_hunks(app::AppState& st, const runs::LiveRuns& runs, const std::string& run_id) {
  auto place = run_place(st, runs, run_id);
  if (!place) return std::move(place).take_error();
  // Most runs work in their repository's top folder: there git's listing starts beside the
  // workspace's own git questions, against HEAD or the copy's base as the workspace will name it,
  // and is kept only when the top folder proves to be that folder (else it is asked for again).
  const bool may_have_changes = place->thread || !place->changed.empty() ||
                                std::any_of(place->events.begin(), place->events.end(), [](const runs::StoredEvent& e) {
                                  return e.event.as<runs::event::FileChanged>() != nullptr;
                                });
  std::error_code ec;
  std::future<GitListing> early;
  if (may_have_changes && fs::symlink_status(fs::path(place->folder) / ".git", ec).type() != fs::file_type::not_found &&
      !ec) {
    const std::string base = place->thread ? place->thread->base_sha : kHeadUnresolved;
    early = std::async(std::launch::async,
                       [folder = place->folder, base] { return run_listing("git", folder, base, std::nullopt); });
  }
  const fs::path folder(place->folder);
  auto ws = workspace_of(place, !early.valid());
  if (!ws) return std::move(ws).take_error();
  ReviewList list;
  list.in_place = ws->in_place;
  if (ws->touched && ws->touched->empty()) {
    list.note = "This run didn't record any file changes, so there's nothing to review here.";
    return list;
  }
  GitListing listing =
      early.valid() && folder == fs::path(ws->repo_root) && ws->prefix.empty()
          ? early.get()
          : run_listing("git", ws->repo_root, ws->base, ws->prefix.empty() ? std::nullopt : std::optional(ws->prefix));
  if (ws->in_place && ws->base == kHeadUnresolved && !(listing.diff && listing.diff->success) &&
      !ship::git_succeeds("git", ws->repo_root, {"rev-parse", "--verify", "HEAD"}))
    return fail(ErrorCode::refused, kNoCommits);
  auto files = files_of("git", *ws, std::nullopt, std::move(listing));
  if (!files) return std::move(files).take_error();
  mark_origins("git", *ws, *files);
  for (auto& f : *files) f.path.erase(0, ws->prefix.size());
  list.files = std::move(*files);
  return list;
}

namespace {

// A file whose hunk is undone is held whole for the undo; one past this is refused.
constexpr std::size_t kHunkFileLimit = std::size_t{64} << 20;

// git apply replaces a file by removing it and writing it anew, which loses it when the disk
// fills. So the patch is applied backwards to a copy in a scratch repository, and the result
// replaces the file through files::write_over, which leaves it whole when the write fails.
Status reverse_through_copy(const fs::path& root, const std::string& path, const fs::path& patch) {
  const fs::path file = root / path;
  struct stat link {};
  if (::lstat(file.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    // A link holds no bytes of its own to lose: git puts it back as it does.
    auto applied = ship::git_run("git", root, {"apply", "-R", "--whitespace=nowarn", patch.string()});
    if (!applied) return std::move(applied).take_error();
    return {};
  }
  auto scratch = files::TempDir::create("morrowvane-hunk-");
  if (!scratch) return fail(ErrorCode::io, "Could not undo the hunk: " + scratch.error());
  const fs::path copy = scratch->path() / path;
  fs::path made = scratch->path();
  for (const auto& part : fs::path(path).parent_path()) {
    made /= part;
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(ErrorCode::io, "Could not undo the hunk: " + made.string() + ": " + os_error_text(errno));
  }
  struct stat st {};
  const bool had = ::stat(file.c_str(), &st) == 0;
  if (had) {
    auto bytes = files::read_whole(file, kHunkFileLimit);
    if (!bytes) return fail(ErrorCode::io, "Could not read " + path + ": " + bytes.error());
    if (Status w = files::write_new(copy, *bytes, st.st_mode & 0777); !w)
      return fail(ErrorCode::io, "Could not undo the hunk: " + w.error());
  }
  if (auto init = ship::git_run("git", scratch->path(), {"init", "-q"}); !init) return std::move(init).take_error();
  auto applied = ship::git_run("git", scratch->path(), {"apply", "-R", "--whitespace=nowarn", patch.string()});
  if (!applied) return std::move(applied).take_error();
  struct stat after {};
  if (::stat(copy.c_str(), &after) != 0) {
    if (had && ::unlink(file.c_str()) != 0 && errno != ENOENT)
      return fail(ErrorCode::io, "Could not delete " + path + ": " + os_error_text(errno));
    return {};
  }
  auto result = files::read_whole(copy, kHunkFileLimit);
  if (!result) return fail(ErrorCode::io, "Could not undo the hunk: " + result.error());
  if (Status w = files::write_over(file, *result); !w)
    return fail(ErrorCode::io, "Could not write " + path + ": " + w.error());
  // The mode the file's header gives back (a mode change undone, a removed file's mode) goes too.
  if (!had || (after.st_mode & 0777) != (st.st_mode & 0777)) (void)::chmod(file.c_str(), after.st_mode & 0777);
  return {};
}

// The question an undo must have answered before it touches the disk, or none: whose change it
// is first, then whether a new file may go.
std::optional<std::string> undo_question(const ReviewWorkspace& ws, const ReviewFile& f, const std::string& path,
                                         bool deletes, UndoConfirmed confirmed) {
  if (!confirmed.not_from_run && (!f.from_run || f.shipped)) return f.from_run ? kShippedAsk : kNotFromRunAsk;
  if (!deletes || confirmed.delete_file) return std::nullopt;
  const bool created =
      f.from_run && (!ws.in_place || std::find(ws.created.begin(), ws.created.end(), path) != ws.created.end());
  return "Undoing this hunk deletes " + path + (created ? ", which this run created" : "") + ". Confirm to delete it.";
}

}  // namespace

Result<HunkUndoResult> undo_hunk(app::AppState& st, runs::LiveRuns& runs, const std::string& run_id,
                                 const std::string& file, std::uint64_t hunk_id, const std::string& hash,
                                 UndoConfirmed confirmed) {
  const runs::LiveRunPtr live = runs.find(run_id);
  if (live) {
    const std::string state = live->with_state([](runs::RunState& s) { return s.summary.state; });
    if (state == runs::kRunning || state == runs::kWaitingApproval)
      return fail(ErrorCode::refused, "That agent run is still working. Wait for it to finish, then review.");
  }
  auto ws = review_workspace(st, runs, run_id);
  if (!ws) return std::move(ws).take_error();
  if (runs::folder_has_active_run(runs, ws->repo_root))
    return fail(ErrorCode::refused, "An agent is still working in this folder. Wait for it to finish, then review.");
  const fs::path root(ws->repo_root);
  const std::string given = ws->prefix + file;
  auto norm = ship::check_ship_paths("git", root, given);
  if (!norm) return std::move(norm).take_error();
  const std::string path = *norm;
  const std::string outside = "Refusing " + given + ": it is outside this run's folder.";
  if (!ws->prefix.empty() && !starts_with(path, ws->prefix)) return fail(ErrorCode::outside, outside);
  if (ws->touched && std::find(ws->touched->begin(), ws->touched->end(), path) == ws->touched->end())
    return fail(ErrorCode::outside, outside);

  // From the stale check to the change on disk nothing else changes this repository's index.
  const auto repo_lock = ship::repository_lock(root);
  std::lock_guard lk(*repo_lock);
  auto files = collect_hunks("git", *ws, path);
  if (!files) return std::move(files).take_error();
  const auto it = std::find_if(files->begin(), files->end(), [&](const ReviewFile& f) { return f.path == path; });
  if (it == files->end() || hunk_id >= it->hunks.size() || it->hunks[hunk_id].hash != hash)
    return fail(ErrorCode::refused, kMoved);
  mark_origins("git", *ws, *files);  // the one file asked for
  const ReviewFile& f = *it;
  const bool deletes =
      (f.kind == "added" || f.kind == "untracked") && f.hunks.size() == 1 && starts_with(f.hunks[0].header, "@@ -0,0 ");
  if (auto ask = undo_question(*ws, f, path, deletes, confirmed)) return fail(ErrorCode::refused, *ask);
  HunkUndoResult result{file, hunk_id, false};
  if (deletes) {
    if (f.kind == "added") {
      auto rm = ship::git_run("git", root, {"rm", "-f", "-q", "--", path});
      if (!rm) return std::move(rm).take_error();
    } else if (::unlink((root / path).c_str()) != 0) {
      return fail(ErrorCode::io, "Could not delete " + path + ": " + std::strerror(errno));
    }
    result.deleted_file = true;
  } else {
    std::string patch;
    for (const auto& h : f.header_lines) patch += h + "\n";
    patch += f.hunk_patches[hunk_id];
    auto tf = ship::write_temp_message(patch, "morrowvane-hunk-" + std::to_string(hunk_id) + "-");
    if (!tf) {
      std::string why = tf.error();
      why.erase(0, std::string_view("Could not write a temporary file: ").size());
      return fail(ErrorCode::io, "Could not write the patch: " + why);
    }
    const std::vector<std::string> check = {"apply", "-R", "--check", "--whitespace=nowarn", tf->path().string()};
    auto dry = ship::git_captured("git", root, check, ship::kGitLimit, true);
    if (!dry) return std::move(dry).take_error();
    if (!dry->success)
      return fail(ErrorCode::refused,
                  "This hunk cannot be undone cleanly (the file changed since): " + llm::redact_secrets(dry->err));
    if (Status undone = reverse_through_copy(root, path, tf->path()); !undone) return std::move(undone).take_error();
  }

  const std::string note = std::string("Review: ") + (result.deleted_file ? "deleted the new file with" : "undid") +
                           " hunk " + std::to_string(hunk_id + 1) + " of " + file;
  if (live) {
    runs::push_event(*live, runs::event::Note{note});
  } else {
    st.db.with([&](app::Connection& db) {
      if (auto stored = runs::run_store::load_run(db, run_id))
        (void)runs::run_store::append_event(db, run_id, stored->second, runs::event::Note{note});
    });
  }
  return result;
}

}  // namespace mv::threads
