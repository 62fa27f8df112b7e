// Output through a terminal session against the same output into a bare pseudo-terminal, and
// spectrum frames of system audio against parec on the same monitor (both in the same run).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "app/invoke.hpp"
#include "base/http_client.hpp"
#include "base/process.hpp"
#include "shell/browser_server.hpp"
#include "sysaudio/analyzer.hpp"
#include "sysaudio/capture.hpp"
#include "terminal/sessions.hpp"
#include "self_status.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kBytes = std::size_t{100} << 20;

fs::path big_file() {
  static const fs::path p = [] {
    fs::path f = fs::temp_directory_path() / ("mv-bench-term-" + std::to_string(::getpid()) + ".bin");
    std::ofstream out(f, std::ios::binary);
    std::mt19937_64 gen(3);
    std::vector<std::uint64_t> block(1 << 16);
    for (std::size_t done = 0; done < kBytes; done += block.size() * 8) {
      for (auto& v : block) v = gen();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
    std::atexit([] { fs::remove(fs::temp_directory_path() / ("mv-bench-term-" + std::to_string(::getpid()) + ".bin")); });
    return f;
  }();
  return p;
}

// The page side in the same process: counts what arrives, until the exit event.
class CountingPage : public mv::app::Channel {
 public:
  void send(const mv::json::Ordered& m) override {
    if (m.value("type", "") == "data") {
      bytes_ += m["data"].get_ref<const std::string&>().size() / 4 * 3;
      return;
    }
    std::lock_guard lk(m_);
    done_ = true;
    cv_.notify_all();
  }
  void send_bytes(std::vector<std::uint8_t>) override {}
  void wait() {
    std::unique_lock lk(m_);
    cv_.wait_for(lk, 120s, [&] { return done_; });
  }
  std::size_t bytes() const { return bytes_; }

 private:
  std::atomic<std::size_t> bytes_{0};
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
};

// `cat` of 100 MB in a terminal session, to the session's exit event.
void BM_TerminalCat(benchmark::State& state) {
  const fs::path file = big_file();
  ::setenv("SHELL", "/bin/sh", 1);
  auto terms = std::make_shared<mv::terminal::TerminalState>();
  for (auto _ : state) {
    auto page = std::make_shared<CountingPage>();
    auto opened = mv::terminal::terminal_spawn(terms, file.parent_path(), std::nullopt, 80, 24, page);
    if (!opened) {
      state.SkipWithError(opened.error().c_str());
      break;
    }
    auto session = terms->get((*opened)["id"].get<std::string>());
    (void)session->write("stty raw -echo; exec cat " + file.string() + "\n");
    page->wait();
    if (page->bytes() < kBytes) state.SkipWithError("the terminal lost bytes");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_TerminalCat)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The peer: the same `cat` with a bare pseudo-terminal as its output, read here until its end.
void BM_BarePtyCat(benchmark::State& state) {
  const fs::path file = big_file();
  for (auto _ : state) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ::grantpt(master);
    ::unlockpt(master);
    char name[64];
    ::ptsname_r(master, name, sizeof name);
    termios t{};
    ::tcgetattr(master, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(master, TCSANOW, &t);
    mv::process::Command cmd;
    cmd.argv = {"cat", file.string()};
    cmd.terminal = fs::path(name);
    auto child = mv::process::Child::start(cmd);
    if (!child) {
      state.SkipWithError(child.error().c_str());
      ::close(master);
      break;
    }
    std::vector<char> buf(64 * 1024);
    std::size_t got = 0;
    for (;;) {
      ssize_t r = ::read(master, buf.data(), buf.size());
      if (r > 0) got += static_cast<std::size_t>(r);
      else if (r < 0 && errno == EINTR) continue;
      else break;  // EIO: cat has ended and closed the terminal
    }
    child->reap();
    ::close(master);
    if (got < kBytes) state.SkipWithError("the pty lost bytes");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_BarePtyCat)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The outside peer: python3 reading the same `cat` from a bare pseudo-terminal in 64 KiB reads,
// timed inside python from the start of `cat` to the terminal's end.
constexpr const char* kPythonPtyCat = R"py(
import os, pty, subprocess, sys, time, tty
m, s = pty.openpty()
tty.setraw(s)
t0 = time.perf_counter()
p = subprocess.Popen(["cat", sys.argv[1]], stdin=s, stdout=s, stderr=s, close_fds=True)
os.close(s)
n = 0
while True:
    try:
        b = os.read(m, 65536)
    except OSError:
        break
    if not b:
        break
    n += len(b)
t = time.perf_counter() - t0
p.wait()
print(n, t)
)py";

void BM_PythonPtyCat(benchmark::State& state) {
  const fs::path file = big_file();
  for (auto _ : state) {
    mv::process::Command cmd;
    cmd.argv = {"python3", "-c", kPythonPtyCat, file.string()};
    auto out = mv::process::run(cmd);
    std::size_t got = 0;
    double seconds = 0;
    if (out) std::sscanf(out->out.c_str(), "%zu %lf", &got, &seconds);
    if (got < kBytes || seconds <= 0) {
      state.SkipWithError("python3 did not read the whole terminal");
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_PythonPtyCat)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// The same `cat` to a browser-mode page: the session's channel is the page's, and the page reads
// its event stream over loopback (counting the Base64 of the "data" events, until "exit").
void BM_TerminalCatBrowserPage(benchmark::State& state) {
  const fs::path file = big_file();
  ::setenv("SHELL", "/bin/sh", 1);
  auto terms = std::make_shared<mv::terminal::TerminalState>();
  mv::shell::BridgeOptions o;
  o.commands = [terms](mv::app::Invocation& inv) {
    const mv::json::Ordered& args = *inv.args;
    if (inv.command == "terminal_open") {
      auto ch = inv.open_channel(args["onEvent"][mv::app::kChannelRefKey].get<std::uint64_t>());
      auto r = mv::terminal::terminal_spawn(terms, args["projectPath"].get<std::string>(), std::nullopt, 80, 24, ch);
      if (r) inv.reply->ok(*r);
      else inv.reply->err(r.error());
      return true;
    }
    if (inv.command == "terminal_write") {
      auto session = terms->get(args["id"].get<std::string>());
      if (session) (void)session->write(args["data"].get<std::string>());
      inv.reply->ok(nullptr);
      return true;
    }
    return false;
  };
  auto bridge = std::make_shared<mv::shell::Bridge>(std::move(o));
  auto server = std::move(mv::shell::BrowserServer::start(bridge, {}).value());
  const std::string base = "http://127.0.0.1:" + std::to_string(server->port());
  const mv::http::Headers auth = {{"Authorization", "Bearer " + server->token()},
                                  {"Content-Type", "application/json"}};
  const auto client = mv::http::Client::create().value();
  const double rss_before = status_mib("VmRSS:");
  auto invoke = [&](const mv::json::Ordered& body) {
    mv::http::Request req;
    req.method = "POST";
    req.url = base + "/bridge/invoke";
    req.headers = auth;
    req.body = mv::json::write(body);
    auto r = client.send(req);
    if (!r.ok()) return mv::json::Ordered();
    auto parsed = mv::json::parse(r->body);
    return parsed ? *parsed : mv::json::Ordered();
  };
  for (auto _ : state) {
    const std::string page = "bench-" + std::to_string(state.iterations());
    const auto opened = invoke(mv::json::Ordered{{"cmd", "terminal_open"},
                                {"args", {{"projectPath", file.parent_path().string()}, {"onEvent", {{"__channel", 1}}}}},
                                {"page", page}});
    const auto id = opened["value"].value("id", std::string());
    std::size_t bytes = 0;
    std::string pending;
    mv::http::Request events;
    events.url = base + "/bridge/events?page=" + page;
    events.headers = auth;
    events.on_body = [&](std::string_view chunk) {
      pending.append(chunk);
      std::size_t from = 0;
      for (std::size_t end; (end = pending.find("\n\n", from)) != std::string::npos; from = end + 2) {
        const std::string_view ev(pending.data() + from, end - from);
        if (ev.find(R"("type":"exit")") != std::string_view::npos) return mv::http::Flow::stop;
        const auto at = ev.find(R"("data":")");
        if (at == std::string_view::npos) continue;
        const auto close = ev.find('"', at + 8);
        bytes += (close - at - 8) / 4 * 3;
      }
      pending.erase(0, from);
      return mv::http::Flow::proceed;
    };
    const std::string typed = "stty raw -echo; exec cat " + file.string() + "\n";
    (void)invoke(mv::json::Ordered{{"cmd", "terminal_write"}, {"args", {{"id", id}, {"data", typed}}}, {"page", page}});
    (void)client.send(events);
    if (bytes < kBytes) state.SkipWithError("the page lost bytes");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
  // What the program holds once the output has been taken: the session gone, the page kept (this
  // process's page side, its HTTP client, is counted too).
  std::this_thread::sleep_for(500ms);
  state.counters["rss_before_MiB"] = rss_before;
  state.counters["rss_after_MiB"] = status_mib("VmRSS:");
}
BENCHMARK(BM_TerminalCatBrowserPage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// ---- spectrum frames ------------------------------------------------------------------------

// A sound server of this benchmark's own: one null sink at 48 kHz as the default output.
class PulseServer {
 public:
  PulseServer() {
    dir_ = fs::temp_directory_path() / ("mv-bench-pulse-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const std::string socket = (dir_ / "native").string();
    mv::process::Command cmd;
    cmd.argv = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes",
                "-L", "module-native-protocol-unix socket=" + socket + " auth-anonymous=1",
                "-L", "module-null-sink sink_name=bench rate=48000"};
    cmd.env = {{"PULSE_RUNTIME_PATH", dir_.string()}, {"HOME", dir_.string()}};
    cmd.unset_env = {"DBUS_SESSION_BUS_ADDRESS"};  // a name on the session bus only one server may hold
    cmd.out = mv::process::Stdout::null;
    cmd.err = mv::process::Stderr::null;
    if (auto c = mv::process::Child::start(cmd)) child_.emplace(std::move(*c));
    ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    for (int i = 0; i < 500 && !fs::exists(socket); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);
  }
  ~PulseServer() {
    if (child_) {
      child_->kill();
      child_->reap();
    }
    fs::remove_all(dir_);
  }

 private:
  fs::path dir_;
  std::optional<mv::process::Child> child_;
};

double cpu_seconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

class FrameCounter : public mv::app::Channel {
 public:
  void send(const mv::json::Ordered&) override {}
  void send_bytes(std::vector<std::uint8_t>) override { ++frames; }
  std::atomic<std::size_t> frames{0};
};

constexpr auto kListen = 5s;

// Spectrum frames of the default output for 5 s: this process's processor time per second of
// capture (the server's loop thread, the worker, the frames' delivery to a channel).
void BM_SpectrumFrames(benchmark::State& state) {
  PulseServer server;
  for (auto _ : state) {
    auto page = std::make_shared<FrameCounter>();
    auto sys = mv::sysaudio::make_sysaudio();
    auto out = mv::sysaudio::sysaudio_start(*sys, 1, page);
    if (!out.ok) {
      state.SkipWithError(out.error.message.c_str());
      break;
    }
    std::this_thread::sleep_for(1s);  // past the stream's start
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    const std::size_t f0 = page->frames;
    std::this_thread::sleep_for(kListen);
    ::getrusage(RUSAGE_SELF, &after);
    const std::size_t f1 = page->frames;
    mv::sysaudio::sysaudio_stop(*sys, 1);
    const double secs = std::chrono::duration<double>(kListen).count();
    state.counters["cpu_ms_per_s"] = (cpu_seconds(after) - cpu_seconds(before)) * 1000.0 / secs;
    state.counters["frames_per_s"] = static_cast<double>(f1 - f0) / secs;
  }
}
BENCHMARK(BM_SpectrumFrames)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The peer: parec recording the same monitor in the same format, to /dev/null.
void BM_ParecMonitor(benchmark::State& state) {
  PulseServer server;
  for (auto _ : state) {
    pid_t pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      // Fragments of 1024 frames, as the capture asks for (parec would otherwise take 2 s ones).
      ::execlp("parec", "parec", "--latency-msec=21", "--format=float32le", "--rate=48000", "--channels=2", "-d", "@DEFAULT_MONITOR@",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::this_thread::sleep_for(1s + kListen);
    ::kill(pid, SIGTERM);
    int status = 0;
    rusage u{};
    ::wait4(pid, &status, 0, &u);
    // The whole life of parec, its start included, over the time it recorded.
    state.counters["cpu_ms_per_s"] = cpu_seconds(u) * 1000.0 / std::chrono::duration<double>(1s + kListen).count();
  }
}
BENCHMARK(BM_ParecMonitor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

namespace {
// The analysis alone: one second of stereo at 48 kHz, pushed in blocks as the server hands them.
void BM_AnalyzeOneSecond(benchmark::State& state) {
  std::vector<float> block(1024 * 2, 0.25f);
  std::size_t frames = 0;
  const auto sink = [&](std::vector<std::uint8_t>) {
    ++frames;
    return true;
  };
  mv::sysaudio::AudioAnalyzer a(48000, 2);
  for (auto _ : state)
    for (int i = 0; i < 47; ++i) a.push(block.data(), block.size(), sink);
  benchmark::DoNotOptimize(frames);
}
BENCHMARK(BM_AnalyzeOneSecond)->Unit(benchmark::kMillisecond);
}  // namespace
