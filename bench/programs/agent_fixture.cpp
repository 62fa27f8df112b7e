// The stored runs that bench/agent_vs_sqlite.sh reads over the bridge, written into DATA_DIR (the
// program's data folder) through the program's own run store, as the in-process benchmarks make
// them: "big", the 10,000 events BM_AgentGet10k reads, and "flight", the 10,000 events of
// BM_AgentFlightStored10k.
//
//   mv_agent_fixture DATA_DIR
#include <filesystem>
#include <iostream>

#include "../stored_runs.hpp"
#include "app/app_state.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: mv_agent_fixture DATA_DIR\n";
    return 2;
  }
  const std::filesystem::path data(argv[1]);
  std::filesystem::create_directories(data);
  auto st = mv::app::AppState::open(data);
  if (!st.ok()) {
    std::cerr << st.error() << "\n";
    return 1;
  }
  mv::bench::store_big_run(*st);
  mv::bench::store_flight_run(**st, "flight");
  return 0;
}
