// The application core's hot paths on a real database file: settings, the activity log at its
// cap, and the chat list.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <benchmark/benchmark.h>

#include "app/activity.hpp"
#include "app/app_state.hpp"
#include "app/chats.hpp"
#include "app/settings.hpp"
#include "base/files.hpp"

namespace {

using mv::app::AppState;
using mv::app::Connection;

// An application state over a fresh database in a private temporary folder.
struct Fixture {
  // Members are destroyed in reverse order, so state, declared after the folder, gives up its
  // reference to the AppState before the folder object goes. Swapping the two would let the folder
  // go first, under a database that is still open.
  mv::files::TempDir dir;
  std::shared_ptr<AppState> state;

  // There is no benchmark::State here to report a failure through, so either failing step prints
  // its error and aborts the whole process.
  static Fixture make() {
    auto d = mv::files::TempDir::create("mv-bench-");
    if (!d) {
      std::fprintf(stderr, "%s\n", d.error().c_str());
      std::abort();
    }
    auto s = AppState::open(d->path());
    if (!s) {
      std::fprintf(stderr, "%s\n", s.error().c_str());
      std::abort();
    }
    return Fixture{std::move(*d), *s};
  }
};

mv::json::Value sample_setting() {
  auto v = mv::json::parse_sorted(R"({"order":["home","agents","chat","library","flows","evals","settings"],)"
                                  R"("hidden":["sprites","ascii"]})");
  return *v;
}

void BM_SettingsGet(benchmark::State& st) {
  auto f = Fixture::make();
  (void)f.state->settings_set("sidebar", sample_setting());
  for (auto _ : st) benchmark::DoNotOptimize(mv::app::get_setting(*f.state, "sidebar"));
}
BENCHMARK(BM_SettingsGet);

void BM_SettingsSet(benchmark::State& st) {
  auto f = Fixture::make();
  // Parsed once, ahead of the loop, so that only the write is timed. Each iteration stores the
  // same value under the same key.
  const auto v = sample_setting();
  for (auto _ : st) benchmark::DoNotOptimize(mv::app::set_setting(*f.state, "sidebar", v));
}
BENCHMARK(BM_SettingsSet);

// Every insert past 5000 entries also deletes the oldest.
void BM_ActivityInsertAtCap(benchmark::State& st) {
  auto f = Fixture::make();
  // One transaction around the 5000 inserts replaces a commit per entry. It runs before the timed
  // loop, so the first timed entry is already number 5001.
  f.state->db.with([](Connection& db) {
    db.exec("BEGIN");
    for (int i = 0; i < 5000; ++i) (void)mv::app::activity_insert(db, "info", "bench", "A model was pulled.");
    db.exec("COMMIT");
  });
  for (auto _ : st) f.state->activity_log("info", "bench", "A run was resumed.");
}
BENCHMARK(BM_ActivityInsertAtCap);

void BM_ListChats500x50(benchmark::State& st) {
  auto f = Fixture::make();
  mv::app::Chat chat;
  chat.title = "A chat about benchmarks";
  chat.model = "llama3.2:3b";
  chat.created_at = "2025-01-31T09:05:07.042+00:00";
  for (int m = 0; m < 50; ++m) {
    mv::app::ChatMessage msg;
    msg.role = m % 2 ? "assistant" : "user";
    msg.content = std::string(400, 'x');
    // Odd messages are the assistant's, so 25 of the 50 carry metrics.
    if (m % 2) {
      mv::app::ChatMetrics metrics;
      metrics.eval_count = 321;
      metrics.tokens_per_second = 41.25;
      metrics.total_ms = 7800;
      msg.metrics = metrics;
    }
    chat.messages.push_back(msg);
  }
  f.state->db.with([](Connection& db) { db.exec("BEGIN"); });
  for (int i = 0; i < 500; ++i) {
    chat.id = "chat-" + std::to_string(i);
    // 10 + i % 50 stays within 10 to 59, which keeps the seconds at two digits. Chats 0 and 50
    // both get 10, so each timestamp is shared by ten chats.
    chat.updated_at = "2025-02-01T00:00:" + std::to_string(10 + i % 50) + "+00:00";
    (void)mv::app::save_chat(*f.state, chat);
  }
  f.state->db.with([](Connection& db) { db.exec("COMMIT"); });
  for (auto _ : st) {
    auto list = mv::app::list_chats(*f.state);
    if (!list || list->size() != 500) st.SkipWithError("list_chats failed");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ListChats500x50)->Unit(benchmark::kMillisecond);

}  // namespace
