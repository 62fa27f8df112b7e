/*
 * Converts flow run records to JSON and back, and stores them as text in one SQLite table. A
 * record goes whole into a single column, with its id and start time copied beside it so that SQL
 * can replace, sort and trim rows without reading the JSON. Decoding throws on a bad member, while
 * listing steps over a row that fails to decode. Each table function creates the table first, so
 * none depends on another having run.
 */
#include "flows/history.hpp"

#include <array>

namespace mv::flows {

namespace {

// Indexed by the numeric value of NodeState, so the order here must match the enum: "skipped" sits
// at index 3, the value of NodeState::skipped. A new state needs its name at the same position in
// this array, or stored records change meaning.
constexpr std::array<std::string_view, 6> kStates{"waiting", "running", "done", "skipped", "failed", "gate"};
constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS flow_runs (id TEXT PRIMARY KEY, started_at TEXT NOT NULL, record TEXT NOT NULL);";

}  // namespace

std::string_view state_name(NodeState s) { return kStates[static_cast<std::size_t>(s)]; }

namespace {

Result<NodeState> state_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kStates.size(); ++i)
    if (kStates[i] == name) return static_cast<NodeState>(i);
  return fail("unknown variant `" + std::string(name) +
              "`, expected one of `waiting`, `running`, `done`, `skipped`, `failed`, `gate`");
}

}  // namespace

json::Ordered NodeRecord::to_json() const {
  return json::Ordered{{"id", id},
                       {"title", title},
                       {"kind", std::string(kind_name(kind))},
                       {"state", std::string(state_name(state))},
                       {"output", output},
                       {"error", json::or_null(error)}};
}

NodeRecord NodeRecord::from_json(const json::Ordered& v) {
  if (!v.is_object()) json::throw_invalid_type(v, "struct NodeRecord");
  NodeRecord r;
  r.id = json::decode<std::string>(required_member(v, "id"));
  r.title = json::decode<std::string>(required_member(v, "title"));
  auto k = kind_from_name(json::decode<std::string>(required_member(v, "kind")));
  // The name lookups report failure as a Result; it is rethrown here so that a caller of from_json
  // meets one kind of error for the whole record.
  if (!k) throw json::DecodeError(k.error());
  r.kind = *k;
  auto s = state_from_name(json::decode<std::string>(required_member(v, "state")));
  if (!s) throw json::DecodeError(s.error());
  r.state = *s;
  r.output = json::decode<std::string>(required_member(v, "output"));
  // The one member that may be absent; the others go through required_member.
  if (auto it = v.find("error"); it != v.end()) r.error = json::decode<std::optional<std::string>>(*it);
  return r;
}

json::Ordered RunRecord::to_json() const {
  json::Ordered ns = json::Ordered::array();
  for (const auto& n : nodes) ns.push_back(n.to_json());
  json::Ordered out{{"id", id},
                    {"flow_name", flow_name},
                    {"started_at", started_at},
                    {"finished_at", finished_at},
                    {"status", status},
                    {"result", result},
                    {"nodes", ns},
                    {"log", log}};
  // Written only when set, and from_json does not read it back, so it reaches live listeners but
  // does not survive a round trip.
  if (save_error) out["save_error"] = *save_error;
  return out;
}

RunRecord RunRecord::from_json(const json::Ordered& v) {
  if (!v.is_object()) json::throw_invalid_type(v, "struct RunRecord");
  RunRecord r;
  r.id = json::decode<std::string>(required_member(v, "id"));
  r.flow_name = json::decode<std::string>(required_member(v, "flow_name"));
  r.started_at = json::decode<std::string>(required_member(v, "started_at"));
  r.finished_at = json::decode<std::string>(required_member(v, "finished_at"));
  r.status = json::decode<std::string>(required_member(v, "status"));
  r.result = json::decode<std::string>(required_member(v, "result"));
  r.nodes = json::decode<std::vector<NodeRecord>>(required_member(v, "nodes"));
  r.log = json::decode<std::vector<std::string>>(required_member(v, "log"));
  return r;
}

namespace history {

Status save_record(app::Connection& db, const RunRecord& record) {
  if (auto s = app::db_run(db, kCreate); !s) return s;
  // Works on a copy so that the caller's record keeps its save_error while the stored text goes
  // without it.
  RunRecord stored = record;
  stored.save_error.reset();
  if (auto s = app::db_run(db, "INSERT OR REPLACE INTO flow_runs (id, started_at, record) VALUES (?1, ?2, ?3)",
                           stored.id, stored.started_at, json::write(stored.to_json()));
      !s)
    return s;
  // Uses the same ordering as list, so the rows dropped are the ones list would show last. Times
  // compare as text, which is chronological only while started_at keeps one format.
  return app::db_run(
      db, "DELETE FROM flow_runs WHERE id NOT IN (SELECT id FROM flow_runs ORDER BY started_at DESC LIMIT ?1)",
      kHistoryKept);
}

Result<std::vector<RunRecord>> list(app::Connection& db, std::uint32_t limit) {
  if (auto s = app::db_run(db, kCreate); !s) return std::move(s).take_error();
  std::vector<RunRecord> out;
  try {
    SQLite::Statement q(db, "SELECT record FROM flow_runs ORDER BY started_at DESC LIMIT ?1");
    q.bind(1, static_cast<std::int64_t>(limit));
    while (q.executeStep()) {
      const char* text = q.getColumn(0).getText();
      auto parsed = json::parse(text ? text : "", {.refuse_duplicates = true});
      // A row that does not parse, or repeats a key, is left out instead of failing the call. It
      // has already counted toward LIMIT, so fewer than limit records can come back even when more
      // rows exist.
      if (!parsed) continue;
      auto rec = json::try_decode<RunRecord>(*parsed);
      if (rec) out.push_back(std::move(*rec));
    }
  } catch (const std::exception& e) { return app::db_failure(e.what()); }
  return out;
}

Status clear(app::Connection& db) {
  if (auto s = app::db_run(db, kCreate); !s) return s;
  return app::db_run(db, "DELETE FROM flow_runs");
}

}  // namespace history

}  // namespace mv::flows
