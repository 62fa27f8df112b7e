#include "cli/harness_run.hpp"

#include <signal.h>

#include <set>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "base/ids.hpp"
#include "base/process.hpp"
#include "base/sandbox.hpp"
#include "base/unicode.hpp"
#include "cli/changes.hpp"
#include "cli/command_lines.hpp"
#include "cli/detect.hpp"
#include "cli/run_temp.hpp"
#include "cli/stream.hpp"
#include "mcp/config.hpp"

namespace mv::cli {

namespace fs = std::filesystem;
namespace event = runs::event;
using runs::AccessMode;

namespace {

using Lines = BoundedChannel<std::string>;

void push(runs::LiveRun& run, runs::AgentEvent e) { runs::push_event(run, std::move(e)); }

void push_all(runs::LiveRun& run, Events events) {
  for (auto& e : events) runs::push_event(run, std::move(e));
}

void fail(runs::LiveRun& run, std::string message) {
  push(run, event::Error{std::move(message)});
  push(run, event::Status{runs::kFailed});
}

// The run's temporary folder, made on first use.
class TempFiles {
 public:
  explicit TempFiles(fs::path root) : root_(std::move(root)) {}
  Result<fs::path> write(std::string_view prefix, std::string_view bytes) {
    if (!folder_) {
      auto made = RunTempFolder::create(root_);
      if (!made) return std::move(made).take_error();
      folder_.emplace(std::move(*made));
    }
    return folder_->write_file(std::string(prefix) + uuid_v4() + ".json", bytes);
  }

 private:
  fs::path root_;
  std::optional<RunTempFolder> folder_;
};

// Tool servers for claude: a note for every outcome; the file's arguments when servers go.
std::optional<ClaudeMcpArgs> tool_servers(runs::LiveRun& run, const runs::AgentConfig& c, TempFiles& temp) {
  if (!c.mcp) return std::nullopt;
  const std::string name = display_name(c.harness);
  if (c.harness != Harness::claude) {
    push(run, event::Note{"MCP tools are not passed to " + name + "."});
    return std::nullopt;
  }
  if (c.access == AccessMode::read_only) {
    push(run, event::Note{"MCP tools are not offered in Read only sessions."});
    return std::nullopt;
  }
  std::vector<mcp::McpServer> chosen;
  for (auto& s : mcp::load_mcp_servers())
    if (s.enabled && s.trusted) chosen.push_back(std::move(s));
  if (chosen.empty()) {
    push(run, event::Note{"No MCP servers are both enabled and trusted. Claude Code cannot ask for approval, so "
                          "untrusted servers are not passed."});
    return std::nullopt;
  }
  auto file = temp.write("morrowvane-mcp-", mcp::cli_mcp_config_text(chosen));
  if (!file) {
    push(run, event::Note{"MCP tools skipped: " + file.error()});
    return std::nullopt;
  }
  ClaudeMcpArgs args{unicode::lossy(file->string()), {}};
  std::string names;
  for (const auto& s : chosen) {
    args.allowed_tools.push_back("mcp__" + mcp::sanitize_tool_name(s.name));
    names += (names.empty() ? "" : ", ") + s.name;
  }
  push(run, event::Note{"MCP servers passed to Claude Code (trusted only): " + names});
  return args;
}

// git's view of the work tree before the tool starts: what it changed without naming it (a
// file a shell command wrote) shows against it afterwards, and so does what a Read only
// Antigravity run changed.
struct Baseline {
  std::string top;
  ChangeMap changes;
  std::optional<std::string> head;
};

// The files git saw change in the run's folder that no file event of the run named yet.
void report_unnamed_changes(runs::LiveRun& run, const Baseline& baseline, const std::string& folder) {
  std::set<std::string> untracked;
  auto after = git_changes(folder, &untracked);
  if (!after) return;
  auto found = folder_changes(baseline.changes, *after, untracked, baseline.top, folder);
  if (found.empty()) return;
  // The run's changed files, not its events: events already written leave the run's memory.
  std::set<std::string> named = run.with_state(
      [](runs::RunState& st) { return std::set<std::string>(st.changed_files.begin(), st.changed_files.end()); });
  Events events;
  for (auto& f : found)
    if (!named.count(f.path)) events.push_back(event::FileChanged{std::move(f.path), std::move(f.kind)});
  runs::push_events(run, std::move(events));
}

// The two readers of a child's standard output and error, each sending its lines into the one
// channel until its pipe ends, a read error, the cancel or the channel's close. Ended (cancelled
// and joined) on every way out.
struct Readers {
  explicit Readers(std::size_t capacity) : lines(capacity, 2) {}
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;
  ~Readers() { end(); }

  void start(std::optional<process::LineReader> in) {
    if (!in) return lines.sender_done();
    threads.emplace_back([this, in = std::move(*in)]() mutable {
      in.cancel_on(stop);
      while (auto line = in.next())
        if (!lines.send(std::move(line->text))) break;
      lines.sender_done();
    });
  }
  void end() {
    stop.cancel();
    lines.close();
    for (auto& t : threads) t.join();
    threads.clear();
  }

  Lines lines;
  CancelToken stop;
  std::vector<std::thread> threads;
};

}  // namespace

void run_cli_agent(const runs::LiveRunPtr& live, const HarnessRunOptions& o) {
  runs::LiveRun& run = *live;
  runs::AgentConfig c = run.config;
  c.project_path = unicode::lossy(run.root);
  const std::string name = display_name(c.harness);

  // Checks that refuse the launch before anything is written or started.
  std::optional<std::string> top;
  if (c.harness == Harness::antigravity) top = git_toplevel(c.project_path);
  if (auto refusal = preflight_refusal(c, top)) return fail(run, *refusal);
  const auto program = find_harness(c.harness);
  if (!program)
    return fail(run, name +
                         " was not found on this computer. Install its command-line tool, run it once in a "
                         "terminal to sign in, then launch again.");

  // Temporary files: the tool-server file for claude, Gemini's isolation settings.
  TempFiles temp(o.temp_root);
  const std::optional<ClaudeMcpArgs> mcp = tool_servers(run, c, temp);
  std::string gemini_settings;
  if (c.harness == Harness::gemini) {
    auto file = temp.write("morrowvane-gemini-", gemini_settings_json(c.web));
    if (!file) return fail(run, "Could not write Gemini's isolation settings, so it was not started: " + file.error());
    gemini_settings = unicode::lossy(file->string());
  }

  // Command line, environment, launch events.
  const Args args = harness_args(c, mcp);
  const EnvEntries env = harness_env(c, o.address, gemini_settings);
  std::optional<std::uint64_t> window;
  if (const auto* w = run.lab_context.get()) window = *w;
  push(run, launch_context(name, c.objective, args, env, window));
  for (auto& note : launch_notes(c, o.address)) push(run, event::Note{std::move(note)});

  // git's view before the tool can touch anything; for Antigravity in Read only HEAD too, and
  // the mount.
  const bool read_only_check = c.harness == Harness::antigravity && c.access == AccessMode::read_only;
  if (!top) top = git_toplevel(c.project_path);
  std::optional<Baseline> baseline;
  if (top)
    if (auto before = git_changes(c.project_path))
      baseline = Baseline{*top, std::move(*before), read_only_check ? git_head(c.project_path) : std::nullopt};
  std::vector<std::string> argv = {program->string()};
  argv.insert(argv.end(), args.begin(), args.end());
  if (read_only_check) {
    if (top && o.read_only_mount) {
      if (sandbox::available()) {
        argv = sandbox::read_only_folder(*top, argv);
        push(run, event::Note{"Antigravity runs with " + *top + " mounted read-only."});
      }
    }
  }

  // The process: its own group, the allow-listed environment and the tool's entries.
  process::Command cmd = process::spawn_tool(program->string());
  cmd.argv = std::move(argv);
  for (const auto& [k, v] : env) cmd.env[k] = v;
  cmd.cwd = fs::path(run.root);
  cmd.in = process::Stdin::null;
  auto started = process::Child::start(cmd);
  if (!started) return fail(run, "Could not start " + program->string() + ": " + started.error());
  process::Child child = std::move(*started);

  Readers readers(o.channel_lines);
  readers.start(child.take_stdout(o.max_line));
  readers.start(child.take_stderr(o.max_line));

  CliStreamState state;
  state.project_root = c.project_path;
  if (baseline)
    if (auto present = git_present(baseline->top, baseline->changes))
      state.existed_before = [present = std::make_shared<const PresentBefore>(std::move(*present)),
                              root = c.project_path](const std::string& path) { return present->existed(root, path); };
  state.local_model = routes_to_local(c.harness) && !unicode::trim(c.model).empty();
  state.harness = c.harness;
  const auto* usage_slot = run.usage_recorder.get();

  // Reading, a batch of lines at a time; the stop flag is looked at between batches.
  std::vector<std::string> batch;
  bool stopped = false;
  for (;;) {
    if (run.stop.cancelled()) {
      stopped = true;
      break;
    }
    batch.clear();
    const auto got = readers.lines.receive_some(batch, 256, o.stop_poll);
    if (got == Lines::Got::closed) break;
    // The batch's events go to the run together (one lock, one store operation); its usage
    // reports after them, in order.
    Events events;
    std::vector<usage::UsageCall> usage;
    events.reserve(batch.size() + batch.size() / 2);
    for (const auto& line : batch) {
      parse_stream(state, line, events);
      for (const auto& u : state.usage)
        if (usage_slot && *usage_slot) usage.push_back(usage_call(u, c, state, o.keys));
      state.usage.clear();
    }
    runs::push_events(run, std::move(events));
    for (const auto& u : usage) (*usage_slot)(u);
  }

  // Stop: the whole group, politely first; what was buffered is dropped.
  if (stopped) {
    child.signal(SIGTERM);
    if (!child.wait(o.term_grace)) child.kill();
    child.wait(std::chrono::seconds(3));
    child.kill();
    readers.end();
    // What it wrote before the stop is still the run's.
    if (baseline) report_unnamed_changes(run, *baseline, c.project_path);
    push(run, event::Status{runs::kStopped});
    return;
  }
  readers.end();

  // End of output.
  push_all(run, finish_stream(state));
  if (baseline) report_unnamed_changes(run, *baseline, c.project_path);
  if (baseline && read_only_check) {
    if (auto after = git_changes(c.project_path)) {
      if (auto found = read_only_violation(name, changed_paths(baseline->changes, *after), baseline->head,
                                           git_head(c.project_path))) {
        state.error_reported = true;
        push(run, event::Error{std::move(*found)});
      }
    }
  }
  // The wait for the exit also ends at a stop: the user's stop is not held up by a tool that
  // closed its output and stays.
  std::optional<int> exit_code;
  std::optional<process::ExitStatus> status;
  {
    CancelToken stop;
    runs::StopForwarder forward(run, stop);
    status = child.wait(o.exit_wait, &stop);
  }
  if (status) {
    exit_code = status->code;
  } else {
    child.kill();
    child.wait(std::chrono::seconds(3));
  }
  child.kill();  // whatever of its group is left
  if (!status && run.stop.cancelled()) return push(run, event::Status{runs::kStopped});
  push_all(run, closing_events(state, exit_code));
}

}  // namespace mv::cli
