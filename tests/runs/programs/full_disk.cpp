// Runs inside a private mount namespace whose data folder (argv[2]) is a small tmpfs.
//
//   full_disk write <folder>  settings, a chat, activity and a live run are written; the disk is
//                             filled while the run goes on; every write then is looked at; the
//                             room is given back: what was held is written by the retry's timer
//                             alone, and every later write must land.
//   full_disk check <folder>  a fresh start over the same folder: what was acknowledged is there,
//                             what was refused is not, the file is sound, a new write lands.
//
// Each failed expectation prints "FAIL ..." and the program ends with status 1.

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "app/activity.hpp"
#include "app/app_state.hpp"
#include "app/chats.hpp"
#include "app/runtime.hpp"
#include "app/settings.hpp"
#include "runs/live_runs.hpp"
#include "runs/store.hpp"
#include "support/full_disk_checks.hpp"

namespace {

using namespace mv;
using mv::testing::expect;
using mv::testing::fill;
using mv::testing::wait_for;
namespace fs = std::filesystem;

constexpr int kBefore = 20;  // notes stored before the disk fills
constexpr int kDuring = 50;  // notes pushed while it is full

long long count(const fs::path& folder, const std::string& sql) {
  SQLite::Database db(folder / "morrowvane.sqlite", SQLite::OPEN_READONLY);
  db.setBusyTimeout(5000);
  SQLite::Statement q(db, sql);
  return q.executeStep() ? q.getColumn(0).getInt64() : -1;
}

app::Chat chat(const std::string& id) {
  app::Chat c;
  c.id = id;
  c.title = "Chat " + id;
  c.model = "m";
  c.messages.push_back(app::ChatMessage{"user", std::string(2000, 'q'), std::nullopt, std::nullopt});
  c.created_at = c.updated_at = "2026-01-01T00:00:00Z";
  return c;
}

int write_phase(const fs::path& folder) {
  auto opened = app::AppState::open(folder);
  if (!opened) {
    std::printf("FAIL open: %s\n", opened.error().c_str());
    return 1;
  }
  std::shared_ptr<app::AppState> st = *opened;
  std::mutex m;
  std::vector<std::pair<bool, std::string>> told;
  st->on_saving_event([&](const json::Ordered& p) {
    std::lock_guard lk(m);
    told.emplace_back(p["failing"].get<bool>(), p["text"].get<std::string>());
  });

  expect(st->settings_set("before", 1).ok(), "a setting before the disk fills");
  expect(app::save_chat(*st, chat("a")).ok(), "a chat before the disk fills");
  st->activity_log("info", "test", "before");

  app::Runtime rt({1, 2});
  // What is held is tried again on a timer of the test's own, at short delays.
  st->retry_saving_with([&rt](std::chrono::milliseconds, std::function<void()> task) {
    rt.after(std::chrono::milliseconds(20), [&rt, task = std::move(task)] { rt.blocking(task); });
  });
  runs::AgentConfig config;
  config.project_path = folder.string();
  config.model = "m";
  config.objective = "fill";
  auto run = runs::new_live_run("full-run", config, folder.string(), nullptr);
  runs::attach_store(*run, std::weak_ptr<app::AppState>(st),
                     [&rt](std::function<void()> task) { rt.blocking(std::move(task)); });
  runs::push_event(*run, runs::event::Status{"running"});
  for (int i = 1; i <= kBefore; ++i) runs::push_event(*run, runs::event::Note{"event " + std::to_string(i)});
  expect(wait_for([&] { return count(folder, "SELECT COUNT(*) FROM agent_events") == kBefore + 1; }),
         "the run's first events are stored");

  expect(fill(folder / "filler"), "the disk fills");

  // The run goes on while the disk is full; its events stay readable from memory.
  for (int i = kBefore + 1; i <= kBefore + kDuring; ++i) {
    runs::push_event(*run, runs::event::Note{"event " + std::to_string(i) + " " + std::string(3000, 'n')});
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  runs::push_event(*run, runs::event::Status{"done"});
  expect(wait_for([&] { return st->db.saving_failed(); }), "saving is seen to fail");

  const Status during = st->settings_set("during", 2);
  expect(!during.ok(), "a setting written on a full disk is not answered as saved");
  expect(!st->settings_get("during").has_value(), "the refused setting is not read back");
  const Status chat_during = app::save_chat(*st, chat("b"));
  expect(!chat_during.ok(), "a chat saved on a full disk is not answered as saved");
  st->activity_log("info", "test", "during");

  // No transaction is left open: another connection takes the write lock. The retry of what is
  // held may be writing at this moment, so the lock is waited for as the program waits for it; a
  // transaction left open would hold it past the wait.
  try {
    SQLite::Database other(folder / "morrowvane.sqlite", SQLite::OPEN_READWRITE);
    other.setBusyTimeout(5000);
    other.exec("BEGIN IMMEDIATE");
    other.exec("ROLLBACK");
  } catch (const std::exception& e) {
    expect(false, std::string("another connection can begin a write: ") + e.what());
  }

  const auto snapshot = runs::run_snapshot(*run);
  expect(snapshot.events.size() == static_cast<std::size_t>(kBefore + kDuring + 2),
         "the run shows every event while the disk is full (" + std::to_string(snapshot.events.size()) + ")");
  expect(snapshot.summary.state == "done", "the run ends done");
  {
    std::lock_guard lk(m);
    expect(told.size() == 1 && told[0].first, "one saving event while the disk is full");
    const std::string want = "Saving failed: the disk holding " + folder.string() + " is full.";
    expect(!told.empty() && told[0].second.starts_with(want), "the event names the disk: " +
                                                                  (told.empty() ? std::string() : told[0].second));
  }
  expect(st->held_activity() >= 2, "the activity entries wait in memory");

  // Room again: with no other write coming, the timer's try lands, and what was held follows.
  fs::remove(folder / "filler");
  expect(wait_for([&] {
           return count(folder, "SELECT COUNT(*) FROM agent_events WHERE run_id = 'full-run'") ==
                  kBefore + kDuring + 2;
         }),
         "the held events of the run are stored");
  expect(wait_for([&] { return count(folder, "SELECT COUNT(*) FROM agent_runs WHERE state = 'done'") == 1; }),
         "the run is stored done");
  expect(!st->db.saving_failed(), "saving works again");
  expect(wait_for([&] { return st->held_activity() == 0; }), "the held activity entries are stored");
  expect(st->settings_set("after", 3).ok(), "a setting once the room is back");
  expect(app::save_chat(*st, chat("b")).ok(), "the chat saved again once the room is back");
  {
    std::lock_guard lk(m);
    expect(told.size() == 2 && !told[1].first && told[1].second == app::AppState::kSavingWorks,
           "one saving event when saving works again");
  }
  auto listed = app::list_activity(*st, 100);
  std::vector<std::string> texts;
  if (listed)
    for (const auto& e : *listed) texts.push_back(e.source == "database" ? e.text.substr(0, 14) : e.text);
  const std::vector<std::string> want{"before", "Saving failed:", "during", "Saving works a"};
  expect(texts == want, "the activity log keeps its order");
  return 0;
}

int check_phase(const fs::path& folder) {
  expect(count(folder, "SELECT COUNT(*) FROM agent_events WHERE run_id = 'full-run'") == kBefore + kDuring + 2,
         "every event of the run after a restart");
  expect(count(folder, "SELECT MAX(seq) FROM agent_events WHERE run_id = 'full-run'") == kBefore + kDuring + 1,
         "the events keep their seqs");
  auto opened = app::AppState::open(folder);
  if (!opened) {
    std::printf("FAIL open: %s\n", opened.error().c_str());
    return 1;
  }
  app::AppState& st = **opened;
  expect(st.settings_get("before") == json::Value(1), "the setting from before");
  expect(st.settings_get("after") == json::Value(3), "the setting from after");
  expect(!st.settings_get("during").has_value(), "no refused setting");
  auto a = app::get_chat(st, "a");
  auto b = app::get_chat(st, "b");
  expect(a && a->has_value() && b && b->has_value(), "both chats");
  const std::string state = st.db.with([](app::Connection& c) {
    SQLite::Statement q(c, "SELECT state FROM agent_runs WHERE id = 'full-run'");
    return q.executeStep() ? q.getColumn(0).getString() : std::string();
  });
  expect(state == "done", "the run is done after a restart, not " + state);
  const std::string integrity = st.db.with([](app::Connection& c) {
    SQLite::Statement q(c, "PRAGMA integrity_check");
    return q.executeStep() ? q.getColumn(0).getString() : std::string();
  });
  expect(integrity == "ok", "integrity_check: " + integrity);
  expect(st.settings_set("later", 4).ok() && st.settings_get("later") == json::Value(4), "a later write lands");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return mv::testing::run_phase(argc, argv, {{"write", write_phase}, {"check", check_phase}});
}
