// The stored runs that the agent benchmarks from outside ask for over the bridge, written into
// DATA_DIR (the program's data folder) through the program's own run store, as the in-process
// benchmarks make them. Without options: "big", the 10,000 events BM_AgentGet10k reads,
// "flight", the 10,000 events of BM_AgentFlightStored10k, and "huge", 50,000 events with
// results of 16,000 bytes (about 210 MB of events), read page by page for the program's peak
// memory (bench/agent_commands_vs_sqlite.sh).
// With --undo: N finished runs "undo-0" ... on the folder PROJECT, each with the 1,000
// checkpoints of 4 KiB of BM_UndoAllStored1000x4KiB, one for every round of an undo
// (bench/undo_vs_write_loop.sh); PROJECT is made, its files are the caller's.
//
//   mv_agent_fixture DATA_DIR
//   mv_agent_fixture DATA_DIR --undo PROJECT N
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "../stored_runs.hpp"
#include "app/app_state.hpp"

int main(int argc, char** argv) {
  const bool undo = argc == 5 && std::string(argv[2]) == "--undo";
  if (argc != 2 && !undo) {
    std::cerr << "usage: mv_agent_fixture DATA_DIR [--undo PROJECT N]\n";
    return 2;
  }
  const std::filesystem::path data(argv[1]);
  std::filesystem::create_directories(data);
  auto st = mv::app::AppState::open(data);
  if (!st.ok()) {
    std::cerr << st.error() << "\n";
    return 1;
  }
  if (undo) {
    const std::filesystem::path project(argv[3]);
    std::filesystem::create_directories(project);
    const int n = std::atoi(argv[4]);
    for (int i = 0; i < n; ++i) mv::bench::store_undo_run(**st, "undo-" + std::to_string(i), project);
    return 0;
  }
  mv::bench::store_big_run(*st);
  mv::bench::store_flight_run(**st, "flight");
  mv::bench::store_big_run(*st, "huge", 50000, 16000);
  return 0;
}
