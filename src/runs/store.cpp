#include "runs/store.hpp"

#include <cstdio>
#include <deque>
#include <mutex>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "base/time.hpp"

namespace mv::runs {

const std::string& op_run_id(const RunStoreOp& op) {
  return std::visit(
      [](const auto& o) -> const std::string& {
        if constexpr (std::is_same_v<std::decay_t<decltype(o)>, UpsertRun>) return o.summary.id;
        else return o.run_id;
      },
      op);
}

namespace run_store {

namespace {

using SQLite::Statement;

constexpr const char* kUpsert =
    "INSERT OR REPLACE INTO agent_runs(id, config, summary, state, resumed_from, created_at, updated_at) "
    "VALUES (?1,?2,?3,?4,?5,?6,?7)";
constexpr const char* kPrune[] = {
    "DELETE FROM agent_events WHERE run_id IN "
    "(SELECT id FROM agent_runs ORDER BY created_at DESC, rowid DESC LIMIT -1 OFFSET ?1)",
    "DELETE FROM agent_checkpoints WHERE run_id IN "
    "(SELECT id FROM agent_runs ORDER BY created_at DESC, rowid DESC LIMIT -1 OFFSET ?1)",
    "DELETE FROM agent_runs WHERE id IN "
    "(SELECT id FROM agent_runs ORDER BY created_at DESC, rowid DESC LIMIT -1 OFFSET ?1)",
};
constexpr const char* kInsertEvent = "INSERT OR REPLACE INTO agent_events(run_id, seq, at, event) VALUES (?1,?2,?3,?4)";
constexpr const char* kUpdateSummary =
    "UPDATE agent_runs SET summary = ?2, state = ?3, updated_at = ?4, last_seq = ?5 WHERE id = ?1 AND last_seq < ?5";
constexpr const char* kSaveCheckpoint =
    "INSERT OR IGNORE INTO agent_checkpoints(run_id, rel, abs, original, existed, too_large, created_dirs) "
    "VALUES (?1,?2,?3,?4,?5,?6,?7)";
constexpr const char* kDeleteCheckpoint = "DELETE FROM agent_checkpoints WHERE run_id = ?1 AND abs = ?2";
constexpr const char* kSetSummary = "UPDATE agent_runs SET summary = ?2 WHERE id = ?1";
constexpr const char* kClearCheckpoints = "DELETE FROM agent_checkpoints WHERE run_id = ?1";

void bind_opt(Statement& st, int i, const std::optional<std::string>& v) {
  if (v) st.bind(i, *v);
  else st.bind(i);
}

void apply_upsert(app::Connection& db, const UpsertRun& op) {
  const std::string config = op.config.serialize();
  const std::string summary = op.summary.serialize();
  const std::string now = time::now_rfc3339();
  SQLite::Transaction tx(db);
  {
    Statement st(db, kUpsert);
    st.bind(1, op.summary.id);
    st.bind(2, config);
    st.bind(3, summary);
    st.bind(4, op.summary.state);
    bind_opt(st, 5, op.summary.resumed_from);
    st.bind(6, op.summary.started_at);
    st.bind(7, now);
    st.exec();
  }
  for (const char* sql : kPrune) {
    Statement st(db, sql);
    st.bind(1, kKeptRuns);
    st.exec();
  }
  tx.commit();
}

void apply_append(app::Connection& db, const AppendEvent& op) {
  AgentEvent stored = op.event;
  if (auto* c = stored.as<event::ToolCall>()) cap_json_strings(c->args);
  if (auto* a = stored.as<event::ApprovalRequest>()) cap_json_strings(a->args);
  const std::string event_text = stored.serialize();
  const std::string summary = op.summary.serialize();
  const std::string now = time::now_rfc3339();
  SQLite::Transaction tx(db);
  {
    Statement st(db, kInsertEvent);
    st.bind(1, op.run_id);
    st.bind(2, static_cast<std::int64_t>(op.seq));
    st.bind(3, op.at);
    st.bind(4, event_text);
    st.exec();
  }
  {
    Statement st(db, kUpdateSummary);
    st.bind(1, op.run_id);
    st.bind(2, summary);
    st.bind(3, op.summary.state);
    st.bind(4, now);
    st.bind(5, static_cast<std::int64_t>(op.seq));
    st.exec();
  }
  tx.commit();
}

void apply_checkpoint(app::Connection& db, const SaveCheckpoint& op) {
  const Checkpoint& c = op.checkpoint;
  const bool existed = c.original.has_value();
  const bool too_large = c.too_large || (existed && c.original->size() > kMaxOriginalBytes);
  json::Ordered dirs = json::Ordered::array();
  for (const auto& d : c.created_dirs) dirs.push_back(d.string());
  Statement st(db, kSaveCheckpoint);
  st.bind(1, op.run_id);
  st.bind(2, c.rel);
  st.bind(3, c.abs.string());
  if (existed && !too_large) st.bind(4, c.original->data(), static_cast<int>(c.original->size()));
  else st.bind(4);
  st.bind(5, existed ? 1 : 0);
  st.bind(6, too_large ? 1 : 0);
  st.bind(7, json::write(dirs));
  st.exec();
}

void apply_delete(app::Connection& db, const DeleteCheckpoints& op) {
  for (const auto& abs : op.abs) {
    Statement st(db, kDeleteCheckpoint);
    st.bind(1, op.run_id);
    st.bind(2, abs);
    st.exec();
  }
}

void apply_continued(app::Connection& db, const MarkContinued& op) {
  SQLite::Transaction tx(db);
  if (auto run = load_run(db, op.run_id)) {
    run->second.resumed_into = op.into;
    Statement st(db, kSetSummary);
    st.bind(1, op.run_id);
    st.bind(2, run->second.serialize());
    st.exec();
  }
  {
    Statement st(db, kClearCheckpoints);
    st.bind(1, op.run_id);
    st.exec();
  }
  tx.commit();
}

std::atomic<bool> g_save_warned{false};

}  // namespace

Status apply(app::Connection& db, const RunStoreOp& op) {
  try {
    std::visit(
        [&](const auto& o) {
          using O = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<O, UpsertRun>) apply_upsert(db, o);
          else if constexpr (std::is_same_v<O, AppendEvent>) apply_append(db, o);
          else if constexpr (std::is_same_v<O, SaveCheckpoint>) apply_checkpoint(db, o);
          else if constexpr (std::is_same_v<O, DeleteCheckpoints>) apply_delete(db, o);
          else apply_continued(db, o);
        },
        op);
  } catch (const std::exception& e) {
    return fail(ErrorCode::io, app::db_error_text(e.what()));
  }
  return {};
}

std::optional<std::pair<AgentConfig, AgentSessionSummary>> load_run(app::Connection& db, const std::string& id) {
  try {
    Statement st(db, "SELECT config, summary FROM agent_runs WHERE id = ?1");
    st.bind(1, id);
    if (!st.executeStep()) return std::nullopt;
    auto config = AgentConfig::deserialize(app::column_text(st, 0));
    auto summary = AgentSessionSummary::deserialize(app::column_text(st, 1));
    if (!config || !summary) return std::nullopt;
    return std::make_pair(std::move(*config), std::move(*summary));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<StoredEvent> load_events(app::Connection& db, const std::string& id) {
  std::vector<StoredEvent> out;
  try {
    Statement st(db, "SELECT at, event FROM agent_events WHERE run_id = ?1 ORDER BY seq");
    st.bind(1, id);
    while (st.executeStep()) {
      try {
        std::string at = app::column_text(st, 0);
        auto ev = AgentEvent::deserialize(app::column_text(st, 1));
        if (ev) out.push_back(StoredEvent{std::move(at), std::move(*ev)});
      } catch (const SQLite::Exception&) {
      }
    }
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

std::vector<Checkpoint> load_checkpoints(app::Connection& db, const std::string& id) {
  std::vector<Checkpoint> out;
  try {
    Statement st(db,
                 "SELECT rel, abs, original, existed, too_large, created_dirs FROM agent_checkpoints "
                 "WHERE run_id = ?1 ORDER BY rowid");
    st.bind(1, id);
    while (st.executeStep()) {
      try {
        Checkpoint c;
        c.rel = app::column_text(st, 0);
        c.abs = app::column_text(st, 1);
        const SQLite::Column original = st.getColumn(2);
        const SQLite::Column existed = st.getColumn(3);
        const SQLite::Column too_large = st.getColumn(4);
        if (!(original.isNull() || original.isBlob()) || !existed.isInteger() || !too_large.isInteger()) continue;
        if (existed.getInt64() != 0)
          c.original = std::string(static_cast<const char*>(original.getBlob()),
                                   static_cast<std::size_t>(original.getBytes()));
        c.too_large = too_large.getInt64() != 0;
        if (auto dirs = json::parse(app::column_text(st, 5)); dirs && dirs->is_array()) {
          std::vector<std::filesystem::path> list;
          bool all_text = true;
          for (const auto& d : *dirs) {
            if (!d.is_string()) all_text = false;
            else list.emplace_back(d.get<std::string>());
          }
          if (all_text) c.created_dirs = std::move(list);
        }
        out.push_back(std::move(c));
      } catch (const SQLite::Exception&) {
      }
    }
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

meter::RunMeter meter_of_events(const std::vector<StoredEvent>& events, std::string_view state, Harness harness) {
  meter::MeterState m;
  for (const auto& e : events) meter::classify_steps(m, e);
  return meter::meter_snapshot(m.evidence, state, harness);
}

std::vector<std::string> changed_files_of_events(const std::vector<StoredEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (const auto* fc = e.event.as<event::FileChanged>()) {
      if (std::find(out.begin(), out.end(), fc->path) == out.end()) out.push_back(fc->path);
    } else if (const auto* n = e.event.as<event::Note>()) {
      if (n->text.starts_with("Undo: restored")) out.clear();
    }
  }
  return out;
}

Status append_event(app::Connection& db, const std::string& run_id, AgentSessionSummary& summary,
                    const AgentEvent& event) {
  std::vector<StoredEvent> events = load_events(db, run_id);
  std::int64_t seq = 0;
  try {
    Statement st(db, "SELECT COALESCE(MAX(seq) + 1, 0) FROM agent_events WHERE run_id = ?1");
    st.bind(1, run_id);
    if (st.executeStep()) seq = st.getColumn(0).getInt64();
  } catch (const std::exception& e) {
    return fail(ErrorCode::io, app::db_error_text(e.what()));
  }
  StoredEvent stored{time::now_rfc3339(), event};
  events.push_back(stored);
  summary.stage = meter_of_events(events, summary.state, summary.harness).stage;
  return apply(db, AppendEvent{run_id, stored.at, event, seq, summary});
}

bool report_save_failure(const std::string& error) {
  if (g_save_warned.exchange(true)) return false;
  std::fprintf(stderr, "[morrowvane] saving agent runs failed (runs will not survive a restart): %s\n",
               error.c_str());
  return true;
}

void persist(app::AppState& app, const RunStoreOp& op) {
  Status s = app.db.with([&](app::Connection& db) { return apply(db, op); });
  if (!s) report_save_failure(s.error());
}

namespace {

// One run's operations waiting to be applied, and whether a task is draining them.
struct OrderedQueue : std::enable_shared_from_this<OrderedQueue> {
  std::function<void(const RunStoreOp&)> apply_one;
  Executor exec;
  std::mutex m;
  std::deque<RunStoreOp> ops;
  bool draining = false;

  void push(RunStoreOp op) {
    {
      std::lock_guard lk(m);
      ops.push_back(std::move(op));
      if (draining) return;
      draining = true;
    }
    exec([self = shared_from_this()] { self->drain(); });
  }

  void drain() {
    for (;;) {
      RunStoreOp op;
      {
        std::lock_guard lk(m);
        if (ops.empty()) {
          draining = false;
          return;
        }
        op = std::move(ops.front());
        ops.pop_front();
      }
      try {
        apply_one(op);
      } catch (const std::exception& e) {
        report_save_failure(e.what());
      }
    }
  }
};

}  // namespace

std::function<void(RunStoreOp)> ordered_callable(std::function<void(const RunStoreOp&)> apply_one, Executor exec) {
  auto q = std::make_shared<OrderedQueue>();
  q->apply_one = std::move(apply_one);
  q->exec = std::move(exec);
  return [q](RunStoreOp op) { q->push(std::move(op)); };
}

std::function<void(RunStoreOp)> make_store_callable(std::weak_ptr<app::AppState> app, Executor exec) {
  return ordered_callable(
      [app = std::move(app)](const RunStoreOp& op) {
        if (auto st = app.lock()) persist(*st, op);
      },
      std::move(exec));
}

}  // namespace run_store

}  // namespace mv::runs
