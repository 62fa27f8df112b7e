// The phone's event stream: how long an event takes from push_event to the stream's body, with
// 1 and 50 watchers of one run, against the same stream when the event is added without waking
// its readers (the 400 ms poll alone, as the stream would be without the wake).
#ifdef MV_BENCH_STANDIN
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/app_state.hpp"
#include "base/files.hpp"
#include "remote/router.hpp"
#include "runs/live_runs.hpp"
#include "support/command_driver.hpp"

namespace {

using namespace mv;
using Clock = std::chrono::steady_clock;

// A body that notes when its latest piece arrived.
class StampBody final : public remote::BodyWriter {
 public:
  // Only pieces that begin with "data: " count as events; anything else the stream writes is
  // ignored. The time is taken here, on the writing thread, so the delay in waking the waiting
  // benchmark is not measured.
  void push(std::string piece) override {
    std::lock_guard lk(m_);
    if (piece.starts_with("data: ")) {
      ++events_;
      at_ = Clock::now();
      cv_.notify_all();
    }
  }
  void end() override {}
  bool closed() const override { return gone_; }
  // Blocks until n events in total have arrived since the body was made, and returns at once if
  // they already have. The result is the latest arrival, which is the nth event's only because the
  // caller adds one event at a time. There is no timeout, so a lost event hangs the benchmark.
  Clock::time_point wait_for(std::size_t n) {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return events_ >= n; });
    return at_;
  }
  bool gone_ = false;

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::size_t events_ = 0;
  Clock::time_point at_;
};

// Calls that would start or continue a run just fail, as the benchmark only reads a stream. The
// app is held by reference and must outlive the host.
class BenchHost final : public remote::RemoteHost {
 public:
  BenchHost(std::shared_ptr<app::AppState> s, app::AppHandle& a) : s_(std::move(s)), a_(a) {}
  app::AppState& app_state() override { return *s_; }
  app::AppHandle& app() override { return a_; }
  Result<std::string> start_run(runs::AgentConfig) override { return fail("no"); }
  Result<std::string> resume_run(const std::string&, runs::AgentConfig) override { return fail("no"); }
  Result<std::string> follow_up(const std::string&, std::string, std::optional<runs::AccessMode>,
                                std::optional<runs::Harness>, std::optional<std::string>) override {
    return fail("no");
  }
  GitPrograms git_programs() override { return {"git", "gh"}; }

 private:
  std::shared_ptr<app::AppState> s_;
  app::AppHandle& a_;
};

void event_latency(benchmark::State& bench, bool wake) {
  const int watchers = static_cast<int>(bench.range(0));
  auto dir = files::TempDir::create("mv-bench-remote-");
  if (!dir) std::abort();
  auto st = app::AppState::open(dir->path());
  if (!st) std::abort();
  testing::TestApp app({2, 8});
  auto live = std::make_shared<runs::LiveRuns>();
  // The handler's app and the registration of the run below share this one registry, which is how
  // the request can find "bench-run".
  app.states().manage(live);
  auto server = std::make_shared<remote::ServerState>();
  server->host = std::make_shared<BenchHost>(*st, app);
  server->auth = std::make_shared<remote::AuthStore>(std::vector<remote::Device>{{"d1", "Bench", "", ""}});
  server->web_files = std::make_shared<remote::WebFiles>(std::nullopt);
  server->peer_allowed = [](const boost::asio::ip::address&) { return true; };
  const std::string token(64, 'a');
  // The server keeps the token's digest under the device's id, while each request carries the
  // token itself.
  server->auth->tokens["d1"] = remote::token_digest(token);
  auto handler = remote::router(server);
  runs::AgentConfig c;
  c.project_path = dir->path().string();
  auto run = runs::new_live_run("bench-run", c, c.project_path, nullptr);
  runs::register_live_run(*live, run);

  std::vector<std::shared_ptr<StampBody>> bodies;
  for (int i = 0; i < watchers; ++i) {
    remote::Request req;
    req.method = "GET";
    req.path = "/api/agents/bench-run/events";
    req.headers = {{"authorization", "Bearer " + token}};
    req.peer = boost::asio::ip::make_address("100.64.0.9");
    auto body = std::make_shared<StampBody>();
    bodies.push_back(body);
    std::promise<remote::Response> done;
    auto answer = done.get_future();
    handler.handle(req, [&done](remote::Response r) { done.set_value(std::move(r)); });
    // get() waits for the handler's callback, which refers to the local promise, before the loop's
    // scope ends.
    answer.get().stream(body);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // every first pass is over
  std::vector<double> ms;
  std::size_t n = 0;
  for (auto _ : bench) {
    ++n;
    const auto t0 = Clock::now();
    if (wake) {
      runs::push_event(*run, runs::event::Note{"tick"});
    } else {
      // Appends straight to the run's list, bypassing push_event and its wake, so watchers find
      // the event at their next poll.
      run->with_state([](runs::RunState& s) { s.events.push_back(runs::StoredEvent{"", runs::event::Note{"tick"}}); });
    }
    // The slowest watcher decides the figure: arrivals after 2, 3 and 9 ms give 9 ms.
    Clock::time_point last = t0;
    for (auto& b : bodies) last = std::max(last, b->wait_for(n));
    const double took = std::chrono::duration<double, std::milli>(last - t0).count();
    ms.push_back(took);
    bench.SetIterationTime(took / 1000.0);
  }
  std::sort(ms.begin(), ms.end());
  bench.counters["median_ms"] = ms[ms.size() / 2];
  // With 40 samples the index is 40 * 99 / 100 = 39, and with 10 it is 9, so at these counts the
  // figure is the slowest sample.
  bench.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  // Marks each body closed, then waits longer than one 400 ms poll so the streams can notice
  // before the server and app are destroyed.
  for (auto& b : bodies) b->gone_ = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

void BM_PhoneEventWoken(benchmark::State& s) { event_latency(s, true); }
void BM_PhoneEventPollOnly(benchmark::State& s) { event_latency(s, false); }
BENCHMARK(BM_PhoneEventWoken)->Arg(1)->Arg(50)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);
// Fewer rounds than above, since each can last a whole poll: 10 take up to about 4 s.
BENCHMARK(BM_PhoneEventPollOnly)->Arg(1)->Arg(50)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
#endif
