// Tool servers: echo round trips to server-everything (one at a time, and 64 in flight), the
// time from start to tools listed, and a 5 MB read_text_file through server-filesystem; each
// beside the same work done by a bare Python JSON-lines client (bench/mcp_peer.py), in the
// same run.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "mcp/client.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using mv::mcp::McpClient;
using mv::mcp::McpServer;

// Times tool calls made through McpClient to real server processes and pairs each measure with a
// Python script doing the same task. server() describes a server program, start() launches it or
// marks the benchmark as skipped, and peer() runs the script and returns the seconds it prints.
// Every benchmark reports manual time, so on the client's side starting the server counts only in
// BM_McpConnect, and shutting it down counts nowhere.
constexpr int kCalls = 2000;
constexpr int kInFlight = 64;

fs::path source_dir() { return fs::path(MV_BENCH_SOURCE_DIR); }
fs::path peer_bin(const char* name) { return source_dir() / "tests" / "peers" / "node_modules" / ".bin" / name; }

McpServer server(const char* bin, std::vector<std::string> args = {}) {
  McpServer s;
  s.name = bin;
  s.command = peer_bin(bin).string();
  s.args = std::move(args);
  return s;
}

// Returns an empty optional once the benchmark has been marked as skipped, so callers need only
// return. The program is looked for first because a missing one then gives a message naming the
// set-up script rather than a launch error.
std::optional<McpClient> start(benchmark::State& st, const McpServer& s) {
  if (!fs::exists(s.command)) {
    st.SkipWithError("the test peers are not installed (scripts/setup)");
    return std::nullopt;
  }
  auto r = McpClient::start(s, std::chrono::seconds(30));
  if (auto* e = std::get_if<mv::mcp::McpStartError>(&r)) {
    st.SkipWithError(e->message.c_str());
    return std::nullopt;
  }
  return std::get<McpClient>(std::move(r));
}

// The peer's own timing of one run, in seconds.
double peer(benchmark::State& st, std::vector<std::string> args) {
  mv::process::Command cmd;
  cmd.argv = {"python3", (source_dir() / "bench" / "mcp_peer.py").string()};
  for (auto& a : args) cmd.argv.push_back(std::move(a));
  auto out = mv::process::run(cmd);
  if (!out || !out->status.success()) {
    st.SkipWithError("the python peer did not run");
    // The callers still pass this zero to SetIterationTime; the skip mark set just before makes
    // the benchmark report an error, not a time of 0.
    return 0;
  }
  return std::strtod(out->out.c_str(), nullptr);
}

void BM_McpEchoSequential(benchmark::State& st) {
  auto c = start(st, server("mcp-server-everything"));
  if (!c) return;
  const mv::json::Value args = {{"message", "hi"}};
  for (auto _ : st) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
      auto r = c->call_tool("echo", args, std::chrono::seconds(30));
      if (!r) st.SkipWithError(r.error().c_str());
    }
    st.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  // One iteration is a batch of 2,000 calls, so three make 6,000, divided by the summed manual
  // time: 1.5 seconds in all would show as 4,000 calls per second.
  st.counters["calls_per_s"] = benchmark::Counter(kCalls * st.iterations(), benchmark::Counter::kIsRate);
  c->shutdown();
}
BENCHMARK(BM_McpEchoSequential)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_McpEchoSequentialPython(benchmark::State& st) {
  for (auto _ : st)
    st.SetIterationTime(peer(st, {"echo-seq", std::to_string(kCalls), peer_bin("mcp-server-everything").string()}));
  st.counters["calls_per_s"] = benchmark::Counter(kCalls * st.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_McpEchoSequentialPython)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_McpEchoInFlight(benchmark::State& st) {
  auto c = start(st, server("mcp-server-everything"));
  if (!c) return;
  const mv::json::Value args = {{"message", "hi"}};
  for (auto _ : st) {
    // The threads draw call numbers from this shared counter. fetch_add returns the value before
    // the addition, so 0 to 1999 each lead to one call, and every thread stops at its first number
    // of 2000 or more. Exactly 2,000 calls are made however the threads interleave. Declaring it
    // inside the loop starts each pass at zero.
    std::atomic<int> next{0};
    const auto t0 = Clock::now();
    std::vector<std::thread> callers;
    for (int k = 0; k < kInFlight; ++k)
      callers.emplace_back([&] {
        while (next.fetch_add(1) < kCalls) (void)c->call_tool("echo", args, std::chrono::seconds(30));
      });
    // Joining comes before the clock is read, so the last reply is counted, and before the counter
    // and the vector go out of scope, since the threads use the counter by reference.
    for (auto& t : callers) t.join();
    st.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  st.counters["calls_per_s"] = benchmark::Counter(kCalls * st.iterations(), benchmark::Counter::kIsRate);
  c->shutdown();
}
BENCHMARK(BM_McpEchoInFlight)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_McpEchoInFlightPython(benchmark::State& st) {
  for (auto _ : st)
    st.SetIterationTime(peer(st, {"echo-par", std::to_string(kCalls), std::to_string(kInFlight),
                                  peer_bin("mcp-server-everything").string()}));
  st.counters["calls_per_s"] = benchmark::Counter(kCalls * st.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_McpEchoInFlightPython)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_McpConnect(benchmark::State& st) {
  const McpServer s = server("mcp-server-everything");
  for (auto _ : st) {
    const auto t0 = Clock::now();
    auto c = start(st, s);
    if (!c) return;
    auto tools = c->list_tools(std::chrono::seconds(30));
    // The time is taken before the result is checked and the server shut down, so the span covers
    // just the launch and the tool list.
    st.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!tools) st.SkipWithError(tools.error().c_str());
    c->shutdown();
  }
}
BENCHMARK(BM_McpConnect)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_McpConnectPython(benchmark::State& st) {
  for (auto _ : st) st.SetIterationTime(peer(st, {"connect", peer_bin("mcp-server-everything").string()}));
}
BENCHMARK(BM_McpConnectPython)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// A 5 MB text file in a folder of its own, served by server-filesystem. The server sends a file's
// text twice in one line (the content and its structured copy), and a larger file would make that
// line longer than the client takes (16 MiB).
struct BigFile {
  fs::path dir, file;
  BigFile() {
    dir = fs::temp_directory_path() / ("mv-bench-mcp-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    file = dir / "big.txt";
    std::ofstream out(file, std::ios::binary);
    // 99 characters and a newline make 100 bytes, and 50,000 lines make exactly 5,000,000, the
    // length BM_McpLargeRead checks for. Sent twice, that is about 10 MB, below the 16 MiB line
    // limit.
    const std::string line = std::string(99, 'x') + "\n";
    for (int i = 0; i < 50000; ++i) out << line;
  }
  ~BigFile() {
    // The overload with an error code does not throw on a failed removal; an exception leaving a
    // destructor would end the program.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_McpLargeRead(benchmark::State& st) {
  BigFile big;
  // The server receives the file's folder as its argument. big is declared before the client, so
  // the folder is deleted only after the client is gone.
  auto c = start(st, server("mcp-server-filesystem", {big.dir.string()}));
  if (!c) return;
  const mv::json::Value args = {{"path", big.file.string()}};
  for (auto _ : st) {
    const auto t0 = Clock::now();
    auto r = c->call_tool("read_text_file", args, std::chrono::seconds(60));
    st.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    // A text shorter than the file means part of it was lost, and the time would then be for a
    // smaller read.
    if (!r || r->text.size() < 5'000'000) st.SkipWithError("short read");
  }
  c->shutdown();
}
BENCHMARK(BM_McpLargeRead)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_McpLargeReadPython(benchmark::State& st) {
  BigFile big;
  for (auto _ : st)
    st.SetIterationTime(
        peer(st, {"read", big.file.string(), peer_bin("mcp-server-filesystem").string(), big.dir.string()}));
}
BENCHMARK(BM_McpLargeReadPython)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
