// The phone server alone, for bench/remote_vs_nginx.sh: the real router and HTTPS server over a
// fresh data folder with one paired device, on a tailnet address of the caller's network
// namespace. Prints "ready <token>" once it listens; ends on SIGTERM or SIGINT.
//
//   mv_remote_server ADDRESS PORT CERT KEY THREADS DATA_DIR [runs]
//
// With "runs" it also holds, for the run routes of bench/remote_vs_nginx.sh: a stored finished
// run "bench-10k" of 10 000 events (its first page written to DATA_DIR/agent_get.json as agent_get
// answers it, and "agent_get_ms <median>" printed: get_session_page and the JSON text, 30 times,
// in process); a live
// run "bench-idle" of 10 000 events that nothing adds to; a live run "bench-tick" given a
// note "t=<steady clock ns>" every 200 ms, for the stream's latency; and 197 more stored runs of
// 20 events, so the list holds 200 runs (written to DATA_DIR/agent_list.json as agent_list
// answers it, and "agent_list_ms <median>" printed: list_runs and the JSON text, 30 times).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

#include "base/ids.hpp"
#include "base/memory.hpp"
#include "app/app_state.hpp"
#include "app/runtime.hpp"
#include "app/states.hpp"
#include "providers/secret_backend_fake.hpp"
#include "providers/secrets.hpp"
#include "remote/auth.hpp"
#include "remote/https_server.hpp"
#include "remote/remote.hpp"
#include "remote/router.hpp"
#include "runs/live_runs.hpp"
#include "runs/sessions.hpp"
#include "runs/store.hpp"

namespace {
class BenchApp final : public mv::app::AppHandle {
 public:
  void emit(const std::string&, const mv::json::Ordered&) override {}
  mv::app::StateRegistry& states() override { return states_; }
  mv::app::Runtime& runtime() override { return runtime_; }

 private:
  mv::app::StateRegistry states_;
  mv::app::Runtime runtime_;
};

mv::runs::AgentConfig run_config(const std::string& root) {
  mv::runs::AgentConfig c;
  c.project_path = root;
  c.model = "qwen2.5-coder:7b";
  c.objective = "Fix the failing test in the parser and keep the public interface as it is";
  c.access = mv::runs::AccessMode::ask;
  return c;
}

// The same 10 000 events as the store benchmark's: tool calls, results, file changes, texts.
void push_10k(mv::runs::LiveRun& run) {
  using namespace mv::runs;
  for (int i = 0; i < 10000; ++i) {
    const std::string id = "call-" + std::to_string(i / 4);
    switch (i % 4) {
      case 0:
        push_event(run, event::ToolCall{id, "run_command", {{"command", "cargo test --workspace"}}, "cargo test --workspace"});
        break;
      case 1:
        push_event(run, event::ToolResult{id, true, "exit 0", std::string(300, 'o')});
        break;
      case 2:
        push_event(run, event::FileChanged{"src/file" + std::to_string(i % 40) + ".rs", "modified"});
        break;
      default:
        push_event(run, event::AssistantText{"Step " + std::to_string(i) +
                                             ": reading the parser module to find where the token stream loses its position."});
    }
  }
}

std::atomic<bool> ticking{true};

// Runs the work 30 times and gives the median in ms and the last text.
template <typename Work>
std::pair<double, std::string> median_of_30(Work work) {
  std::vector<double> ms;
  std::string text;
  for (int i = 0; i < 30; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    text = work();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], text};
}

void hold_runs(mv::app::AppHandle& app, const std::shared_ptr<mv::app::AppState>& state, const std::string& data) {
  using namespace mv;
  auto live = std::make_shared<runs::LiveRuns>();
  app.states().manage(live);
  const std::string root = data + "/project";
  std::filesystem::create_directories(root);

  std::weak_ptr<app::AppState> weak = state;
  auto store_it = [weak](runs::LiveRun& run) {
    runs::attach_store(run, [weak](runs::RunStoreOp op) {
      if (auto s = weak.lock()) runs::run_store::persist(*s, op);
    });
  };
  auto stored = runs::new_live_run("bench-10k", run_config(root), root, nullptr);
  store_it(*stored);
  push_10k(*stored);
  runs::push_event(*stored, runs::event::Status{runs::kDone});
  runs::LiveRuns none;
  // The first page, as the phone's route answers it.
  auto [get_ms, get_text] = median_of_30([&] {
    auto s = runs::get_session_page(*state, none, "bench-10k", runs::EventsAsk{});
    if (!s || s->events.size() < runs::kPageEvents) std::abort();
    return json::write(s->to_json());
  });
  std::ofstream(data + "/agent_get.json", std::ios::binary) << get_text;
  std::cout << "agent_get_ms " << get_ms << std::endl;

  for (int i = 0; i < 197; ++i) {
    auto run = runs::new_live_run("bench-list-" + std::to_string(i), run_config(root), root, nullptr);
    store_it(*run);
    for (int j = 0; j < 5; ++j) {
      const std::string id = "call-" + std::to_string(j);
      runs::push_event(*run, runs::event::ToolCall{id, "run_command", {{"command", "cargo test"}}, "cargo test"});
      runs::push_event(*run, runs::event::ToolResult{id, true, "exit 0", "test result: ok"});
      runs::push_event(*run, runs::event::FileChanged{"src/file" + std::to_string(j) + ".rs", "modified"});
      runs::push_event(*run, runs::event::AssistantText{"Step " + std::to_string(j) + ": reading the parser module."});
    }
    runs::push_event(*run, runs::event::Status{i % 3 == 0 ? runs::kFailed : runs::kDone});
  }

  auto idle = runs::new_live_run("bench-idle", run_config(root), root, nullptr);
  runs::register_live_run(*live, idle);
  push_10k(*idle);
  auto tick = runs::new_live_run("bench-tick", run_config(root), root, nullptr);
  runs::register_live_run(*live, tick);
  std::thread([tick] {
    while (ticking.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
      runs::push_event(*tick, runs::event::Note{"t=" + std::to_string(ns)});
    }
  }).detach();

  // The desktop's agent_list over the same 200 runs: 197 stored here, bench-10k, and the two live.
  auto [list_ms, list_text] = median_of_30([&] {
    json::Ordered out = json::Ordered::array();
    for (auto& r : runs::run_store::list_runs(*state, *live)) out.push_back(r.to_json());
    if (out.size() != 200) std::abort();
    return json::write(out);
  });
  std::ofstream(data + "/agent_list.json", std::ios::binary) << list_text;
  std::cout << "agent_list_ms " << list_ms << std::endl;
}
}  // namespace

int main(int argc, char** argv) {
  using namespace mv;
  if (argc != 7 && !(argc == 8 && std::string(argv[7]) == "runs")) {
    std::cerr << "usage: mv_remote_server ADDRESS PORT CERT KEY THREADS DATA_DIR [runs]\n";
    return 2;
  }
  memory::bound_arenas();  // as the program's entry point does, before any thread starts
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto app = std::make_shared<BenchApp>();
  auto state = app::AppState::open(argv[6]);
  if (!state) {
    std::cerr << state.error() << "\n";
    return 1;
  }
  app->states().manage(*state);
  (*state)->parts.manage(std::make_shared<providers::secrets::SecretStore>(std::make_shared<providers::secrets::FakeBackend>()));
  auto auth = std::make_shared<remote::AuthStore>(std::vector<remote::Device>{});
  const std::string token = mv::random_hex(32);
  remote::add_device(*auth, {mv::random_hex(8), "Bench phone", "t", "t"}, remote::token_digest(token));
  // Nineteen more devices: the check compares with every stored token.
  for (int i = 0; i < 19; ++i)
    remote::add_device(*auth, {random_hex(8), "Other", "t", "t"}, remote::token_digest(random_hex(32)));

  if (argc == 8) hold_runs(*app, *state, argv[6]);

  auto server_state = std::make_shared<remote::ServerState>();
  server_state->host = remote::make_host(app);
  server_state->auth = auth;
  server_state->web_files = std::make_shared<remote::WebFiles>(std::nullopt);
  server_state->peer_allowed = remote::is_tailnet_ip;
  auto tls = remote::TlsConfig::from_files(argv[3], argv[4]);
  if (!tls) {
    std::cerr << tls.error() << "\n";
    return 1;
  }
  auto listener = remote::listen_tailnet(boost::asio::ip::make_address(argv[1]), static_cast<std::uint16_t>(std::atoi(argv[2])));
  if (!listener) {
    std::cerr << listener.error() << "\n";
    return 1;
  }
  remote::ServerLimits limits;
  limits.threads = static_cast<unsigned>(std::atoi(argv[5]));
  limits.connections = 4096;
  limits.per_peer = 4096;  // every load client comes from one address
  auto server = remote::HttpsServer::start(*listener, std::make_shared<remote::TlsSlot>(*tls), remote::router(server_state),
                                           limits, [](std::string m) { std::cerr << m << "\n"; });
  if (!server) {
    std::cerr << server.error() << "\n";
    return 1;
  }
  std::cout << "ready " << token << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  ticking.store(false);
  (*server)->shutdown();
  return 0;
}
