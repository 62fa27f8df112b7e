#pragma once
// The flows tests' fixture: the flow commands over a real database and data folder, with the
// approval queue's states and commands beside them.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "flows/mod.hpp"
#include "runs/approvals.hpp"
#include "runs/commands.hpp"
#include "runs/live_runs.hpp"
#include "support/app_test.hpp"

namespace mv::flows::testing {

namespace fs = std::filesystem;

class FlowsTest : public mv::testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    driver().manage(decisions);
    driver().manage(live);
  }
  void register_commands(app::CommandTable& t) override {
    register_flow_commands(t);
    runs::register_runs_commands(t);
  }
  fs::path flows_dir() { return state().data_dir / "flows"; }

  // The messages of a channel so far.
  std::vector<json::Ordered> events(std::uint64_t ch = 1) { return driver().channel(ch).data(); }
  // Waits (bounded) until a message of this type has come on the channel.
  bool wait_event(const std::string& type, std::uint64_t ch = 1, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& e : events(ch))
        if (e.value("type", "") == type) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  json::Ordered finished(std::uint64_t ch = 1) {
    EXPECT_TRUE(wait_event("finished", ch));
    for (const auto& e : events(ch))
      if (e.value("type", "") == "finished") return e["record"];
    return {};
  }
  // Starts a run of the flow with its events on channel ch; gives the run id.
  std::string start(const json::Ordered& flow, std::uint64_t ch = 1) {
    json::Ordered args{{"flow", flow}, {"onEvent", {{"__channel", ch}}}};
    auto a = driver().call_json("flow_run", args);
    EXPECT_TRUE(a.ok) << a;
    return a.ok ? a.value.get<std::string>() : "";
  }
  bool slot_empty() {
    return !state().running_flow.with([](std::optional<app::RunningFlow>& s) { return s.has_value(); });
  }

  std::shared_ptr<runs::FlowDecisions> decisions = std::make_shared<runs::FlowDecisions>();
  std::shared_ptr<runs::LiveRuns> live = std::make_shared<runs::LiveRuns>();
};

// Small builders for flows in JSON.
inline json::Ordered node(const std::string& id, const std::string& kind, json::Ordered config = json::Ordered::object()) {
  return {{"id", id}, {"kind", kind}, {"x", 0}, {"y", 0}, {"config", config}};
}
inline json::Ordered wire(const std::string& from, const std::string& to, const std::string& port = "out") {
  return {{"id", from + "-" + to + "-" + port}, {"from", from}, {"from_port", port}, {"to", to}};
}
inline json::Ordered flow_of(std::vector<json::Ordered> nodes, std::vector<json::Ordered> wires, std::string name = "f") {
  return {{"name", name}, {"nodes", nodes}, {"edges", wires}};
}

}  // namespace mv::flows::testing
