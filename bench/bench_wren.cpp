// The built-in agent: search against grep over the same tree, the line diff at its table bound
// against diff(1), the plain-JSON call scanner against parsing the same reply, and one loop step
// against a bare HTTP round trip to the same stand-in.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "agent/diff.hpp"
#include "agent/runner.hpp"
#include "agent/search.hpp"
#include "agent/tools.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "runs/live_runs.hpp"
#ifdef MV_BENCH_STANDIN
#include "support/fake_model_servers.hpp"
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
    runs::AgentConfig c;
    c.project_path = dir.string();
    c.model = "m";
    c.objective = "x";
    c.access = runs::AccessMode::read_only;
    c.max_steps = steps;
    auto run = runs::new_live_run("bench", c, fs::canonical(dir).string(), [](const runs::AgentEvent&) {});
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
#endif

}  // namespace
