#include "runs/store.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include "base/time.hpp"
#include "runs/internal/event_text.hpp"
#include "runs/internal/meter.hpp"
#include "runs/internal/store.hpp"

namespace mv::runs {

const std::string& op_run_id(const RunStoreOp& op) {
  return std::visit(
      [](const auto& o) -> const std::string& {
        if constexpr (std::is_same_v<std::decay_t<decltype(o)>, UpsertRun>) return o.summary.id;
        else return o.run_id;
      },
      op);
}

void AppendEvents::add(std::string_view at, const AgentEvent& event) {
  bytes.append(at);
  const std::size_t before = bytes.size();
  append_stored_event_text(bytes, event);
  sizes.emplace_back(static_cast<std::uint32_t>(at.size()), static_cast<std::uint32_t>(bytes.size() - before));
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

// The statements of one or more operations applied under one hold of the database lock, taken
// from the connection's cache (a store writes a few batches a step: preparing them for each
// batch cost more than binding them). Each text is leased once per holder and reused (reset,
// bindings cleared); the leases go back when the holder goes, before the lock is released.
class Statements {
 public:
  explicit Statements(app::Connection& db) : db_(db) {}
  Statements(const Statements&) = delete;
  Statements& operator=(const Statements&) = delete;
  ~Statements() {
    // Their bindings point into the operations' buffers, which go before the next use.
    for (auto& [text, st] : raw_) {
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
    }
  }
  Statement& operator()(const char* sql) {
    for (auto& [text, st] : cache_) {
      if (text == sql) {
        // A statement that failed last time reports it again on its reset; it is reusable all
        // the same.
        (void)st->tryReset();
        st->clearBindings();
        return *st;
      }
    }
    cache_.emplace_back(sql, db_.statement(sql));
    return *cache_.back().second;
  }
  // The same for statements bound and stepped through SQLite's own calls (texts bound in place).
  sqlite3_stmt* raw(const char* sql) {
    for (auto& [text, st] : raw_) {
      if (text == sql) {
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
        return st;
      }
    }
    raw_.emplace_back(sql, db_.raw_statement(sql));
    return raw_.back().second;
  }

 private:
  app::Connection& db_;
  std::vector<std::pair<const char*, app::Connection::Lease>> cache_;
  std::vector<std::pair<const char*, sqlite3_stmt*>> raw_;
};

// One operation's transaction. A savepoint works alone (as BEGIN ... COMMIT) and inside the
// store queue's batch transaction (rolling back only its own operation).
// Its statements come from the connection's cache (Statements).
class OpTransaction {
 public:
  explicit OpTransaction(Statements& q) : q_(q) { q_("SAVEPOINT run_store_op").exec(); }
  OpTransaction(const OpTransaction&) = delete;
  OpTransaction& operator=(const OpTransaction&) = delete;
  ~OpTransaction() {
    if (done_) return;
    try {
      q_("ROLLBACK TO run_store_op").exec();
      q_("RELEASE run_store_op").exec();
    } catch (const SQLite::Exception&) {}
  }
  void commit() {
    q_("RELEASE run_store_op").exec();
    done_ = true;
  }

 private:
  Statements& q_;
  bool done_ = false;
};

void bind_opt(Statement& st, int i, const std::optional<std::string>& v) {
  if (v) st.bind(i, *v);
  else st.bind(i);
}

void apply_upsert(app::Connection& /*db*/, Statements& q, const UpsertRun& op) {
  const std::string config = op.config.serialize();
  const std::string summary = op.summary.serialize();
  const std::string now = time::now_rfc3339();
  OpTransaction tx(q);
  {
    Statement& st = q(kUpsert);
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
    Statement& st = q(sql);
    st.bind(1, kKeptRuns);
    st.exec();
  }
  tx.commit();
}

// The run's summary as of the event `seq` (never over a later one's).
void update_summary(Statements& q, const std::string& run_id, const AgentSessionSummary& summary, std::int64_t seq) {
  Statement& st = q(kUpdateSummary);
  st.bind(1, run_id);
  st.bind(2, summary.serialize());
  st.bind(3, summary.state);
  st.bind(4, time::now_rfc3339());
  st.bind(5, seq);
  st.exec();
}

void update_summary(Statements& q, const AppendEvent& op) { update_summary(q, op.run_id, op.summary, op.seq); }

// The event's row and, unless the caller writes a later summary of the same run anyway, the
// run's summary as of this event.
void apply_append(app::Connection& /*db*/, Statements& q, const AppendEvent& op, bool with_summary) {
  const std::string event_text = stored_event_text(op.event);
  // The row alone is one statement, which undoes itself when it fails: a savepoint is only
  // needed when the summary is written with it.
  std::optional<OpTransaction> tx;
  if (with_summary) tx.emplace(q);
  {
    Statement& st = q(kInsertEvent);
    st.bind(1, op.run_id);
    st.bind(2, static_cast<std::int64_t>(op.seq));
    st.bind(3, op.at);
    st.bind(4, event_text);
    st.exec();
  }
  if (with_summary) {
    update_summary(q, op);
    tx->commit();
  }
}

// Rows written by one INSERT of a burst: several rows a statement take SQLite about half the time
// of one row each.
constexpr std::size_t kRowsPerInsert = 16;

// The INSERT of kRowsPerInsert rows; a stable text, as Statements keys its cache on the pointer.
const char* insert_rows_sql() {
  static const std::string text = [] {
    std::string sql = "INSERT OR REPLACE INTO agent_events(run_id, seq, at, event) VALUES ";
    for (std::size_t i = 0; i < kRowsPerInsert; ++i) sql += i ? ",(?,?,?,?)" : "(?,?,?,?)";
    return sql;
  }();
  return text.c_str();
}

// The rows of a burst under one savepoint, kRowsPerInsert rows a statement. A statement that
// fails undoes itself whole; its rows are then written one at a time, so that a row that fails
// undoes only itself and is reported. The summary follows the last stored row. The texts are
// bound in place from the operation's one buffer. Gives the first failure's text.
std::optional<std::string> apply_append_all(app::Connection& db, Statements& q, const AppendEvents& op) {
  if (op.sizes.empty()) return std::nullopt;
  std::optional<std::string> failure;
  OpTransaction tx(q);
  sqlite3_stmt* one = q.raw(kInsertEvent);
  sqlite3_stmt* many = op.sizes.size() >= kRowsPerInsert ? q.raw(insert_rows_sql()) : nullptr;
  // Where each row's texts start in the buffer.
  std::vector<std::size_t> starts(op.sizes.size());
  for (std::size_t i = 0, at = 0; i < op.sizes.size(); ++i) {
    starts[i] = at;
    at += op.sizes[i].first + op.sizes[i].second;
  }
  // Binds row i as the statement's k-th row.
  const auto bind_row = [&](sqlite3_stmt* st, std::size_t k, std::size_t i) {
    const int b = static_cast<int>(k * 4);
    const auto [time_size, text_size] = op.sizes[i];
    const char* at = op.bytes.data() + starts[i];
    sqlite3_bind_text(st, b + 1, op.run_id.data(), static_cast<int>(op.run_id.size()), SQLITE_STATIC);
    sqlite3_bind_int64(st, b + 2, op.first_seq + static_cast<std::int64_t>(i));
    sqlite3_bind_text(st, b + 3, at, static_cast<int>(time_size), SQLITE_STATIC);
    sqlite3_bind_text(st, b + 4, at + time_size, static_cast<int>(text_size), SQLITE_STATIC);
  };
  const auto step = [&](sqlite3_stmt* st) {
    const bool ok = sqlite3_step(st) == SQLITE_DONE;
    if (!ok && !failure) failure = sqlite3_errmsg(db.getHandle());
    sqlite3_reset(st);
    return ok;
  };
  std::optional<std::int64_t> last;
  const auto one_by_one = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      bind_row(one, 0, i);
      if (step(one)) last = op.first_seq + static_cast<std::int64_t>(i);
    }
  };
  std::size_t i = 0;
  for (; many && i + kRowsPerInsert <= op.sizes.size(); i += kRowsPerInsert) {
    for (std::size_t k = 0; k < kRowsPerInsert; ++k) bind_row(many, k, i + k);
    const bool ok = sqlite3_step(many) == SQLITE_DONE;
    sqlite3_reset(many);
    if (ok) last = op.first_seq + static_cast<std::int64_t>(i + kRowsPerInsert - 1);
    else one_by_one(i, i + kRowsPerInsert);
  }
  one_by_one(i, op.sizes.size());
  if (last) update_summary(q, op.run_id, op.summary, *last);
  tx.commit();
  return failure;
}

void apply_checkpoint(app::Connection& /*db*/, Statements& q, const SaveCheckpoint& op) {
  const Checkpoint& c = op.checkpoint;
  const bool existed = c.original.has_value();
  const bool too_large = c.too_large || (existed && c.original->size() > kMaxOriginalBytes);
  json::Ordered dirs = json::Ordered::array();
  for (const auto& d : c.created_dirs) dirs.push_back(d.string());
  Statement& st = q(kSaveCheckpoint);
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

void apply_delete(app::Connection& /*db*/, Statements& q, const DeleteCheckpoints& op) {
  OpTransaction tx(q);  // one commit for all the rows, and none of them dropped when one fails
  for (const auto& abs : op.abs) {
    Statement& st = q(kDeleteCheckpoint);
    st.bind(1, op.run_id);
    st.bind(2, abs);
    st.exec();
  }
  tx.commit();
}

void apply_continued(app::Connection& db, Statements& q, const MarkContinued& op) {
  OpTransaction tx(q);
  if (auto run = load_run(db, op.run_id)) {
    run->second.resumed_into = op.into;
    Statement& st = q(kSetSummary);
    st.bind(1, op.run_id);
    st.bind(2, run->second.serialize());
    st.exec();
  }
  {
    Statement& st = q(kClearCheckpoints);
    st.bind(1, op.run_id);
    st.exec();
  }
  tx.commit();
}

}  // namespace

namespace {
Status apply_with(app::Connection& db, Statements& q, const RunStoreOp& op, bool with_summary = true) {
  // Its failure is already the writer's sentence.
  if (const auto* foreign = std::get_if<ForeignRow>(&op)) return foreign->write ? foreign->write(db) : Status{};
  try {
    std::visit(
        [&](const auto& o) {
          using O = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<O, UpsertRun>) apply_upsert(db, q, o);
          else if constexpr (std::is_same_v<O, AppendEvent>) apply_append(db, q, o, with_summary);
          else if constexpr (std::is_same_v<O, AppendEvents>) {
            if (auto failure = apply_append_all(db, q, o)) throw std::runtime_error(*failure);
          } else if constexpr (std::is_same_v<O, SaveCheckpoint>) apply_checkpoint(db, q, o);
          else if constexpr (std::is_same_v<O, DeleteCheckpoints>) apply_delete(db, q, o);
          else if constexpr (std::is_same_v<O, MarkContinued>) apply_continued(db, q, o);
        },
        op);
  } catch (const std::exception& e) { return fail(ErrorCode::io, app::db_error_text(e.what())); }
  return {};
}
}  // namespace

Status apply(app::Connection& db, const RunStoreOp& op) {
  Statements q(db);
  return apply_with(db, q, op);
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
  } catch (const std::exception&) { return std::nullopt; }
}

namespace {
// The event of the current row (time in column `at`, text in the next), or nothing for a row
// that does not read.
std::optional<StoredEvent> row_event(Statement& st, int at) {
  try {
    std::string time = app::column_text(st, at);
    // The event text is read in place: the JSON reader checks its UTF-8 itself.
    const SQLite::Column col = st.getColumn(at + 1);
    if (!col.isText()) return std::nullopt;
    auto ev = AgentEvent::deserialize(
        std::string_view(static_cast<const char*>(col.getBlob()), static_cast<std::size_t>(col.getBytes())));
    if (ev) return StoredEvent{std::move(time), std::move(*ev)};
  } catch (const SQLite::Exception&) {}
  return std::nullopt;
}

std::vector<StoredEvent> read_events(Statement& st) {
  std::vector<StoredEvent> out;
  while (st.executeStep())
    if (auto ev = row_event(st, 0)) out.push_back(std::move(*ev));
  return out;
}
}  // namespace

EventPage load_event_page(app::Connection& db, const std::string& id, std::int64_t from, std::int64_t before,
                          std::size_t max_events, std::size_t max_bytes) {
  EventPage page;
  try {
    Statement st(db,
                 "SELECT seq, at, event FROM agent_events WHERE run_id = ?1 AND seq >= ?2 AND seq < ?3 ORDER BY seq");
    st.bind(1, id);
    st.bind(2, from);
    st.bind(3, before);
    while (st.executeStep()) {
      const std::int64_t seq = st.getColumn(0).getInt64();
      const auto size = static_cast<std::size_t>(st.getColumn(2).getBytes());
      if (page.events.size() >= max_events || (!page.events.empty() && page.bytes + size > max_bytes)) {
        page.next = seq;
        break;
      }
      if (auto ev = row_event(st, 1)) {
        page.events.push_back(std::move(*ev));
        page.bytes += size;
      }
    }
  } catch (const std::exception&) { return {}; }
  return page;
}

void each_event(app::Connection& db, const std::string& id, const std::function<void(const StoredEvent&)>& each) {
  try {
    Statement st(db, "SELECT at, event FROM agent_events WHERE run_id = ?1 ORDER BY seq");
    st.bind(1, id);
    while (st.executeStep())
      if (auto ev = row_event(st, 0)) each(*ev);
  } catch (const std::exception&) {}
}

std::int64_t events_end(app::Connection& db, const std::string& id) {
  try {
    Statement st(db, "SELECT COALESCE(MAX(seq) + 1, 0) FROM agent_events WHERE run_id = ?1");
    st.bind(1, id);
    if (st.executeStep()) return st.getColumn(0).getInt64();
  } catch (const std::exception&) {}
  return 0;
}

std::vector<StoredEvent> load_events(app::Connection& db, const std::string& id) {
  try {
    Statement st(db, "SELECT at, event FROM agent_events WHERE run_id = ?1 ORDER BY seq");
    st.bind(1, id);
    return read_events(st);
  } catch (const std::exception&) { return {}; }
}

std::vector<StoredEvent> load_events(app::Connection& db, const std::string& id, std::int64_t from,
                                     std::int64_t before) {
  try {
    Statement st(db, "SELECT at, event FROM agent_events WHERE run_id = ?1 AND seq >= ?2 AND seq < ?3 ORDER BY seq");
    st.bind(1, id);
    st.bind(2, from);
    st.bind(3, before);
    return read_events(st);
  } catch (const std::exception&) { return {}; }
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
          c.original =
              std::string(static_cast<const char*>(original.getBlob()), static_cast<std::size_t>(original.getBytes()));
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
      } catch (const SQLite::Exception&) {}
    }
  } catch (const std::exception&) { return {}; }
  return out;
}

meter::RunMeter meter_of_events(const std::vector<StoredEvent>& events, std::string_view state, Harness harness) {
  meter::MeterState m;
  for (const auto& e : events) meter::classify_steps(m, e);
  return meter::meter_snapshot(m.evidence, state, harness);
}

void add_changed_file(std::vector<std::string>& files, const StoredEvent& e) {
  if (const auto* fc = e.event.as<event::FileChanged>()) {
    if (std::find(files.begin(), files.end(), fc->path) == files.end()) files.push_back(fc->path);
  } else if (const auto* n = e.event.as<event::Note>()) {
    if (is_undo_note(n->text)) std::erase_if(files, [&](const std::string& p) { return !undo_left(n->text, p); });
  }
}

std::vector<std::string> changed_files_of_events(const std::vector<StoredEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) add_changed_file(out, e);
  return out;
}

bool is_undo_note(std::string_view note) { return note.starts_with(kUndoNoteLead); }

bool undo_left(std::string_view note, std::string_view path) {
  const auto at = note.find(kUndoLeftLead);
  if (at == std::string_view::npos || path.empty()) return false;
  std::string_view list = note.substr(at + kUndoLeftLead.size());
  if (list.ends_with('.')) list.remove_suffix(1);
  for (std::size_t from = 0; (from = list.find(path, from)) != std::string_view::npos; ++from) {
    const bool starts = from == 0 || list.substr(0, from).ends_with(", ");
    const std::size_t end = from + path.size();
    if (starts && (end == list.size() || list.substr(end).starts_with(", "))) return true;
  }
  return false;
}

Status append_event(app::Connection& db, const std::string& run_id, AgentSessionSummary& summary,
                    const AgentEvent& event) {
  std::int64_t seq = 0;
  try {
    Statement st(db, "SELECT COALESCE(MAX(seq) + 1, 0) FROM agent_events WHERE run_id = ?1");
    st.bind(1, run_id);
    if (st.executeStep()) seq = st.getColumn(0).getInt64();
  } catch (const std::exception& e) { return fail(ErrorCode::io, app::db_error_text(e.what())); }
  StoredEvent stored{time::now_rfc3339(), event};
  meter::MeterState m;
  each_event(db, run_id, [&](const StoredEvent& e) { meter::classify_steps(m, e); });
  meter::classify_steps(m, stored);
  summary.stage = meter::stage_of(m, summary.state, summary.harness).first;
  return apply(db, AppendEvent{run_id, stored.at, event, seq, summary});
}

bool SaveFailureReport::report(const std::string& error) {
  if (warned_.exchange(true)) return false;
  std::fprintf(stderr, "[morrowvane] saving agent runs failed (runs will not survive a restart): %s\n", error.c_str());
  return true;
}

SaveFailureReport& save_failure_report(app::AppState& app) {
  return *app.parts.get_or_manage<SaveFailureReport>([] { return std::make_shared<SaveFailureReport>(); });
}

void persist(app::AppState& app, const RunStoreOp& op) {
  Status s = app.db.with([&](app::Connection& db) { return apply(db, op); });
  const auto* foreign = std::get_if<ForeignRow>(&op);
  if (foreign && s && foreign->then) foreign->then();
  if (!s && !foreign) save_failure_report(app).report(s.error());
}

namespace {

// The bytes of an event's long texts (its call arguments aside, which the store cuts).
std::size_t event_text_size(const AgentEvent& event) {
  return std::visit(
      [](const auto& e) -> std::size_t {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, event::Thinking> || std::is_same_v<E, event::AssistantText> ||
                      std::is_same_v<E, event::Note>)
          return e.text.size();
        else if constexpr (std::is_same_v<E, event::ToolResult>) return e.summary.size() + e.output.size();
        else if constexpr (std::is_same_v<E, event::ToolCall>) return e.summary.size();
        else if constexpr (std::is_same_v<E, event::ApprovalRequest>) return e.preview.size();
        else if constexpr (std::is_same_v<E, event::Error>) return e.message.size();
        else return 0;
      },
      event.v);
}

// What an operation holds in memory while it waits, roughly: its event texts, and a fixed
// share for the rest (the summary, the keys) that also bounds a burst of small operations.
std::size_t op_weight(const RunStoreOp& op) {
  constexpr std::size_t kFixed = 512;
  if (const auto* rows = std::get_if<AppendEvents>(&op)) return rows->bytes.size() + kFixed * (rows->sizes.size() + 1);
  if (const auto* one = std::get_if<AppendEvent>(&op)) return event_text_size(one->event) + kFixed;
  return kFixed;
}

// One run's operations waiting to be applied, and whether a task is draining them. The queue is
// bounded: a pusher waits while what is queued and being written weighs kMaxQueuedBytes or more,
// so a tool that prints faster than SQLite writes is held back through its reader (the runner's
// lines channel fills, its readers stop reading the pipe and the tool blocks on its writes).
// A pusher that meets a full queue whose drain has not started yet (its task still waits on a
// busy pool, maybe behind this very pusher) drains it on its own thread instead of waiting.
//
// What could not be written because saving fails (a full disk) is held, in order, ahead of
// everything pushed after it, and tried again with the next push or once saving works again; it
// does not count against the queue's bound, so a run goes on while the disk is full. What is
// held is bounded too (kMaxHeldBytes): past it the oldest events are let go and `lost` is told.
struct OrderedQueue : std::enable_shared_from_this<OrderedQueue> {
  // Applies a few operations in order (about kBatch events at a time) and gives how many of them
  // are done with (written, or refused for themselves); the rest could not be written for now.
  std::function<std::size_t(const RunStoreOp* ops, std::size_t n)> apply_some;
  Executor exec;
  // Asks for a call once saving works again; null: nothing is held.
  std::function<void(std::function<void()>)> when_saving_works;
  // Told once when held events had to be let go.
  std::function<void()> lost;
  // Hears the failure of an apply_some that threw.
  std::function<void(const std::string& error)> report;
  std::mutex m;
  std::condition_variable lighter;                       // raised as written operations leave the queue
  std::vector<std::pair<RunStoreOp, std::size_t>> ops;   // (operation, weight)
  std::vector<std::pair<RunStoreOp, std::size_t>> held;  // not written for now, in order
  std::size_t weight = 0;                                // of `ops` and of the batch being written
  std::size_t held_weight = 0;
  bool scheduled = false;  // a drain task is handed to `exec` and has not begun
  bool draining = false;   // a drain is applying operations
  bool waiting = false;    // a call is asked for once saving works again
  bool told_lost = false;

  static constexpr std::size_t kBatch = 256;

  void push(RunStoreOp op) {
    const std::size_t w = op_weight(op);
    std::unique_lock lk(m);
    drain_while(lk, [&] { return weight >= kMaxQueuedBytes; });
    ops.emplace_back(std::move(op), w);
    weight += w;
    schedule(lk);
  }

  // Hands a drain to `exec` unless one runs or waits already (the lock held; let go here).
  void schedule(std::unique_lock<std::mutex>& lk) {
    if (draining || scheduled) return;
    scheduled = true;
    lk.unlock();
    exec([self = shared_from_this()] {
      {
        std::lock_guard lk(self->m);
        self->scheduled = false;
        if (self->draining) return;
        self->draining = true;
      }
      self->drain();
    });
  }

  // Returns once everything pushed before is written or held: applied here when no drain runs
  // (one may wait for a busy pool, or for a pool that stopped), else waited for.
  void settle() {
    std::unique_lock lk(m);
    drain_while(lk, [&] { return !ops.empty() || draining; });
  }

  // While `more` holds (checked under the lock, held on entry and on return): waits for the
  // drain under way, or, when none runs, drains here on the calling thread.
  template <typename More>
  void drain_while(std::unique_lock<std::mutex>& lk, More more) {
    while (more()) {
      if (draining) {
        lighter.wait(lk);
        continue;
      }
      draining = true;
      lk.unlock();
      drain();
      lk.lock();
    }
  }

  // settle(), then what is held tried once more here; what is still held after.
  Unsaved flush() {
    std::unique_lock lk(m);
    drain_while(lk, [&] { return !ops.empty() || draining; });
    if (!held.empty()) {
      draining = true;
      lk.unlock();
      drain();
      lk.lock();
      drain_while(lk, [&] { return !ops.empty() || draining; });
    }
    Unsaved u;
    for (const auto& [op, w] : held) {
      if (const auto* rows = std::get_if<AppendEvents>(&op)) u.events += rows->sizes.size();
      else if (std::holds_alternative<AppendEvent>(op)) ++u.events;
      else ++u.other;
    }
    return u;
  }

  // Saving works again: what is held is tried again.
  void retry() {
    std::unique_lock lk(m);
    waiting = false;
    if (held.empty()) return;
    schedule(lk);
  }

  // Keeps taken[from, end) for a later try, in front of what was pushed meanwhile (the lock
  // held), within kMaxHeldBytes; gives whether `lost` is to be told.
  bool hold(std::vector<std::pair<RunStoreOp, std::size_t>>& taken, std::size_t from) {
    std::vector<std::pair<RunStoreOp, std::size_t>> keep;
    keep.reserve(taken.size() - from + held.size());
    for (std::size_t k = from; k < taken.size(); ++k) {
      held_weight += taken[k].second;
      keep.push_back(std::move(taken[k]));
    }
    for (auto& h : held) keep.push_back(std::move(h));
    held = std::move(keep);
    // Past the bound the oldest events go (a run's records and checkpoints stay: the run's
    // state is what a restart needs most).
    bool dropped = false;
    for (std::size_t k = 0; k < held.size() && held_weight > kMaxHeldBytes;) {
      if (std::holds_alternative<AppendEvent>(held[k].first) || std::holds_alternative<AppendEvents>(held[k].first)) {
        held_weight -= held[k].second;
        held.erase(held.begin() + static_cast<std::ptrdiff_t>(k));
        dropped = true;
      } else {
        ++k;
      }
    }
    if (!dropped || told_lost) return false;
    told_lost = true;
    return true;
  }

  // Applies what is held and queued (the caller has set `draining`), taken in batches so that
  // pushers and the drain meet on the lock once per batch, not once per operation.
  void drain() {
    std::vector<std::pair<RunStoreOp, std::size_t>> taken;
    std::vector<RunStoreOp> batch;
    for (;;) {
      std::size_t held_taken = 0;  // the front of `taken` that came from `held`
      {
        std::lock_guard lk(m);
        if (ops.empty() && held.empty()) {
          draining = false;
          lighter.notify_all();
          return;
        }
        taken.swap(held);
        held_taken = taken.size();
        held_weight = 0;
        for (auto& o : ops) taken.push_back(std::move(o));
        ops.clear();
      }
      batch.clear();
      batch.reserve(taken.size());
      for (auto& [op, w] : taken) batch.push_back(std::move(op));
      // A piece is closed once it holds kBatch events (an AppendEvents counts each of its rows):
      // a commit waits for about as many events as when every event was an operation of its own.
      for (std::size_t i = 0; i < batch.size();) {
        std::size_t n = 0;
        std::size_t events = 0;
        std::size_t written = 0;
        while (i + n < batch.size() && (n == 0 || events < kBatch)) {
          const auto* rows = std::get_if<AppendEvents>(&batch[i + n]);
          events += rows ? std::max<std::size_t>(rows->sizes.size(), 1) : 1;
          if (i + n >= held_taken) written += taken[i + n].second;
          ++n;
        }
        std::size_t done = n;
        try {
          done = apply_some(batch.data() + i, n);
        } catch (const std::exception& e) { report(e.what()); }
        if (done < n && when_saving_works) {
          // Saving fails: this operation and every one after it wait, in order.
          bool tell_lost = false;
          {
            std::lock_guard lk(m);
            for (std::size_t k = i + done; k < batch.size(); ++k) taken[k].first = std::move(batch[k]);
            std::size_t queued_weight = 0;
            for (std::size_t k = std::max(i, held_taken); k < batch.size(); ++k) queued_weight += taken[k].second;
            tell_lost = hold(taken, i + done);
            weight -= queued_weight;
            draining = false;
            lighter.notify_all();
          }
          taken.clear();
          if (tell_lost && lost) lost();
          bool ask = false;
          {
            std::lock_guard lk(m);
            ask = !waiting;
            waiting = true;
          }
          if (ask)
            when_saving_works([weak = weak_from_this()] {
              if (auto q = weak.lock()) q->retry();
            });
          return;
        }
        for (std::size_t k = i; k < i + n; ++k) batch[k] = RunStoreOp{};
        i += n;
        std::lock_guard lk(m);
        weight -= written;
        lighter.notify_all();
      }
      taken.clear();
    }
  }
};

StoreQueue queued(std::function<std::size_t(const RunStoreOp*, std::size_t)> apply_some, Executor exec,
                  std::function<void(const std::string&)> report,
                  std::function<void(std::function<void()>)> when_saving_works = nullptr,
                  std::function<void()> lost = nullptr) {
  auto q = std::make_shared<OrderedQueue>();
  q->apply_some = std::move(apply_some);
  q->exec = std::move(exec);
  q->report = std::move(report);
  q->when_saving_works = std::move(when_saving_works);
  q->lost = std::move(lost);
  return {[q](RunStoreOp op) { q->push(std::move(op)); }, [q] { q->settle(); }, [q] { return q->flush(); }};
}

}  // namespace

std::function<void(RunStoreOp)> ordered_callable(std::function<void(const RunStoreOp&)> apply_one, Executor exec) {
  return queued(
             [apply_one = std::move(apply_one)](const RunStoreOp* ops, std::size_t n) {
               for (std::size_t i = 0; i < n; ++i) apply_one(ops[i]);
               return n;
             },
             std::move(exec),
             // No application state: the callable reports its own first failure.
             [report = std::make_shared<SaveFailureReport>()](const std::string& error) { report->report(error); })
      .push;
}

std::function<void(RunStoreOp)> make_store_callable(std::weak_ptr<app::AppState> app, Executor exec,
                                                    std::function<void(std::int64_t, std::int64_t)> stored,
                                                    std::function<void()> lost) {
  return make_store_queue(std::move(app), std::move(exec), std::move(stored), std::move(lost)).push;
}

namespace {

// What one piece of a store's batch came to.
struct Piece {
  std::optional<std::string> failure;
  bool commit_failed = false;
  std::size_t stop = 0;                                        // the first operation not committed
  std::vector<std::pair<std::int64_t, std::int64_t>> written;  // seq ranges, told after the commit
  std::vector<const ForeignRow*> landed;                       // their `then` runs after the lock
};

// Writes ops[from, n) under one commit, the lock held (see make_store_queue).
// While it lives, the connection's commits are not synced (synchronous=NORMAL in WAL) when the
// piece holds a run's events alone: those come by the thousand and nobody was told they were
// saved, while a sync per commit would bound a run's rate by the disk's. The next synced commit
// (any other write) syncs them with it. Everything else keeps the database's FULL.
class EventsUnsynced {
 public:
  EventsUnsynced(app::Connection& db, const RunStoreOp* ops, std::size_t from, std::size_t n) : db_(db) {
    on_ = std::all_of(ops + from, ops + n, [](const RunStoreOp& op) {
      return std::holds_alternative<AppendEvent>(op) || std::holds_alternative<AppendEvents>(op);
    });
    if (on_) on_ = sqlite3_exec(db_.getHandle(), "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~EventsUnsynced() {
    if (on_) (void)sqlite3_exec(db_.getHandle(), "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
  }
  EventsUnsynced(const EventsUnsynced&) = delete;
  EventsUnsynced& operator=(const EventsUnsynced&) = delete;

 private:
  app::Connection& db_;
  bool on_ = false;
};

Piece write_piece(app::Connection& db, const RunStoreOp* ops, std::size_t from, std::size_t n) {
  Piece p;
  p.stop = n;
  const EventsUnsynced unsynced(db, ops, from, n);
  // The batch shares one commit; each operation still rolls back alone on failure.
  bool batch = n - from > 1;
  if (batch) {
    try {
      db.exec("BEGIN");
    } catch (const SQLite::Exception&) { batch = false; }
  }
  {
    Statements q(db);
    // An event followed by another of the same run leaves the summary to that one (the
    // summary is the run's whole state, so only the last of a burst counts); should the
    // later one fail, the earlier one's summary is written after all.
    const AppendEvent* deferred = nullptr;
    for (std::size_t i = from; i < n; ++i) {
      const auto* append = std::get_if<AppendEvent>(&ops[i]);
      const auto* next = i + 1 < n ? std::get_if<AppendEvent>(&ops[i + 1]) : nullptr;
      const bool defer = append && next && next->run_id == append->run_id;
      if (Status s = apply_with(db, q, ops[i], !defer); !s) {
        p.failure = s.error();
        p.stop = i;
        if (deferred) {
          try {
            update_summary(q, *deferred);
          } catch (const std::exception&) {
            // The event's row stands; the summary follows with the next write.
          }
        }
        break;
      }
      deferred = defer ? append : nullptr;
      if (append) p.written.emplace_back(append->seq, append->seq + 1);
      if (const auto* foreign = std::get_if<ForeignRow>(&ops[i]); foreign && foreign->then) p.landed.push_back(foreign);
      if (const auto* rows = std::get_if<AppendEvents>(&ops[i]); rows && !rows->sizes.empty())
        p.written.emplace_back(rows->first_seq, rows->first_seq + static_cast<std::int64_t>(rows->sizes.size()));
    }
  }
  if (batch && sqlite3_get_autocommit(db.getHandle())) {
    // SQLite undid the whole transaction on the failure (a full disk may): nothing of the
    // piece is written.
    p.stop = from;
    p.written.clear();
    p.landed.clear();
  } else if (batch) {
    try {
      db.exec("COMMIT");
    } catch (const std::exception& e) {
      if (!p.failure) p.failure = app::db_error_text(e.what());
      p.commit_failed = true;
      p.stop = from;
      p.written.clear();
      p.landed.clear();
      try {
        db.exec("ROLLBACK");
      } catch (const SQLite::Exception&) {}
    }
  }
  if (p.failure) db.write_failed(*p.failure);
  return p;
}

}  // namespace

StoreQueue make_store_queue(std::weak_ptr<app::AppState> app, Executor exec,
                            std::function<void(std::int64_t, std::int64_t)> stored, std::function<void()> lost) {
  // What has queued up while the database was busy is applied under one hold of the lock and
  // one commit (about kBatch events, each operation inside its own savepoint, so a failing one
  // rolls back alone; a single event row needs none). An agent's events normally come one at a time and are each
  // committed at once; a burst is stored at the rate of one commit per batch instead of one per event.
  //
  // The first operation that fails ends the piece: what came before it is committed. When the
  // database then says saving fails (the disk is full), it and the rest are held for a later
  // try; otherwise it failed for itself, is reported (a ForeignRow's failure is its writer's to tell)
  // and dropped, and the rest goes on.
  auto apply_some = [app, stored = std::move(stored)](const RunStoreOp* ops, std::size_t n) -> std::size_t {
    auto st = app.lock();
    if (!st) return n;
    std::size_t from = 0;
    while (from < n) {
      const Piece p = st->db.with([&](app::Connection& db) { return write_piece(db, ops, from, n); });
      if (stored)
        for (const auto& [first, end] : p.written) stored(first, end);
      for (const ForeignRow* foreign : p.landed) foreign->then();
      if (!p.failure) return n;
      if (st->db.saving_failed()) return p.stop;
      if (p.commit_failed || !std::holds_alternative<ForeignRow>(ops[p.stop]))
        save_failure_report(*st).report(*p.failure);
      if (p.commit_failed) return n;
      from = p.stop + 1;  // the one that failed for itself is dropped
    }
    return n;
  };
  std::weak_ptr<app::AppState> weak = app;
  auto when_saving_works = [weak](std::function<void()> f) {
    if (auto st = weak.lock()) st->when_saving_works(std::move(f));
  };
  auto report = [weak](const std::string& error) {
    if (auto st = weak.lock()) save_failure_report(*st).report(error);
  };
  return queued(std::move(apply_some), std::move(exec), std::move(report), std::move(when_saving_works),
                std::move(lost));
}

}  // namespace run_store

}  // namespace mv::runs
