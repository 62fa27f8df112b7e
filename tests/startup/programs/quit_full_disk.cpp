// Runs inside a private mount namespace whose data folder (argv[2]) is a small tmpfs.
//
//   quit_full_disk quit <folder>   a run writes; the disk fills while it goes on and stays full
//                                  to the quit: what the quit could not save is printed, one
//                                  "UNSAVED <line>" each, and left in the quit note.
//   quit_full_disk start <folder>  the next start (the disk given room): the note's lines are
//                                  printed, one "NOTE <line>" each, and the note is empty after.
//
// Each failed expectation prints "FAIL ..." and the program ends with status 1.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "app/app_state.hpp"
#include "app/runtime.hpp"
#include "runs/live_runs.hpp"
#include "startup/quit_note.hpp"
#include "support/full_disk_checks.hpp"

namespace {

using namespace mv;
using mv::testing::expect;
using mv::testing::fill;
using mv::testing::wait_for;
namespace fs = std::filesystem;

int quit_phase(const fs::path& folder) {
  auto opened = app::AppState::open(folder);
  if (!opened) {
    std::printf("FAIL open: %s\n", opened.error().c_str());
    return 1;
  }
  std::shared_ptr<app::AppState> st = *opened;
  // A start makes the note's room while there is room.
  expect(startup::take_quit_note(folder).empty(), "a first start finds no note");
  app::Runtime rt({1, 2});
  runs::LiveRuns live;
  runs::AgentConfig config;
  config.project_path = folder.string();
  config.model = "m";
  config.objective = "quit";
  auto run = runs::new_live_run("quit-run", config, folder.string(), nullptr);
  runs::attach_store(*run, std::weak_ptr<app::AppState>(st),
                     [&rt](std::function<void()> task) { rt.blocking(std::move(task)); });
  runs::register_live_run(live, run);
  runs::push_event(*run, runs::event::Status{"running"});
  runs::settle_store(*run);

  expect(fill(folder / "filler"), "the disk fills");
  for (int i = 0; i < 5; ++i) runs::push_event(*run, runs::event::Note{"held " + std::string(3000, 'h')});
  runs::push_event(*run, runs::event::Status{"done"});
  expect(wait_for([&] { return st->db.saving_failed(); }), "saving is seen to fail");

  // The quit: one more try, which the full disk refuses too.
  rt.stop();
  const auto lines = startup::unsaved_at_quit(&live, st.get());
  for (const auto& line : lines) std::printf("UNSAVED %s\n", line.c_str());
  expect(!lines.empty() && lines[0].starts_with("6 events of run quit-run could not be saved"),
         "the run's held events are counted");
  expect(startup::leave_quit_note(folder, lines), "the note is written on the full disk");
  return 0;
}

int start_phase(const fs::path& folder) {
  fs::remove(folder / "filler");
  for (const auto& line : startup::take_quit_note(folder)) std::printf("NOTE %s\n", line.c_str());
  expect(startup::take_quit_note(folder).empty(), "the note is read once");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return mv::testing::run_phase(argc, argv, {{"quit", quit_phase}, {"start", start_phase}});
}
