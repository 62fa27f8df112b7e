/*
 * Turns suite text into checked tasks and lists the suites that can be chosen. The built-in suite,
 * the user's own tasks and a suite named by path all pass through parse_suite, so the same rules
 * hold for each. Decoding comes first and settles the kinds of the values; the rules on names,
 * ids, limits and paths follow, and the first fault ends the parse with a message meant for the
 * user. Files get an ownership check, a size limit and a UTF-8 check before they are parsed.
 */
#include "evals/suite.hpp"

#include <cerrno>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <system_error>

#include "base/files.hpp"
#include "base/os_error.hpp"
#include "base/unicode.hpp"

namespace mv::evals {

namespace {

namespace fs = std::filesystem;

// The keys a record may have; any other key is ignored.
void read_into(Task& t, const json::Ordered& v) {
  const json::Fields f(v);
  t.id = f.req<std::string>("id");
  t.title = f.req<std::string>("title");
  t.objective = f.req<std::string>("objective");
  t.files = f.req<std::map<std::string, std::string>>("files");
  t.check = f.req<std::string>("check");
  // Null is refused for the optional keys too: only an absent key takes the default.
  if (f.has("max_steps")) t.max_steps = json::decode<std::uint32_t>(*f.find("max_steps"));
  if (f.has("timeout_secs")) t.timeout_secs = json::decode<std::uint64_t>(*f.find("timeout_secs"));
  // The JSON key is "protected", a reserved word in C++, hence the member's different name;
  // to_json writes the same key back.
  if (f.has("protected")) t.protected_files = json::decode<std::vector<std::string>>(*f.find("protected"));
}

Suite read_suite(const json::Ordered& v) {
  const json::Fields f(v);
  Suite s;
  s.name = f.req<std::string>("name");
  s.version = f.req<std::uint32_t>("version");
  // Taken as raw JSON so that each task is decoded by itself and a fault can name its place: a bad
  // third task is reported as "tasks[2]: ...".
  const json::Ordered tasks = f.req<json::Ordered>("tasks");
  if (!tasks.is_array()) json::throw_invalid_type(tasks, "a sequence");
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    Task t;
    try {
      read_into(t, tasks[i]);
    } catch (const json::DecodeError& e) { throw json::DecodeError("tasks[" + std::to_string(i) + "]: " + e.what()); }
    s.tasks.push_back(std::move(t));
  }
  return s;
}

// ASCII ranges written out, so neither the locale nor a byte of a multi-byte character can widen
// the set. The empty id passes no character through here and is refused separately in parse_suite.
bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Not empty, not absolute, no drive or device prefix, no "..", no "." first; empty parts and
// later "." parts are dropped.
bool safe_relative(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.front() == '\\') return false;
  if (path.size() >= 2 && path[1] == ':') return false;  // a drive prefix
  bool first = true;
  std::size_t start = 0;
  // Both kinds of slash separate parts, whatever the platform, so "a\..\b" is refused like
  // "a/../b". The bound includes size() to take the empty part after a final slash: "a/" gives "a"
  // and then "", after which start is 3 and the loop ends.
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "..") return false;
    // Only a leading "." is refused: "./a" fails, while "a/./b" passes.
    if (part == "." && first) return false;
    if (part.find(':') != std::string_view::npos) return false;  // a device or stream prefix
    if (!part.empty()) first = false;
    start = end + 1;
  }
  return !first;
}

std::string blank_trim(std::string_view s) { return std::string(unicode::trim(s)); }

}  // namespace

std::string quote_value(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = unicode::next(text, pos);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        // The second range is the C1 controls, 0x80 to 0x9f, which are as invisible in a message
        // as those below 0x20.
        if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          unicode::append(out, c);
        }
    }
  }
  return out + "\"";
}

// Writes the optional keys even when they hold their defaults, so the text read back does not
// depend on what the defaults are.
json::Ordered Task::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["id"] = id;
  o["title"] = title;
  o["objective"] = objective;
  json::Ordered f = json::Ordered::object();
  for (const auto& [k, v] : files) f[k] = v;
  o["files"] = std::move(f);
  o["check"] = check;
  o["max_steps"] = max_steps;
  o["timeout_secs"] = timeout_secs;
  o["protected"] = protected_files;
  return o;
}

json::Ordered Suite::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["name"] = name;
  o["version"] = version;
  json::Ordered t = json::Ordered::array();
  for (const auto& task : tasks) t.push_back(task.to_json());
  o["tasks"] = std::move(t);
  return o;
}

json::Ordered SuiteSummary::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["name"] = name;
  o["version"] = version;
  o["source"] = source;
  json::Ordered t = json::Ordered::array();
  for (const auto& r : tasks) t.push_back(json::Ordered{{"id", r.id}, {"title", r.title}});
  o["tasks"] = std::move(t);
  o["error"] = json::or_null(error);
  return o;
}

Result<Suite> parse_suite(std::string_view text) {
  const std::string bad = "This is not a valid eval suite: ";
  auto doc = json::parse(text, json::ParseOptions{.refuse_duplicates = true});
  if (!doc) return fail(ErrorCode::invalid, bad + doc.error());
  Suite s;
  try {
    s = read_suite(*doc);
  } catch (const json::DecodeError& e) { return fail(ErrorCode::invalid, bad + e.what()); }
  if (unicode::trim(s.name).empty()) return fail(ErrorCode::invalid, "The suite needs a name.");
  if (s.tasks.empty()) return fail(ErrorCode::invalid, "The suite has no tasks.");
  std::set<std::string> seen;
  for (const Task& t : s.tasks) {
    // Starts from "not empty" because the loop below would accept an id without characters. The id
    // is checked before everything else in the task, as the later messages print it without
    // quoting.
    bool ok = !t.id.empty();
    for (char c : t.id) ok = ok && id_char(c);
    if (!ok) return fail(ErrorCode::invalid, "Task id " + quote_value(t.id) + " must be letters, digits, - or _.");
    // insert answers false in `second` when the id is already there; ids differing only in case
    // count as different.
    if (!seen.insert(t.id).second) return fail(ErrorCode::invalid, "Two tasks share the id " + quote_value(t.id) + ".");
    if (unicode::trim(t.objective).empty()) return fail(ErrorCode::invalid, "Task " + t.id + " has no objective.");
    if (unicode::trim(t.check).empty()) return fail(ErrorCode::invalid, "Task " + t.id + " has an empty check.");
    if (t.max_steps == 0 || t.timeout_secs == 0)
      return fail(ErrorCode::invalid, "Task " + t.id + " needs max_steps and timeout_secs above zero.");
    auto path_fault = [&](const std::string& p) {
      return fail(ErrorCode::invalid, "Task " + t.id + ": the path " + quote_value(p) +
                                          " must be relative and stay inside the task folder.");
    };
    for (const auto& [name, _] : t.files)
      if (!safe_relative(name)) return path_fault(name);
    // Paths are checked before membership, so an unsafe protected path gets the message about
    // paths and not the one about missing files.
    for (const auto& p : t.protected_files)
      if (!safe_relative(p)) return path_fault(p);
    // Names are compared as spelled, not as paths: with "a/b" in files, a protected "a//b" passes
    // the path rule but is refused here.
    for (const auto& p : t.protected_files)
      if (!t.files.contains(p))
        return fail(ErrorCode::invalid, "Task " + t.id + ": protected file " + quote_value(p) + " is not in files.");
  }
  return s;
}

// A suite carries its tasks' files inline, so it may be large; past this it is refused unread.
constexpr std::size_t kSuiteFileLimit = std::size_t{32} << 20;

Result<Suite> read_suite_file(const std::string& path) {
  const fs::path p(blank_trim(path));
  // A suite's checks and objectives are run: one another user can change is not read.
  if (auto trusted = files::check_trusted(p, "The suite"); !trusted) return std::move(trusted).take_error();
  // The limit is 32 MiB, 33554432 bytes.
  auto text = files::read_whole(p, kSuiteFileLimit);
  // An empty reason stands for success from here on. Faults in reading get the path in front,
  // while faults in the content come back from parse_suite with its own wording.
  std::string reason = text ? std::string() : text.error();
  if (text && !unicode::is_valid(*text)) reason = "stream did not contain valid UTF-8";
  if (reason.empty()) return parse_suite(*text);
  return fail(ErrorCode::io, "Could not read " + path + ": " + reason);
}

// Parses the built-in text anew on each call. A fault there lies in the program and not in the
// user's input, so it throws instead of returning an error.
Suite core_suite() {
  auto s = parse_suite(core_suite_text());
  if (!s) throw std::logic_error("the built-in suite is broken: " + s.error());
  return std::move(*s);
}

fs::path my_tasks_path(const fs::path& data_dir) { return data_dir / "evals" / "my-tasks.json"; }

SuiteSummary suite_summary(const Suite& suite, const std::string& source) {
  SuiteSummary s{suite.name, suite.version, source, {}, std::nullopt};
  for (const auto& t : suite.tasks) s.tasks.push_back({t.id, t.title});
  return s;
}

// The two files are treated differently on failure. The user's own tasks file is looked for on
// every call, so a fault in it becomes an entry with version 0 and an error, and the other suites
// stay usable. A path the caller asked for fails the whole call.
Result<std::vector<SuiteSummary>> list_suites(const fs::path& data_dir, const std::optional<std::string>& path) {
  std::vector<SuiteSummary> out;
  out.push_back(suite_summary(core_suite(), "core"));
  const fs::path mine = my_tasks_path(data_dir);
  std::error_code ec;
  (void)fs::status(mine, ec);
  // A tasks file that does not exist, or whose status cannot be read, adds no entry at all.
  if (!ec && fs::exists(mine, ec)) {
    auto s = read_suite_file(mine.string());
    if (s) {
      out.push_back(suite_summary(*s, mine.string()));
    } else {
      out.push_back(SuiteSummary{"my-tasks", 0, mine.string(), {}, "my-tasks.json could not be read: " + s.error()});
    }
  }
  // A blank path counts as none given. Otherwise the trimmed path is both what is read and the
  // source shown in the summary.
  if (path && !unicode::trim(*path).empty()) {
    const std::string trimmed = blank_trim(*path);
    auto s = read_suite_file(trimmed);
    if (!s) return std::move(s).take_error();
    out.push_back(suite_summary(*s, trimmed));
  }
  return out;
}

}  // namespace mv::evals
