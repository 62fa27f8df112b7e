// The built-in agent: search against grep over the same tree, the line diff at its table bound
// against diff(1), the plain-JSON call scanner against parsing the same reply, one loop step
// against a bare HTTP round trip to the same stand-in, and a whole 300-step run into a real store
// against its two peers: the same requests sent bare, and the same rows inserted by bare SQLite.
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "agent/diff.hpp"
#include "agent/runner.hpp"
#include "agent/search.hpp"
#include "agent/tools.hpp"
#include "app/app_state.hpp"
#include "app/runtime.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "preview/registry.hpp"
#include "runs/live_runs.hpp"
#include "runs/store.hpp"
#include "usage/recording.hpp"
#ifdef MV_BENCH_STANDIN
#include "support/fake_model_servers.hpp"
#include "support/marked_stream.hpp"
#include "support/standin.hpp"
#endif

namespace {

namespace fs = std::filesystem;
using namespace mv;

// 20,000 small text files in 200 folders, plus a build folder that is skipped.
const fs::path& tree() {
  static const fs::path root = [] {
    fs::path r = fs::temp_directory_path() / "mv-bench-search-tree";
    if (!fs::exists(r / "done")) {
      fs::remove_all(r);
      for (int d = 0; d < 200; ++d) {
        fs::create_directories(r / ("d" + std::to_string(d)));
        for (int f = 0; f < 100; ++f) {
          std::ofstream out(r / ("d" + std::to_string(d)) / ("f" + std::to_string(f) + ".txt"));
          for (int l = 0; l < 20; ++l) out << "some ordinary line of text number " << l << " in file " << f << "\n";
        }
      }
      fs::create_directories(r / "build");
      std::ofstream(r / "build" / "x.txt") << "zqxjzqxj\n";
      std::ofstream(r / "done") << "";
    }
    return fs::canonical(r);
  }();
  return root;
}

void BM_SearchNoMatch(benchmark::State& state) {
  const auto& root = tree();
  for (auto _ : state) {
    auto r = agent::search_tool(root, "zqxj[0-9]+", ".");
    if (!r || *r != "No matches.") state.SkipWithError("unexpected search result");
  }
}
BENCHMARK(BM_SearchNoMatch)->Unit(benchmark::kMillisecond);

void BM_GrepNoMatch(benchmark::State& state) {
  const auto& root = tree();
  process::Command cmd;
  cmd.argv = {"grep", "-rnE", "--binary-files=without-match"};
  for (const char* d : {".git", "node_modules", ".venv", "venv", "__pycache__", ".next", "target", "build", "dist"})
    cmd.argv.push_back(std::string("--exclude-dir=") + d);
  cmd.argv.push_back("zqxj[0-9]+");
  cmd.argv.push_back(root.string());
  for (auto _ : state) {
    auto r = process::run(cmd);
    if (!r || r->status.code != 1) state.SkipWithError("grep found something or failed");
  }
}
BENCHMARK(BM_GrepNoMatch)->Unit(benchmark::kMillisecond);

std::string numbered(int n, const char* word) {
  std::string s;
  for (int i = 0; i < n; ++i) s += std::string(word) + " " + std::to_string(i) + "\n";
  return s;
}

void BM_LineDiff2000x2000(benchmark::State& state) {
  const std::string a = numbered(2000, "old"), b = numbered(2000, "new");
  for (auto _ : state) benchmark::DoNotOptimize(agent::line_diff("f", std::string_view(a), b));
}
BENCHMARK(BM_LineDiff2000x2000)->Unit(benchmark::kMillisecond);

void BM_DiffProgram2000x2000(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path();
  std::ofstream(dir / "mv-bench-diff-a") << numbered(2000, "old");
  std::ofstream(dir / "mv-bench-diff-b") << numbered(2000, "new");
  process::Command cmd;
  cmd.argv = {"diff", "-u", (dir / "mv-bench-diff-a").string(), (dir / "mv-bench-diff-b").string()};
  for (auto _ : state) benchmark::DoNotOptimize(process::run(cmd));
}
BENCHMARK(BM_DiffProgram2000x2000)->Unit(benchmark::kMillisecond);

// A 1 MiB reply: prose around write_file calls with large contents.
std::string big_reply() {
  std::string s;
  while (s.size() < (1u << 20)) {
    s += "Some prose before the call. ";
    json::Ordered call = {{"name", "write_file"}, {"arguments", {{"path", "a.txt"}, {"content", std::string(4000, 'x') + "} {\""}}}};
    s += json::write(call) + "\n";
  }
  return s;
}

void BM_ExtractJsonToolCalls1MiB(benchmark::State& state) {
  const std::string text = big_reply();
  for (auto _ : state) benchmark::DoNotOptimize(agent::extract_json_tool_calls(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ExtractJsonToolCalls1MiB)->Unit(benchmark::kMillisecond);

void BM_ParseJson1MiB(benchmark::State& state) {
  // The same calls as one JSON array, parsed by the JSON module.
  std::string text = "[";
  const std::string reply = big_reply();
  for (const auto& c : agent::extract_json_tool_calls(reply)) {
    if (text.size() > 1) text += ",";
    text += json::write(json::Value{{"name", c.name}, {"arguments", c.arguments}});
  }
  text += "]";
  for (auto _ : state) benchmark::DoNotOptimize(json::parse_sorted(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseJson1MiB)->Unit(benchmark::kMillisecond);

#ifdef MV_BENCH_STANDIN
namespace models = mv::testing::models;

json::Ordered list_call(int i) {
  json::Ordered call = {{"function", {{"name", "list_files"}, {"arguments", {{"path", "d" + std::to_string(i % 2)}, {"depth", 1 + i % 5}}}}}};
  return models::json_reply(200, {{"message", {{"role", "assistant"}, {"content", ""}, {"tool_calls", json::Ordered::array({call})}}},
                                  {"done", true}});
}

runs::AgentConfig read_only_config(const std::string& project, const std::string& objective, std::uint32_t steps) {
  runs::AgentConfig c;
  c.project_path = project;
  c.model = "m";
  c.objective = objective;
  c.access = runs::AccessMode::read_only;
  c.max_steps = steps;
  return c;
}

// One step of the loop: the request, reading the reply, the dispatcher and a small file tool.
void BM_LoopStep(benchmark::State& state) {
  const int steps = 50;
  fs::path dir = fs::temp_directory_path() / "mv-bench-loop";
  fs::create_directories(dir / "d0");
  fs::create_directories(dir / "d1");
  std::vector<json::Ordered> replies;
  for (int i = 0; i < steps; ++i) replies.push_back(list_call(i));
  mv::testing::Standin server(models::script({models::ollama_route(replies)}));
  const std::string script = models::script({models::ollama_route(replies)});
  auto client = http::Client::create().value();
  for (auto _ : state) {
    state.PauseTiming();
    server.set_script(script);
    server.clear_requests();
    auto run = runs::new_live_run("bench", read_only_config(dir.string(), "x", steps), fs::canonical(dir).string(), [](const runs::AgentEvent&) {});
    state.ResumeTiming();
    agent::run(run, agent::RunnerOptions{client, providers::LocalTarget{server.base_url()}});
  }
  state.SetItemsProcessed(state.iterations() * steps);
}
BENCHMARK(BM_LoopStep)->Unit(benchmark::kMillisecond)->Iterations(5);

// The bare round trip: the same request body size, the same reply, no loop.
void BM_BareChatRoundTrip(benchmark::State& state) {
  const int steps = 50;
  std::vector<json::Ordered> replies;
  for (int i = 0; i < steps; ++i) replies.push_back(list_call(i));
  mv::testing::Standin server(models::script({models::ollama_route(replies)}));
  const std::string script = models::script({models::ollama_route(replies)});
  auto client = http::Client::create().value();
  http::Request req;
  req.method = "POST";
  req.url = server.base_url() + "/api/chat";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::string(4000, ' ');
  for (auto _ : state) {
    state.PauseTiming();
    server.set_script(script);
    server.clear_requests();
    state.ResumeTiming();
    for (int i = 0; i < steps; ++i) {
      auto r = client.send(req);
      benchmark::DoNotOptimize(json::parse(r->body));
    }
  }
  state.SetItemsProcessed(state.iterations() * steps);
}
BENCHMARK(BM_BareChatRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(5);
// ---- a whole run into a real store ---------------------------------------------------------

constexpr int kRunSteps = 300;

// Each step one list_files call, answered with the local runtime's usage figures, then a final
// answer: the run ends done after kRunSteps + 1 requests.
std::string run_script() {
  std::vector<json::Ordered> replies;
  for (int i = 0; i < kRunSteps; ++i) {
    json::Ordered call = {{"function", {{"name", "list_files"}, {"arguments", {{"path", "d" + std::to_string(i % 2)}, {"depth", 1 + i % 5}}}}}};
    replies.push_back(models::json_reply(
        200, {{"message", {{"role", "assistant"}, {"content", "Looking at step " + std::to_string(i) + "."},
                           {"tool_calls", json::Ordered::array({call})}}},
              {"done", true}, {"prompt_eval_count", 1000 + i}, {"eval_count", 20}}));
  }
  replies.push_back(models::json_reply(
      200, {{"message", {{"role", "assistant"}, {"content", "DONE: listed everything."}}}, {"done", true}}));
  return models::script({models::ollama_route(replies)});
}

struct RunBench {
  fs::path project;
  mv::testing::Standin server{run_script()};
  http::Client client = http::Client::create().value();
  std::shared_ptr<preview::PreviewRegistry> previews = std::make_shared<preview::PreviewRegistry>();

  RunBench() : project(fs::temp_directory_path() / "mv-bench-run300") {
    for (int d = 0; d < 2; ++d)
      for (int f = 0; f < 20; ++f) {
        fs::create_directories(project / ("d" + std::to_string(d)) / ("sub" + std::to_string(f % 4)));
        std::ofstream(project / ("d" + std::to_string(d)) / ("sub" + std::to_string(f % 4)) / ("f" + std::to_string(f) + ".txt")) << "x\n";
      }
    // The rest of an ordinary project, which the look for a page to preview walks.
    for (int d = 0; d < 50; ++d) {
      fs::create_directories(project / "src" / ("m" + std::to_string(d)));
      for (int f = 0; f < 20; ++f) std::ofstream(project / "src" / ("m" + std::to_string(d)) / ("f" + std::to_string(f) + ".cpp")) << "int x;\n";
    }
    project = fs::canonical(project);
  }

  // The stand-in's script set afresh and its record emptied, as the bare requests' peer has it
  // before its timing starts: not part of a run.
  void ready() {
    static const std::string script = run_script();
    server.set_script(script);
    server.clear_requests();
  }

  // One run into a fresh store, as the program starts one: the store on the blocking pool, usage
  // recorded; done when the store holds the run's last event.
  struct Outcome {
    runs::LiveRunPtr run;  // its summary read by the caller, outside the timing
    std::int64_t events = 0;
  };
  Outcome run_once(const std::shared_ptr<app::AppState>& state, app::Runtime& rt, std::uint64_t* usage) {
    auto run = runs::new_live_run("run300", read_only_config(project.string(), "List every folder.", kRunSteps + 1), project.string(), [](const runs::AgentEvent&) {});
    run->usage_recorder.set([usage](const usage::UsageCall& u) { *usage += u.input; });
    runs::attach_store(*run, std::weak_ptr<app::AppState>(state), [&rt](std::function<void()> t) { rt.blocking(std::move(t)); });
    runs::push_event(*run, runs::event::Status{runs::kRunning});
    agent::RunnerOptions options{client, providers::LocalTarget{server.base_url()}};
    options.previews = previews;
    agent::run(run, std::move(options));
    const std::int64_t events =
        run->with_state([](runs::RunState& st) { return st.first_seq + static_cast<std::int64_t>(st.events.size()); });
    for (;;) {
      const std::int64_t last = state->db.with([&](app::Connection& db) {
        SQLite::Statement q(db, "SELECT last_seq FROM agent_runs WHERE id = 'run300'");
        return q.executeStep() ? q.getColumn(0).getInt64() : std::int64_t{-1};
      });
      if (last + 1 >= events) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return {run, events};
  }
};

RunBench& run_bench() {
  static RunBench b;
  return b;
}

struct Store {
  files::TempDir dir;
  std::shared_ptr<app::AppState> state;
};
Store fresh_store() {
  auto d = files::TempDir::create("mv-bench-run300-");
  if (!d) std::abort();
  auto s = app::AppState::open(d->path());
  if (!s) std::abort();
  return Store{std::move(*d), *s};
}

// The requests one run sent and the rows it stored, for the peers.
struct Captured {
  std::vector<std::string> bodies;
  std::vector<std::pair<std::string, std::string>> events;  // (at, event)
  std::vector<std::string> summaries;
};
const Captured& captured() {
  static const Captured c = [] {
    Captured out;
    auto& b = run_bench();
    auto store = fresh_store();
    app::Runtime rt({1, 4});
    std::uint64_t usage = 0;
    b.ready();
    b.run_once(store.state, rt, &usage);
    for (const auto& r : b.server.requests()) out.bodies.push_back(mv::testing::base64_decode(r["body_base64"].get<std::string>()));
    store.state->db.with([&](app::Connection& db) {
      SQLite::Statement q(db, "SELECT at, event FROM agent_events WHERE run_id = 'run300' ORDER BY seq");
      while (q.executeStep()) out.events.emplace_back(q.getColumn(0).getString(), q.getColumn(1).getString());
      SQLite::Statement s(db, "SELECT summary FROM agent_runs WHERE id = 'run300'");
      if (s.executeStep()) out.summaries.push_back(s.getColumn(0).getString());
    });
    return out;
  }();
  return c;
}

// The whole run: its own time is this less the model's (BM_Run300BareRequests).
void BM_Run300Steps(benchmark::State& state) {
  auto& b = run_bench();
  std::uint64_t usage = 0;
  std::uint64_t events = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Made and closed (its log folded into the file, the folder removed) outside the timing.
    auto store = std::make_optional(fresh_store());
    auto rt = std::make_unique<app::Runtime>(app::RuntimeOptions{1, 4});
    b.ready();
    state.ResumeTiming();
    const auto out = b.run_once(store->state, *rt, &usage);
    state.PauseTiming();
    const auto summary = runs::run_snapshot(*out.run).summary;
    if (summary.state != runs::kDone || summary.steps != kRunSteps + 1) state.SkipWithError("the run did not end done");
    events += static_cast<std::uint64_t>(out.events);
    rt.reset();
    store.reset();
    state.ResumeTiming();
  }
  benchmark::DoNotOptimize(usage);
  state.counters["ms_per_step"] = benchmark::Counter(static_cast<double>(state.iterations() * kRunSteps) / 1000.0,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Run300Steps)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The model's part: the same request bodies the run sent, posted bare and their replies parsed.
void BM_Run300BareRequests(benchmark::State& state) {
  auto& b = run_bench();
  const auto& c = captured();
  const std::string script = run_script();
  http::Request req;
  req.method = "POST";
  req.url = b.server.base_url() + "/api/chat";
  req.headers = {{"Content-Type", "application/json"}};
  for (auto _ : state) {
    state.PauseTiming();
    b.server.set_script(script);
    b.server.clear_requests();
    state.ResumeTiming();
    for (const auto& body : c.bodies) {
      req.body = body;
      auto r = b.client.send(req);
      benchmark::DoNotOptimize(json::parse(r->body));
    }
  }
  state.counters["ms_per_step"] = benchmark::Counter(static_cast<double>(state.iterations() * kRunSteps) / 1000.0,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Run300BareRequests)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The store's peer: the same rows the run stored, each event inserted with its run row updated,
// one transaction each, statements prepared once, on the same kind of file.
void BM_Run300BareSqlite(benchmark::State& state) {
  const auto& c = captured();
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_optional(fresh_store());
    auto run = runs::new_live_run("run300", read_only_config("/w/p", "List every folder.", kRunSteps + 1), "/w/p", nullptr);
    store->state->db.with([&](app::Connection& db) {
      (void)runs::run_store::apply(db, runs::UpsertRun{run->config, runs::run_snapshot(*run).summary});
    });
    state.ResumeTiming();
    store->state->db.with([&](app::Connection& db) {
      SQLite::Statement ins(db, "INSERT OR REPLACE INTO agent_events(run_id, seq, at, event) VALUES (?1,?2,?3,?4)");
      SQLite::Statement upd(db,
                            "UPDATE agent_runs SET summary = ?2, state = ?3, updated_at = ?4, last_seq = ?5 "
                            "WHERE id = ?1 AND last_seq < ?5");
      for (std::size_t i = 0; i < c.events.size(); ++i) {
        SQLite::Transaction tx(db);
        ins.reset();
        ins.bind(1, "run300");
        ins.bind(2, static_cast<std::int64_t>(i));
        ins.bind(3, c.events[i].first);
        ins.bind(4, c.events[i].second);
        ins.exec();
        upd.reset();
        upd.bind(1, "run300");
        upd.bind(2, c.summaries.front());
        upd.bind(3, "running");
        upd.bind(4, c.events[i].first);
        upd.bind(5, static_cast<std::int64_t>(i));
        upd.exec();
        tx.commit();
      }
    });
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * c.events.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Run300BareSqlite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
#endif

}  // namespace
