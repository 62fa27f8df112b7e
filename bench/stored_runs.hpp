#pragma once
// The stored runs that the in-process benchmarks read back and bench/programs/agent_fixture.cpp
// writes for the same reads over the bridge, so both measure the same rows.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <SQLiteCpp/Transaction.h>
#include "app/app_state.hpp"
#include "base/time.hpp"
#include "runs/live_runs.hpp"
#include "runs/store.hpp"

namespace mv::bench {

// The configuration of the 10,000-event run ("big").
inline runs::AgentConfig big_run_config() {
  runs::AgentConfig c;
  c.project_path = "/w/p";
  c.model = "qwen2.5-coder:7b";
  c.objective = "Fix the failing test in the parser and keep the public interface as it is";
  c.access = runs::AccessMode::ask;
  return c;
}

inline runs::AgentEvent step_text(std::uint64_t i) {
  return runs::event::AssistantText{"Step " + std::to_string(i) +
                                    ": reading the parser module to find where the token stream loses its position."};
}

// A run "big" of 10,000 events (tool calls, results, notes and file changes) pushed into STATE's
// store as a live run pushes them; another id, count or result size for a longer run.
inline void store_big_run(const std::shared_ptr<app::AppState>& state, const std::string& id = "big",
                          int events = 10000, std::size_t output = 300) {
  auto run = runs::new_live_run(id, big_run_config(), "/w/p", nullptr);
  std::weak_ptr<app::AppState> weak = state;
  runs::attach_store(*run, [weak](runs::RunStoreOp op) {
    if (auto s = weak.lock()) runs::run_store::persist(*s, op);
  });
  for (int i = 0; i < events; ++i) {
    const std::string call = "call-" + std::to_string(i / 4);
    switch (i % 4) {
      case 0:
        runs::push_event(*run,
                         runs::event::ToolCall{
                             call, "run_command", {{"command", "cargo test --workspace"}}, "cargo test --workspace"});
        break;
      case 1: runs::push_event(*run, runs::event::ToolResult{call, true, "exit 0", std::string(output, 'o')}); break;
      case 2:
        runs::push_event(*run, runs::event::FileChanged{"src/file" + std::to_string(i % 40) + ".rs", "modified"});
        break;
      default: runs::push_event(*run, step_text(static_cast<std::uint64_t>(i)));
    }
  }
}

// N events of a run's flight record: notes, reads, results, file changes and commands, a second apart.
inline std::vector<runs::StoredEvent> flight_events(int n) {
  std::vector<runs::StoredEvent> out;
  for (int i = 0; out.size() < static_cast<std::size_t>(n); ++i) {
    const std::string at = time::format_rfc3339_millis(time::Nanos(std::chrono::seconds(1767261600 + i)));
    const std::string id = "c" + std::to_string(i);
    switch (i % 5) {
      case 0: out.push_back({at, runs::event::AssistantText{"Looking at the next file\nwith details"}}); break;
      case 1:
        out.push_back({at, runs::event::ToolCall{id, "read_file", json::Value{{"path", "src/a.c"}}, "src/a.c"}});
        break;
      case 2: out.push_back({at, runs::event::ToolResult{"c" + std::to_string(i - 1), true, "ok", "contents"}}); break;
      case 3:
        out.push_back({at, runs::event::FileChanged{"src/f" + std::to_string(i % 200) + ".c", "modified"}});
        break;
      case 4:
        out.push_back(
            {at, runs::event::ToolCall{id, "run_command", json::Value{{"command", "make test"}}, "make test"}});
        break;
    }
  }
  return out;
}

// A finished run ID of 10,000 flight_events, written row by row through the run store.
inline void store_flight_run(app::AppState& state, const std::string& id) {
  runs::AgentSessionSummary s;
  s.id = id;
  s.state = "done";
  const auto events = flight_events(10000);
  state.db.with([&](app::Connection& db) {
    (void)runs::run_store::apply(db, runs::UpsertRun{runs::AgentConfig{}, s});
    for (std::size_t i = 0; i < events.size(); ++i)
      (void)runs::run_store::apply(
          db, runs::AppendEvent{id, events[i].at, events[i].event, static_cast<std::int64_t>(i), s});
  });
}

// The undo's run: a checkpoint of 4 KiB for each of 1,000 files f0.txt ... f999.txt of DIR.
constexpr int kUndoFiles = 1000;
inline const std::string& undo_original() {
  static const std::string bytes(4096, 'o');
  return bytes;
}

inline std::vector<runs::Checkpoint> undo_checkpoints(const std::filesystem::path& dir) {
  std::vector<runs::Checkpoint> out;
  for (int i = 0; i < kUndoFiles; ++i) {
    const std::string rel = "f" + std::to_string(i) + ".txt";
    out.push_back({rel, dir / rel, undo_original(), false, {}});
  }
  return out;
}

// A finished run ID on the project folder DIR with its 1,000 checkpoints, written through the run
// store in one transaction, as a run leaves them for a later undo.
inline void store_undo_run(app::AppState& state, const std::string& id, const std::filesystem::path& dir) {
  runs::AgentConfig c;
  c.project_path = dir.string();
  runs::AgentSessionSummary s;
  s.id = id;
  s.project_path = c.project_path;
  s.state = "done";
  state.db.with([&](app::Connection& db) {
    (void)runs::run_store::apply(db, runs::UpsertRun{c, s});
    SQLite::Transaction tx(db);
    for (auto& cp : undo_checkpoints(std::filesystem::canonical(dir)))
      (void)runs::run_store::apply(db, runs::SaveCheckpoint{id, cp});
    tx.commit();
  });
}

}  // namespace mv::bench
