// Opens the application state on a data folder (argv[1]), starts a live run (id argv[2]) with the
// program's store callable on a run time's blocking pool and pushes note events until it is
// killed.

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "app/app_state.hpp"
#include "app/runtime.hpp"
#include "runs/live_runs.hpp"
#include "runs/store.hpp"
#include "runs/internal/store.hpp"

int main(int argc, char** argv) {
  using namespace mv;
  if (argc < 3) return 2;
  auto state = app::AppState::open(argv[1]);
  if (!state) {
    std::fprintf(stderr, "%s\n", state.error().c_str());
    return 1;
  }
  app::Runtime rt({1, 2});
  std::shared_ptr<app::AppState> st = *state;
  runs::AgentConfig config;
  config.project_path = argv[1];
  config.model = "m";
  config.objective = "loop";
  auto run = runs::new_live_run(argv[2], config, argv[1], nullptr);
  runs::attach_store(*run, runs::run_store::make_store_callable(
                               st, [&rt](std::function<void()> task) { rt.blocking(std::move(task)); }));
  runs::push_event(*run, runs::event::Status{"running"});
  std::printf("started\n");
  std::fflush(stdout);
  for (std::uint64_t i = 0;; ++i) {
    runs::push_event(*run, runs::event::Note{"event " + std::to_string(i + 1)});
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}
