// Opens the application state on a data folder (argv[1]), starts a live run with the program's
// store callable and pushes note events until it is killed. After each event has been applied
// to the database it prints "stored <seq>" on standard output.

#include <cstdio>
#include <string>
#include <thread>

#include "app/app_state.hpp"
#include "app/runtime.hpp"
#include "runs/live_runs.hpp"
#include "runs/store.hpp"

int main(int argc, char** argv) {
  using namespace mv;
  if (argc < 2) return 2;
  auto state = app::AppState::open(argv[1]);
  if (!state) {
    std::fprintf(stderr, "%s\n", state.error().c_str());
    return 1;
  }
  app::Runtime rt({1, 2});
  std::shared_ptr<app::AppState> st = *state;
  auto store = runs::run_store::ordered_callable(
      [&](const runs::RunStoreOp& op) {
        runs::run_store::persist(*st, op);
        if (std::holds_alternative<runs::AppendEvent>(op)) {
          std::printf("stored %lld\n", static_cast<long long>(std::get<runs::AppendEvent>(op).seq));
          std::fflush(stdout);
        }
      },
      [&](std::function<void()> task) { rt.blocking(std::move(task)); });
  runs::AgentConfig config;
  config.project_path = argv[1];
  config.model = "m";
  config.objective = "loop";
  auto run = runs::new_live_run(argc > 2 ? argv[2] : "run-1", config, argv[1], nullptr);
  runs::attach_store(*run, store);
  runs::push_event(*run, runs::event::Status{"running"});
  for (std::uint64_t i = 0;; ++i) {
    runs::push_event(*run, runs::event::Note{"event " + std::to_string(i + 1)});
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}
