/*
 * Runs one arena from its first thread to its final record. run_arena marks the local contenders,
 * gives every other contender a thread and one further thread the local ones in turn, then joins
 * them and sets the end state. Each contender goes through run_contender: start the agent, wait
 * with a progress hook, read usage, capture the patch, then run the verify command. The threads
 * share the record through Shared, and each changes only the contender at its own index.
 */
#include "arena_agents/runner.hpp"

#include <thread>

#include "app/work_dirs.hpp"
#include "arena_agents/capture.hpp"
#include "arena_agents/git.hpp"
#include "base/files.hpp"
#include "base/unicode.hpp"
#include "evals/sandbox.hpp"
#include "runs/live_runs.hpp"

namespace mv::arena_agents::runner {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The record under its lock; every change ends with publish(): copy, save, send "update".
class Shared {
 public:
  explicit Shared(RunContext& ctx) : ctx_(ctx) {}
  // Saving and sending work on a copy after the lock is released, so a slow disk or page does not
  // hold up the other threads' edits. The callback runs under a non-recursive mutex and must not
  // call change() or copy() itself.
  template <class F>
  void change(F&& f) {
    Arena copy;
    {
      std::lock_guard lock(m_);
      f(ctx_.arena);
      copy = ctx_.arena;
    }
    ctx_.host.save(copy);
    send("update", copy);
  }
  Arena copy() {
    std::lock_guard lock(m_);
    return ctx_.arena;
  }
  void send(const char* type, const Arena& a) {
    if (!ctx_.host.emit) return;
    try {
      ctx_.host.emit(json::Ordered{{"type", type}, {"arena", a.to_json()}});
    } catch (...) {
      // A page that went away does not stop the arena.
    }
  }
  RunContext& ctx() { return ctx_; }

 private:
  RunContext& ctx_;
  std::mutex m_;
};

std::uint64_t ms_since(Clock::time_point t) {
  const auto d = Clock::now() - t;
  return d.count() < 0 ? 0
                       : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Walks backwards, so the latest error event wins.
std::optional<std::string> last_error(const runs::AgentSession& snap) {
  for (auto it = snap.events.rbegin(); it != snap.events.rend(); ++it)
    if (const auto* e = it->event.as<runs::event::Error>()) return e->message;
  return std::nullopt;
}

runs::AgentSessionSummary summary_of(runs::LiveRun& run) {
  return run.with_state([](auto& s) { return s.summary; });
}

// Falls back to tool calls when no steps were counted: 0 steps and 7 tool calls give 7, while 3
// steps and 7 tool calls give 3.
std::uint32_t steps_of(const runs::AgentSessionSummary& s) { return s.steps ? s.steps : s.tool_calls; }

void run_contender(Shared& sh, std::size_t i) {
  RunContext& ctx = sh.ctx();
  // Snapshots for values that stay fixed during the run, such as the worktree and base commit.
  // Results must go through sh.change, since writing to these copies would be lost.
  const Arena a = sh.copy();
  const Contender c = a.contenders[i];
  // A local contender may wait behind others, so the stop can arrive before its turn.
  if (ctx.stop.cancelled()) {
    sh.change([&](Arena& r) { r.contenders[i].status = "stopped"; });
    return;
  }
  // The worktree's git repository stays readable to its confined commands, so git works there.
  std::vector<fs::path> reads;
  if (!c.common_dir.empty()) reads.emplace_back(c.common_dir);
  const fs::path tracked = app::track_work_dir(c.worktree, std::move(reads));
  // Untracks the folder on each way out, early returns included, and not before the verify command
  // has finished with it.
  struct Untrack {
    fs::path p;
    ~Untrack() { app::untrack_work_dir(p); }
  } untrack{tracked};

  runs::AgentConfig config;
  config.project_path = c.worktree;
  config.model = c.model;
  config.objective = std::string(unicode::trim(a.objective)) + kWorktreeNote;
  config.access = runs::AccessMode::auto_;
  config.think = false;
  config.max_steps = 40;
  config.harness = c.harness;

  // Taken before the agent starts, so start-up time counts toward both the limit and the reported
  // duration.
  const auto start = Clock::now();
  auto started = ctx.host.start_agent(config);
  if (!started) {
    sh.change([&](Arena& r) {
      r.contenders[i].status = "error";
      r.contenders[i].error = started.error();
    });
    return;
  }
  runs::LiveRunPtr run = *started;
  sh.change([&](Arena& r) {
    r.contenders[i].status = "running";
    // Storing the run id lets ensure_open ask later whether this agent is still shutting down.
    r.contenders[i].run_id = run->id;
  });
  auto progress_at = Clock::now();
  auto hook = [&] {
    const auto now = Clock::now();
    // Limits how often progress is saved and sent. With the default of 1500 ms, a call 1400 ms
    // after the last update does nothing and one at 1500 ms publishes.
    if (now < progress_at || now - progress_at < ctx.host.progress_every) return;
    progress_at = now;
    const auto s = summary_of(*run);
    sh.change([&](Arena& r) {
      r.contenders[i].stage = s.stage.empty() ? r.contenders[i].stage : s.stage;
      r.contenders[i].steps = steps_of(s);
      r.contenders[i].duration_ms = ms_since(start);
    });
  };
  const evals::runner::WaitOutcome w =
      evals::runner::wait_for_run(start, ctx.limit, ctx.host.grace, ctx.host.poll, *run, ctx.stop, hook);
  const std::uint64_t duration = ms_since(start);
  const runs::AgentSession snap = runs::run_snapshot(*run);
  const auto rows = ctx.host.run_usage(run->id);
  const evals::UsageSum used = evals::sum_cost(rows);
  const bool partial = cost_partial(rows, used.cost);

  std::string status = "done";
  std::optional<std::string> error;
  const bool failed = snap.summary.state == runs::kFailed;
  // The order decides when several conditions hold: a user's stop outranks the rest, and an agent
  // that never finished outranks a timeout. A failed run with no tool calls is an "error"; one
  // that made some is "failed" and still gets its verify command.
  if (w.cancelled) {
    status = "stopped";
  } else if (!w.finished) {
    status = "error";
    error = "The agent did not stop.";
  } else if (w.timed_out) {
    status = "timeout";
    error = "Stopped after " + std::to_string(std::chrono::duration_cast<std::chrono::minutes>(ctx.limit).count()) +
            " min.";
  } else if (failed && snap.summary.tool_calls == 0) {
    status = "error";
    error = last_error(snap).value_or("The agent failed before doing anything.");
  } else if (failed) {
    status = "failed";
    error = last_error(snap);
  }
  sh.change([&](Arena& r) {
    Contender& k = r.contenders[i];
    k.status = status;
    k.error = error;
    k.duration_ms = duration;
    k.steps = steps_of(snap.summary);
    k.input_tokens = used.input;
    k.output_tokens = used.output;
    k.cost = used.cost;
    k.cost_partial = partial;
    if (!snap.summary.stage.empty()) k.stage = snap.summary.stage;
  });
  // The agent may still be writing to the worktree, so neither a patch nor a check would describe
  // a settled result. This also covers a stopped contender whose agent did not end.
  if (!w.finished) return;

  auto captured = capture_diff(c.worktree, c.admin_dir, a.base_commit);
  if (!captured) {
    sh.change([&](Arena& r) {
      // An error from the run itself is kept; a capture or write problem only fills an empty slot.
      if (!r.contenders[i].error) r.contenders[i].error = "Could not read the changes: " + captured.error();
    });
  } else {
    const fs::path patch = patch_path(ctx.work, a.id, c.n);
    const Status wrote = files::write_atomic(patch, captured->patch);
    sh.change([&](Arena& r) {
      Contender& k = r.contenders[i];
      // Accept relies on these flags to refuse a patch that is cut short or cannot carry
      // everything.
      k.diff_stats = captured->stats;
      k.patch_truncated = captured->truncated;
      k.nested_repos = captured->nested_repos;
      k.filtered_paths = captured->filtered_paths;
      if (!wrote && !k.error) k.error = "Could not save the patch: " + wrote.error();
    });
  }
  // Runs after the capture, so files the command creates do not end up in the patch. Stopped,
  // timed-out and errored contenders are not checked.
  if (a.verify && (status == "done" || status == "failed")) {
    // The stop token ends a check under way, so neither a stop nor the program's exit waits for it.
    const evals::CheckOutcome check =
        evals::sandbox::run_check(tracked.string(), *a.verify, ctx.host.verify_limit, &ctx.stop);
    sh.change([&](Arena& r) { r.contenders[i].verify = Verify{check.passed, check.exit, check.output}; });
  }
}

}  // namespace

bool cost_partial(const std::vector<usage::UsageRow>& rows, const std::optional<double>& cost) {
  // Without a total there is nothing to call partial.
  if (!cost) return false;
  for (const auto& row : rows)
    if (!row.cost || row.cost_source == usage::CostSource::unpriced) return true;
  return false;
}

// For wren, a model without "::" is local, and "abc::m" is local only if the callback accepts
// "abc"; a missing callback means no. For the other harnesses any non-blank model is local, which
// holds because validate_request rejects "::" there.
bool is_local(runs::Harness harness, const std::string& model,
              const std::function<bool(const std::string&)>& local_provider) {
  const std::string m(unicode::trim(model));
  if (harness != runs::Harness::wren) return !m.empty();
  const auto sep = m.find("::");
  if (sep == std::string::npos) return true;
  return local_provider && local_provider(m.substr(0, sep));
}

// Blocks until every contender is done. The threads hold references to objects on this stack, so
// they must all be joined before it returns.
void run_arena(RunContext ctx) {
  struct Release {
    RunContext& c;
    std::string id;
    ~Release() {
      if (c.slots) release_slot(*c.slots, id);
    }
  } release{ctx, ctx.arena.id};
  Shared sh(ctx);
  sh.change([&](Arena& r) {
    for (auto& k : r.contenders) k.local = is_local(k.harness, k.model, ctx.host.is_local_provider);
  });
  const Arena first = sh.copy();
  std::vector<std::size_t> local_group;
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < first.contenders.size(); ++i) {
    if (first.contenders[i].local) local_group.push_back(i);
    else threads.emplace_back([&sh, i] { run_contender(sh, i); });
  }
  if (!local_group.empty())
    threads.emplace_back([&sh, local_group] {
      for (std::size_t i : local_group) run_contender(sh, i);
    });
  for (auto& t : threads) t.join();
  // The stop token alone picks the end state; an arena whose contenders all failed is still
  // "done". The slot is freed only on return, after the final events.
  sh.change([&](Arena& r) { r.state = ctx.stop.cancelled() ? "stopped" : "done"; });
  const Arena last = sh.copy();
  sh.send("finished", last);
  if (ctx.host.activity) ctx.host.activity("Agent arena " + last.state);
}

}  // namespace mv::arena_agents::runner
