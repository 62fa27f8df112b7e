// Command round trips through the table as a transport makes them: decode, body, answer; and
// channel messages from a body to the transport.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/runtime.hpp"
#include "app/states.hpp"

namespace {

using namespace mv::app;
namespace json = mv::json;

class BenchApp : public AppHandle {
 public:
  void emit(const std::string&, const json::Ordered&) override {}
  StateRegistry& states() override { return states_; }
  Runtime& runtime() override { return runtime_; }

 private:
  StateRegistry states_;
  Runtime runtime_{RuntimeOptions{4, 4}};
};

// Counts answers and channel messages; the caller waits for the ones it expects.
class Sink : public Reply, public Channel {
 public:
  void ok(const json::Ordered& v) override { note(json::write(v).size()); }
  void err(const json::Ordered& v) override { note(json::write(v).size()); }
  void send(const json::Ordered& m) override { note(json::write(m).size()); }  // a transport writes each one
  void send_bytes(std::vector<std::uint8_t> f) override { note(f.size()); }

  void wait_for(std::size_t n) {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return count_ >= n; });
    count_ = 0;
  }

 private:
  void note(std::size_t bytes) {
    {
      std::lock_guard lk(m_);
      ++count_;
      bytes_ += bytes;
    }
    cv_.notify_one();
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
};

struct Record {
  std::string key;
  std::uint32_t n;
  json::Ordered to_json() const { return json::Ordered{{"key", key}, {"n", n}}; }
};

void register_bench_commands(CommandTable& t) {
  t.sync("bench_sync_echo", [](const std::string& key, std::uint32_t n) { return Record{key, n}; },
         arg<std::string>("key"), arg<std::uint32_t>("n"));
  t.async("bench_async_echo", [](const std::string& key, std::uint32_t n) { return Record{key, n}; },
          arg<std::string>("key"), arg<std::uint32_t>("n"));
  t.async("bench_stream",
          [](std::uint32_t n, const ChannelPtr& ch) {
            for (std::uint32_t i = 0; i < n; ++i) ch->send(json::Ordered{{"type", "token"}, {"text", "hello"}});
          },
          arg<std::uint32_t>("n"), channel("onEvent"));
}

Invocation make_call(const std::string& name, const json::Ordered& args, const std::shared_ptr<Sink>& sink) {
  Invocation inv;
  inv.command = name;
  inv.args = args;
  inv.window = "main";
  inv.reply = sink;
  inv.open_channel = [sink](std::uint64_t) -> ChannelPtr { return sink; };
  return inv;
}

void round_trip(benchmark::State& state, const std::string& name, const json::Ordered& args,
                const std::shared_ptr<AppHandle>& app, const CommandTable& table) {
  auto sink = std::make_shared<Sink>();
  for (auto _ : state) {
    table.invoke(app, make_call(name, args, sink));
    sink->wait_for(1);
  }
}

void BM_SyncCommandRoundTrip(benchmark::State& state) {
  CommandTable table;
  register_bench_commands(table);
  auto app = std::make_shared<BenchApp>();
  round_trip(state, "bench_sync_echo", json::Ordered{{"key", "sidebar"}, {"n", 7}}, app, table);
}
BENCHMARK(BM_SyncCommandRoundTrip);

void BM_AsyncCommandRoundTrip(benchmark::State& state) {
  CommandTable table;
  register_bench_commands(table);
  auto app = std::make_shared<BenchApp>();
  round_trip(state, "bench_async_echo", json::Ordered{{"key", "sidebar"}, {"n", 7}}, app, table);
}
BENCHMARK(BM_AsyncCommandRoundTrip);

// get_setting over a real database file. Arg 0: the caller's thread may not run commands (the
// window's thread), so the call hops to the serial thread and back; arg 1: it may (a browser
// bridge request thread), so the read-only command runs right there when nothing is ahead of it.
void BM_GetSettingRoundTrip(benchmark::State& state) {
  if (state.range(0) == 1) Runtime::allow_commands_here();
  std::string tmpl = (std::filesystem::temp_directory_path() / "mv-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  {
    auto st = AppState::open(tmpl);
    if (!st) {
      state.SkipWithError(st.error().c_str());
      return;
    }
    (void)(*st)->settings_set("sidebar", json::Value{{"open", true}, {"width", 280}});
    CommandTable table;
    register_app_commands(table);
    auto app = std::make_shared<BenchApp>();
    app->states().manage(*st);
    round_trip(state, "get_setting", json::Ordered{{"key", "sidebar"}}, app, table);
  }
  std::filesystem::remove_all(tmpl);
}
BENCHMARK(BM_GetSettingRoundTrip)->Arg(0)->Arg(1);

// One call streaming `range` messages; per message.
void BM_ChannelMessage(benchmark::State& state) {
  CommandTable table;
  register_bench_commands(table);
  auto app = std::make_shared<BenchApp>();
  auto sink = std::make_shared<Sink>();
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const json::Ordered args{{"n", n}, {"onEvent", {{"__channel", 1}}}};
  for (auto _ : state) {
    table.invoke(app, make_call("bench_stream", args, sink));
    sink->wait_for(n + 1);  // the messages and the answer
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_ChannelMessage)->Arg(1)->Arg(1000);

}  // namespace
