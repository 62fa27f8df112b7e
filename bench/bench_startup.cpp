// Browser mode's start, on the real program: from exec to its ready line, and its resident
// memory once it idles. MV_BENCH_BASELINE_PROGRAM names another build of the program (an
// earlier commit, say) to measure beside this one in the same run.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "base/process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// VmRSS of a process, in KiB (0 when it cannot be read).
double resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6));
  return 0;
}

void BM_BrowserModeStart(benchmark::State& state, const fs::path& program) {
  // A home of its own; the data folder is made by a first start outside the timing, so each
  // timed start is an ordinary one (database there, migrations done).
  const fs::path home = fs::temp_directory_path() / ("mv-bench-start-" + std::to_string(::getpid()));
  fs::create_directories(home);
  mv::process::Command cmd{.argv = {program.string(), "--serve", "--port", "0"},
                           .env = {{"HOME", home.string()},
                                   {"XDG_DATA_HOME", (home / "data").string()},
                                   {"XDG_CONFIG_HOME", (home / "config").string()},
                                   {"MORROWVANE_NO_BROWSER", "1"}},
                           .unset_env = {"DISPLAY", "WAYLAND_DISPLAY"},
                           .err = mv::process::Stderr::null};
  double rss = 0;
  auto start_once = [&](bool timed) -> bool {
    const auto t0 = Clock::now();
    auto child = mv::process::Child::start(cmd);
    if (!child) {
      state.SkipWithError(child.error().c_str());
      return false;
    }
    auto out = child->take_stdout();
    auto line = out->read_line(std::chrono::seconds(60));
    const auto t1 = Clock::now();
    if (line.status != mv::process::ReadStatus::line || !line.line.text.starts_with("Morrowvane is ready at ")) {
      state.SkipWithError("the program printed no ready line");
      return false;
    }
    if (timed) {
      state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
      // Idle: what it holds a moment after it is ready.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      rss += resident_kib(child->pid());
    }
    child->signal(SIGTERM);
    child->reap();
    return true;
  };
  if (start_once(false))
    for (auto _ : state)
      if (!start_once(true)) break;
  state.counters["idle_rss_MiB"] = benchmark::Counter(rss / 1024.0, benchmark::Counter::kAvgIterations);
  std::error_code ec;
  fs::remove_all(home, ec);
}

const bool registered = [] {
  auto add = [](const std::string& name, const fs::path& program) {
    benchmark::RegisterBenchmark(("BM_BrowserModeStart/" + name).c_str(),
                                 [program](benchmark::State& s) { BM_BrowserModeStart(s, program); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(20);
  };
  add("this_build", MV_PROGRAM_PATH);
  if (const char* baseline = std::getenv("MV_BENCH_BASELINE_PROGRAM"); baseline && *baseline)
    add("baseline", baseline);
  return true;
}();

}  // namespace
