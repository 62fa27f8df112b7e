/*
 * Runs a project's dev server as a child process and keeps its recent output for polling. A start
 * checks the reviewed plan, spawns the script and hands the job to three detached threads: one for
 * each output stream and one that waits for the end. These feed lines through DevJob::scan, which
 * status reads back by line number. The registry maps canonical folders to jobs under dev_jobs_m,
 * while the dev_start lock keeps two starts from overlapping.
 */
#include "preview/dev.hpp"

#include <re2/re2.h>

#include <charconv>
#include <chrono>
#include <thread>

#include "app/helpers.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "preview/dev_plan.hpp"
#include "preview/registry.hpp"

namespace mv::preview {

namespace fs = std::filesystem;

json::Ordered DevStatus::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["running"] = running;
  o["command"] = command;
  o["url"] = url ? json::Ordered(*url) : json::Ordered(nullptr);
  o["lines"] = lines;
  o["next"] = next;
  o["exit_code"] = exit_code ? json::Ordered(*exit_code) : json::Ordered(nullptr);
  o["exited"] = !running;
  return o;
}

namespace {

// Both are never destroyed: a dev server's output and exit threads may still scan a line while
// the process ends and its statics go.
const re2::RE2& escapes() {
  // The first alternative matches control sequences such as colours, the second title sequences
  // that end in a bell character.
  static const re2::RE2* re = new re2::RE2("\\x1b\\[[0-9;?]*[ -/]*[@-~]|\\x1b\\][^\\x07]*\\x07");
  return *re;
}

const re2::RE2& address_pattern() {
  static const re2::RE2* re = new re2::RE2(
      "(?i)(https?)://(localhost|127\\.0\\.0\\.1|0\\.0\\.0\\.0|\\[::1\\]|\\[::\\]):(\\d{2,5})(/[^\\s'\\x22<>)\\]]*)?");
  return *re;
}

}  // namespace

std::optional<std::string> dev_address_in(std::string_view line) {
  re2::StringPiece scheme, host, port, path;
  if (!re2::RE2::PartialMatch(line, address_pattern(), &scheme, &host, &port, &path)) return std::nullopt;
  unsigned value = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Port 1420 is refused like one that is out of range, and the line then counts as naming no
  // address.
  if (ec != std::errc() || value > 65535 || value == 1420) return std::nullopt;
  // Full stops, commas and semicolons at the end belong to the sentence around the address:
  // "/app/." is cut to "/app/". A group that did not match has null data, which marks a missing
  // path.
  std::string tail(path.data() ? std::string(path.data(), path.size()) : std::string());
  while (!tail.empty() && (tail.back() == '.' || tail.back() == ',' || tail.back() == ';')) tail.pop_back();
  if (path.data() == nullptr) tail = "/";
  const std::string s = text::ascii_lower(std::string_view(scheme.data(), scheme.size()));
  const std::string h =
      text::iequals(std::string_view(host.data(), host.size()), "localhost") ? "localhost" : "127.0.0.1";
  return s + "://" + h + ":" + std::to_string(value) + tail;
}

void DevJob::scan(std::string_view raw) {
  std::string line(raw);
  re2::RE2::GlobalReplace(&line, escapes(), "");
  line = std::string(unicode::trim_end(line));
  line = unicode::truncate(line, 400);
  if (line.empty()) return;
  {
    std::lock_guard lk(url_m_);
    // The first address wins; later lines do not replace it. This lock is released before lines_m_
    // is taken, and status takes them in the order lines_m_, url_m_, so the two cannot deadlock.
    if (!url_)
      if (auto a = dev_address_in(line)) url_ = std::move(*a);
  }
  std::lock_guard lk(lines_m_);
  lines_.push_back(std::move(line));
  if (lines_.size() > kDevKeptLines) {
    // Counting the dropped lines keeps the numbering steady after the oldest line goes.
    lines_.pop_front();
    ++dropped_;
  }
}

std::optional<std::string> DevJob::url() const {
  std::lock_guard lk(url_m_);
  return url_;
}

DevStatus DevJob::status(std::uint64_t since) const {
  DevStatus s;
  s.command = command;
  std::lock_guard lk(lines_m_);
  const auto ended = exit();
  s.running = !ended.has_value();
  if (ended) s.exit_code = ended->code;
  s.url = url();
  // Turns a line number into an index. After 1003 lines, dropped_ is 3 and next is 1003; since
  // 1001 skips 998 and returns the last two. A since older than the kept lines returns all of
  // them, and the largest value returns none.
  const std::uint64_t skip = since > dropped_ ? since - dropped_ : 0;
  for (std::uint64_t i = skip; i < lines_.size(); ++i) s.lines.push_back(lines_[static_cast<std::size_t>(i)]);
  s.next = dropped_ + lines_.size();
  return s;
}

namespace {

// Falls back to the path as given when the folder no longer resolves, so a stop can still find its
// job by the stored key.
fs::path key_for(const std::string& folder) {
  std::error_code ec;
  fs::path p = fs::canonical(folder, ec);
  return ec ? fs::path(folder) : p;
}

// Reads one stream to its end. Bytes that are not UTF-8 become U+FFFD; the stream is read on,
// so a server that prints them never blocks on a full pipe.
void pump(std::shared_ptr<DevJob> job, process::LineReader reader) {
  while (auto line = reader.next()) job->scan(unicode::lossy(line->text));
}

}  // namespace

Result<DevStatus> dev_start(PreviewRegistry& reg, const std::string& project_path, const std::string& shown_hash,
                            const AgentWorking& agent_working, const DevStartOptions& opts) {
  auto folder = app::canonical_project_path(project_path);
  if (!folder) return std::move(folder).take_error();
  std::error_code ec;
  const fs::path key = fs::canonical(*folder, ec);
  if (ec) return fail("Project folder " + *folder + " is not usable: " + ec.message());

  // The lock comes first: the plan compared below is the one whose script runs, so nothing
  // edited while this start waited can run unreviewed.
  std::lock_guard start_lock(reg.dev_start);
  auto plan = dev_plan_for(key);
  if (!plan) return std::move(plan).take_error();
  if (plan->hash != shown_hash) return fail(kDevChanged);
  if (agent_working && agent_working(key)) return fail(kDevAgentBusy);
  {
    std::lock_guard lk(reg.dev_jobs_m);
    if (auto it = reg.dev_jobs.find(key); it != reg.dev_jobs.end()) {
      // A second start returns the running server's status with its kept lines. For an ended one
      // the old job is cancelled before a new process starts.
      if (!it->second->ended()) return it->second->status(0);
      process::process_job_cancel(*it->second);
    }
  }

  const std::string command_text = plan->command;
  // The script is passed as an argument of its own, without a command line put together here.
  process::Command cmd = process::spawn_tool(opts.program);
  cmd.argv.push_back("run");
  cmd.argv.push_back(plan->script);
  cmd.cwd = key;
  cmd.env["BROWSER"] = "none";
  cmd.env["FORCE_COLOR"] = "0";
  cmd.env["CI"] = "";
  cmd.in = process::Stdin::null;
  cmd.out = process::Stdout::pipe;
  cmd.err = process::Stderr::pipe;

  auto job = std::make_shared<DevJob>(command_text);
  // A failed start returns before the map is changed, so an ended job stays there with its output.
  auto started = process::JobProcess::start(job, cmd);
  if (!started) return fail("Could not start " + command_text + ": " + started.error() + ". Is Node.js installed?");
  job->scan("$ " + command_text);
  auto proc = std::make_shared<process::JobProcess>(std::move(*started));
  // Both streams are drained at the same time, because a child blocks once either pipe is full.
  // The threads share ownership of the job and need nothing from this call after it returns.
  if (auto out = proc->take_stdout()) std::thread(pump, job, std::move(*out)).detach();
  if (auto err = proc->take_stderr()) std::thread(pump, job, std::move(*err)).detach();
  std::thread([job, proc] {
    // The group is killed before the reap (inside watch), never by a pid that may be reused.
    proc->watch([&](const process::ExitStatus& st) {
      // Gives the stream threads a moment to take the last output, so that the closing line
      // normally comes after it.
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      if (job->cancelled.load()) job->scan("[stopped]");
      else
        job->scan(st.code ? "[the process ended with code " + std::to_string(*st.code) + "]" : "[the process ended]");
    });
  }).detach();
  {
    std::lock_guard lk(reg.dev_jobs_m);
    reg.dev_jobs[key] = job;
  }
  return job->status(0);
}

std::optional<DevStatus> dev_status_for(PreviewRegistry& reg, const std::string& folder, std::uint64_t since) {
  std::error_code ec;
  const fs::path key = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  std::shared_ptr<DevJob> job;
  {
    std::lock_guard lk(reg.dev_jobs_m);
    auto it = reg.dev_jobs.find(key);
    if (it == reg.dev_jobs.end()) return std::nullopt;
    // The copied pointer keeps the job alive after the map lock is released, so status does not
    // hold up other folders.
    job = it->second;
  }
  return job->status(since);
}

void stop_dev_server(PreviewRegistry& reg, const std::string& folder) {
  const fs::path key = key_for(folder);
  std::lock_guard lk(reg.dev_jobs_m);
  if (auto it = reg.dev_jobs.find(key); it != reg.dev_jobs.end()) process::process_job_cancel(*it->second);
}

}  // namespace mv::preview
