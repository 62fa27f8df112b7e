/*
 * Turns the stream of a run's events into evidence of file changes, tests and builds, and derives
 * from it how far the run has got. classify_steps takes the events one by one in run order: a
 * shell call leaves its command in the MeterState, and the result with the same call id later
 * becomes a test or build item. Each item goes both into the evidence list and into a tally, so
 * the stage can be read from the tally without scanning, while the overloads over a list work it
 * out again from the items alone. Nothing here locks a MeterState, so its callers must keep calls
 * on the same one apart.
 */
#include "runs/meter.hpp"
#include "runs/internal/meter.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include <re2/re2.h>

#include "base/unicode.hpp"

namespace mv::runs::meter {

namespace {

constexpr std::array<std::string_view, 5> kFileTools = {"Edit", "Write", "MultiEdit", "NotebookEdit", "file_change"};
constexpr std::array<std::string_view, 3> kShellTools = {"Bash", "shell", "run_command"};

bool is_one_of(std::string_view name, const auto& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::unique_ptr<re2::RE2> compile(const char* pattern) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(pattern, opts);
  if (!re->ok()) std::abort();  // the patterns are fixed: one that does not compile is a bug
  return re;
}

// The eight command patterns, compiled once on first use and shared read-only by every thread.
struct Patterns {
  const re2::RE2& test;
  const re2::RE2& build;
  const re2::RE2& not_a_run;
  const re2::RE2& prefix;
  const re2::RE2& mutates;
  const re2::RE2& quoted;
  const re2::RE2& redirect;
  const re2::RE2& separator;
};

// Owns the compiled patterns that `view` refers to. Members are initialised in declaration order,
// so `view` must stay last: placed earlier, it would dereference pointers not yet set.
struct Compiled {
  std::unique_ptr<re2::RE2> test = compile(
      R"(^(?:cargo(?:\s+\+\S+)?\s+(?:test|nextest)|npm\s+(?:run\s+)?test|pnpm\s+(?:run\s+)?test|yarn\s+test|bun\s+test|pytest|go\s+test|swift\s+test|xcodebuild\b.*\btest|vitest|jest|deno\s+test|make\s+test|ctest|rspec|phpunit|mvn\s+test|gradle\s+test)\b)");
  std::unique_ptr<re2::RE2> build = compile(
      R"(^(?:cargo(?:\s+\+\S+)?\s+(?:build|check|clippy)|npm\s+run\s+build|pnpm\s+(?:run\s+)?build|yarn\s+build|tsc|swift\s+build|xcodebuild|go\s+build|vite\s+build|svelte-check|make|gradle\s+build|mvn\s+(?:package|compile))\b)");
  std::unique_ptr<re2::RE2> not_a_run =
      compile(R"((?:^|\s)(?:--no-run|--collect-only|--listTests|--version|--help|-h)(?:\s|$|=))");
  std::unique_ptr<re2::RE2> prefix = compile(
      R"(^(?:[A-Za-z_][A-Za-z0-9_]*=\S*|npx(?:\s+-\S+)*|bunx|pnpm\s+exec|uv\s+run|python3?\s+-m|poetry\s+run|env|time)\s+)");
  std::unique_ptr<re2::RE2> mutates = compile(
      R"(\b(?:sed\s+-\S*i|sed\s+--in-place|tee|mv|cp|rm|patch|touch)\b|\bgit\s+(?:checkout|apply|reset|restore|clean|stash)\b|\bcargo\s+fmt\b|\bprettier\b[^|;&]*--write|\bnpm\s+(?:install|i|ci)\b|>)");
  std::unique_ptr<re2::RE2> quoted = compile(R"("[^"]*"|'[^']*')");
  std::unique_ptr<re2::RE2> redirect = compile(R"(\d*>&\d+|\d*>>?\s*/dev/null)");
  std::unique_ptr<re2::RE2> separator = compile("&&|;|\\||\n");
  Patterns view{*test, *build, *not_a_run, *prefix, *mutates, *quoted, *redirect, *separator};
};

// A function-local static is initialised once even when several threads arrive together, so no
// further lock is needed.
const Patterns& patterns() {
  static const Compiled compiled;
  return compiled.view;
}

// Empties quoted text so that words inside it are not taken for commands or operators: `echo "a >
// b"` becomes `echo ""`. The quotes themselves stay, which keeps `FOO="a b" npm test` readable as
// an assignment followed by a command.
std::string unquoted(std::string_view command) {
  std::string q(command);
  // Quoted text needs a quote character; most commands have none.
  if (q.find_first_of("\"'") != std::string::npos) re2::RE2::GlobalReplace(&q, patterns().quoted, "\"\"");
  return q;
}

std::string trimmed(std::string_view s) { return std::string(unicode::trim(s)); }

// "test", "build" or "" for a finished shell command.
std::string command_kind(std::string_view command) {
  const Patterns& p = patterns();
  const std::string q = unquoted(command);
  // With a fallback the whole command can succeed although the test failed, so its result proves
  // nothing. This must come before the single-pipe check, which would let `||` through when
  // pipefail is set.
  if (q.find("||") != std::string::npos) return "";
  if (re2::RE2::PartialMatch(q, p.not_a_run)) return "";
  // A pipeline normally reports the status of its last command, so `npm test | tail` says nothing
  // about the tests unless pipefail is set.
  if (q.find('|') != std::string::npos && q.find("set -o pipefail") == std::string::npos) return "";
  bool test = false, build = false;
  std::vector<std::string_view> segments;
  {
    re2::StringPiece match;
    std::size_t start = 0;
    while (p.separator.Match(q, start, q.size(), re2::RE2::UNANCHORED, &match, 1)) {
      const auto at = static_cast<std::size_t>(match.data() - q.data());
      segments.emplace_back(q.data() + start, at - start);
      start = at + match.size();
    }
    // The text after the last separator, or the whole command when there was none. The segments
    // are views into `q`, which must outlive them unchanged.
    segments.emplace_back(q.data() + start, q.size() - start);
  }
  for (std::string_view raw : segments) {
    std::string_view seg = unicode::trim(raw);
    // A segment that succeeds by itself can hide an earlier failure, as in `npm test; true`, so
    // the whole command is given up.
    if (seg == ":" || seg == "true" || seg == "exit 0") return "";
    re2::StringPiece sp(seg.data(), seg.size());
    // Prefixes can be stacked, so they are stripped until none is left: `CI=1 npx jest` loses
    // `CI=1 `, then `npx `, and `jest` then matches at the start as the anchored patterns require.
    while (!sp.empty() && re2::RE2::Consume(&sp, p.prefix)) {}
    test = test || re2::RE2::PartialMatch(sp, p.test);
    build = build || re2::RE2::PartialMatch(sp, p.build);
  }
  // A test outranks a build. `make test` matches both patterns, the build one through plain
  // `make`, and must count as a test.
  return test ? "test" : build ? "build" : "";
}

}  // namespace

bool is_file_tool(std::string_view name) { return is_one_of(name, kFileTools); }

// `file_path` wins over `path`; when it is present but not a string the answer is nothing, without
// falling back to `path`.
std::optional<std::string> file_tool_path(const event::ToolCall& call) {
  if (!call.args.is_object()) return std::nullopt;
  auto it = call.args.find("file_path");
  if (it == call.args.end()) it = call.args.find("path");
  if (it == call.args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

json::Ordered MeterEvidence::to_json() const { return json::write_record(*this); }

bool mutates_files(std::string_view command) {
  std::string q = unquoted(command);
  // Redirections that write no file are removed first, because the pattern counts every remaining
  // `>` as a write: `npm test 2>&1` is left without one, while `npm test > out.txt` still matches.
  if (q.find('>') != std::string::npos) re2::RE2::GlobalReplace(&q, patterns().redirect, "");
  return re2::RE2::PartialMatch(q, patterns().mutates);
}

namespace {
// Adds one item to the evidence and the tally; its seq is newer than every item before it.
void add_evidence(MeterState& state, MeterEvidence e) {
  StageTally& t = state.tally;
  if (e.kind == "file") {
    t.last_file = e.seq;
    // A file change makes earlier passes outdated, so the "after" marks start again, while the
    // "before" flags remember whether there was any pass to lose. The any_passing flags are not
    // reset, so a pass counts however many file changes followed it.
    t.test_after_file.reset();
    t.build_after_file.reset();
    t.test_before_file = t.any_passing_test;
    t.build_before_file = t.any_passing_build;
  } else if (!e.ok) {
    t.last_failed = e.seq;
  } else if (e.kind == "test") {
    t.test_after_file = e.seq;
    t.any_passing_test = true;
  } else if (e.kind == "build") {
    t.build_after_file = e.seq;
    t.any_passing_build = true;
  }
  state.evidence.push_back(std::move(e));
}

void push_file_evidence(MeterState& state, const StoredEvent& ev, std::uint64_t seq, std::string label) {
  add_evidence(state, MeterEvidence{"file", std::move(label), true, ev.at, "", seq, false});
}

constexpr std::size_t kKnownCommands = 256;

// Caches both answers for a command, as the call and its result each ask. The reference points
// into the cache, which is emptied when full, so take what is needed from it before the next call.
// A command dropped between its call and its result is simply worked out again.
const std::pair<std::string, bool>& facts_of(MeterState& state, const std::string& command) {
  auto it = state.command_facts.find(command);
  if (it != state.command_facts.end()) return it->second;
  if (state.command_facts.size() >= kKnownCommands) state.command_facts.clear();
  return state.command_facts.emplace(command, std::make_pair(command_kind(command), mutates_files(command)))
      .first->second;
}
}  // namespace

void classify_steps(MeterState& state, const StoredEvent& ev) {
  // Every event uses up a number, even one that yields no evidence, so later items always have
  // higher seqs; the tally relies on this.
  const std::uint64_t seq = state.next_seq++;
  if (const auto* fc = ev.event.as<event::FileChanged>()) {
    push_file_evidence(state, ev, seq, fc->kind + " " + fc->path);
  } else if (const auto* call = ev.event.as<event::ToolCall>()) {
    if (is_file_tool(call->name)) {
      push_file_evidence(state, ev, seq, trimmed(call->name + " " + file_tool_path(*call).value_or("")));
    } else if (is_one_of(call->name, kShellTools)) {
      if (!call->args.is_object()) return;
      auto it = call->args.find("command");
      if (it == call->args.end() || !it->is_string()) return;
      const std::string& command = it->get_ref<const std::string&>();
      // Kept for the result, which is matched to its command by call id; without this entry the
      // result is ignored.
      state.pending_commands[call->call_id] = command;
      // The possible write is recorded at the call, before the result. For `set -o pipefail; npm
      // test | tee log` the file item therefore gets the lower seq, and a passing result still
      // counts as newer than the change.
      if (facts_of(state, command).second)
        push_file_evidence(state, ev, seq, "$ " + unicode::truncate(command, 100) + " (may write files)");
    }
  } else if (const auto* res = ev.event.as<event::ToolResult>()) {
    auto it = state.pending_commands.find(res->call_id);
    if (it == state.pending_commands.end()) return;
    const std::string kind = facts_of(state, it->second).first;
    if (kind.empty()) return;
    std::string_view excerpt = unicode::trim(res->output);
    if (excerpt.empty()) excerpt = unicode::trim(res->summary);
    add_evidence(state, MeterEvidence{kind, unicode::truncate(it->second, 120), res->ok, ev.at,
                                      unicode::truncate(excerpt, 400), seq, false});
  }
}

namespace {
std::optional<std::uint64_t> last_file_seq(const std::vector<MeterEvidence>& evidence) {
  std::optional<std::uint64_t> f;
  for (const auto& e : evidence)
    if (e.kind == "file" && (!f || e.seq > *f)) f = e.seq;
  return f;
}

// The highest seq among passing items of `kind` newer than `last_file` (when given).
std::optional<std::uint64_t> last_passing(const std::vector<MeterEvidence>& evidence, std::string_view kind,
                                          std::optional<std::uint64_t> last_file) {
  std::optional<std::uint64_t> best;
  for (const auto& e : evidence) {
    if (e.kind != kind || !e.ok) continue;
    if (last_file && e.seq <= *last_file) continue;
    if (!best || e.seq > *best) best = e.seq;
  }
  return best;
}

// The stage from its facts: a passing test newer than the last file change (and whether a check
// failed after it), a passing build newer than it, a file change at all.
std::string stage_name(bool tested, bool failed_after, bool built, bool changed, std::string_view state,
                       Harness harness) {
  // A failed test or build after the latest passing test withholds "verified" but leaves "tested".
  if (tested) return state == kDone && harness == Harness::wren && !failed_after ? "verified" : "tested";
  if (built) return "built";
  if (changed) return "changed";
  return "planned";
}
}  // namespace

std::pair<std::string, bool> stage_of(const MeterState& meter, std::string_view state, Harness harness) {
  const StageTally& t = meter.tally;
  const bool failed_after = t.test_after_file && t.last_failed && *t.last_failed > *t.test_after_file;
  std::string stage = stage_name(t.test_after_file.has_value(), failed_after, t.build_after_file.has_value(),
                                 t.last_file.has_value(), state, harness);
  bool stale = false;
  if (t.last_file) {
    // An outdated test is made good only by a newer test, an outdated build by a newer build or
    // test. With a passing test at seq 3, a file change at 5 and a passing build at 7, the stage
    // is "built" and still stale.
    if (t.test_before_file && !t.test_after_file) stale = true;
    else if (t.build_before_file && !t.build_after_file && !t.test_after_file) stale = true;
  }
  return {std::move(stage), stale};
}

// Gives the same stage and staleness as the tally, found by comparing seqs, so the items may come
// in any order.
std::pair<std::string, bool> stage_of(const std::vector<MeterEvidence>& evidence, std::string_view state,
                                      Harness harness) {
  const auto f = last_file_seq(evidence);
  const auto t = last_passing(evidence, "test", f);
  const auto b = last_passing(evidence, "build", f);
  bool failed_after = false;
  if (t)
    for (const auto& e : evidence) failed_after = failed_after || (e.kind != "file" && !e.ok && e.seq > *t);
  std::string stage = stage_name(t.has_value(), failed_after, b.has_value(), f.has_value(), state, harness);
  bool stale = false;
  if (!evidence.empty() && f) {
    auto passing_before = [&](std::string_view kind) {
      return std::any_of(evidence.begin(), evidence.end(),
                         [&](const MeterEvidence& e) { return e.kind == kind && e.ok && e.seq < *f; });
    };
    if (passing_before("test") && !t) stale = true;
    else if (passing_before("build") && !b && !t) stale = true;
  }
  return {stage, stale};
}

json::Ordered RunMeter::to_json() const { return json::write_record(*this); }

RunMeter meter_snapshot(const std::vector<MeterEvidence>& evidence, std::string_view state, Harness harness) {
  RunMeter m;
  std::tie(m.stage, m.stale) = stage_of(evidence, state, harness);
  m.evidence = evidence;
  const auto f = last_file_seq(evidence);
  for (auto& e : m.evidence)
    if (e.kind != "file" && e.ok) e.stale = f && e.seq < *f;
  return m;
}

}  // namespace mv::runs::meter
