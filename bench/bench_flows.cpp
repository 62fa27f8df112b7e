// Flow runs: the runner's cost per node, shell nodes against a bare spawn, validation of a
// large flow and the shell node's output rate.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "flows/model.hpp"
#include "flows/runner.hpp"

namespace {

using namespace mv::flows;

// Each host call fails with a fixed message. The chains built here hold only start, merge and
// shell nodes, so no model, agent or skill has to answer.
class NoHost : public FlowHost {
 public:
  mv::Result<std::string> complete(const std::string&, const std::string&, const std::function<void(const std::string&)>&,
                                   const mv::CancelToken&) override {
    return mv::fail("no models here");
  }
  mv::Result<std::string> run_agent_node(const AgentNodeRequest&,
                                         const std::function<void(const std::string&, const mv::json::Ordered&)>&,
                                         const mv::CancelToken&) override {
    return mv::fail("no agents here");
  }
  mv::Result<std::string> skill_text(const std::string&) override { return mv::fail("no skills here"); }
};

// START, then `count` nodes of `kind` in a chain.
Flow chain(NodeKind kind, int count, std::map<std::string, std::string> config = {}) {
  Flow f;
  f.nodes.push_back(FlowNode{"n0", NodeKind::start, 0, 0, {{"text", "hello"}}});
  for (int i = 1; i <= count; ++i) {
    // For i = 3 this adds node n3 at x = 30 and edge e3 from n2's "out" to n3. The result has
    // count + 1 nodes and count edges; a count of 0 leaves the start node alone.
    f.nodes.push_back(FlowNode{"n" + std::to_string(i), kind, 10.0 * i, 0, config});
    f.edges.push_back(FlowEdge{"e" + std::to_string(i), "n" + std::to_string(i - 1), "out", "n" + std::to_string(i)});
  }
  return f;
}

// One run of the flow; every event is written as JSON, as the channel does; every decision is
// allowed as soon as it is asked.
void run_once(const Flow& flow, benchmark::State& state) {
  FlowRunContext ctx;
  ctx.run_id = "bench";
  ctx.host = std::make_shared<NoHost>();
  ctx.decisions = std::make_shared<mv::runs::FlowDecisions>();
  // Atomic, so that emit may be called from any thread. The total is consumed at the end, which
  // keeps the JSON writing from being optimised away.
  std::atomic<std::size_t> bytes{0};
  ctx.emit = [&](const mv::json::Ordered& e) { bytes += mv::json::write(e).size(); };
  std::atomic<bool> done{false};
  // runner::run keeps this thread busy until the flow ends, so the decisions have to be answered
  // from another one.
  std::thread approver([&] {
    while (!done.load()) {
      std::vector<std::pair<std::string, std::string>> keys;
      // The keys are only copied inside the callback and answered after it has returned, because
      // answer_flow_node works on the same decisions object.
      ctx.decisions->with([&](auto& t) {
        for (auto& [k, d] : t) keys.push_back(k);
      });
      for (auto& [r, n] : keys) (void)mv::runs::answer_flow_node(*ctx.decisions, r, n, true);
      // Yields only when nothing was pending. It never sleeps, so a new question is picked up
      // quickly, at the price of a spinning thread during the measurement.
      if (keys.empty()) std::this_thread::yield();
    }
  });
  runner::RunHooks hooks;
  // Saving reports success without storing anything, so the time measured holds no database work.
  hooks.save = [](const RunRecord&) { return mv::Status{}; };
  hooks.log_activity = [](const std::string&, const std::string&) {};
  hooks.release_slot = [] {};
  RunRecord rec = runner::run(ctx, flow, hooks);
  // Set only once the run has returned, since the approver must keep answering until then. The
  // join has to come before ctx and done leave scope, as the thread uses both by reference.
  done = true;
  approver.join();
  if (rec.status != "done") state.SkipWithError(("the run ended " + rec.status).c_str());
  benchmark::DoNotOptimize(bytes.load());
}

void BM_FlowMergeChain200(benchmark::State& state) {
  const Flow f = chain(NodeKind::merge, 200);
  for (auto _ : state) run_once(f, state);
}
BENCHMARK(BM_FlowMergeChain200)->Unit(benchmark::kMillisecond);

void BM_FlowShellChain200(benchmark::State& state) {
  // The work happens in child processes, whose CPU time is not this thread's, hence the real-time
  // clock below.
  const Flow f = chain(NodeKind::shell, 200, {{"command", "true"}, {"cwd", "/tmp"}});
  for (auto _ : state) run_once(f, state);
}
BENCHMARK(BM_FlowShellChain200)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FlowValidate2000(benchmark::State& state) {
  // 1999 merge nodes and the start node make 2000, named n0 to n1999.
  Flow f = chain(NodeKind::merge, 1999);
  // Fan-outs too, so that the order has choices to make.
  for (int i = 2; i < 2000; i += 7)
    f.edges.push_back(FlowEdge{"x" + std::to_string(i), "n" + std::to_string(i - 2), "out", "n" + std::to_string(i)});
  for (auto _ : state) {
    auto order = validate(f);
    if (!order) state.SkipWithError(order.error().c_str());
    benchmark::DoNotOptimize(order);
  }
}
BENCHMARK(BM_FlowValidate2000)->Unit(benchmark::kMillisecond);

void BM_FlowShellOutput100MB(benchmark::State& state) {
  const Flow f = chain(NodeKind::shell, 1, {{"command", "head -c 100000000 /dev/zero"}, {"cwd", "/tmp"}});
  for (auto _ : state) run_once(f, state);
  // Counts the bytes the command prints, not the JSON written for them, and must match the number
  // given to head.
  state.SetBytesProcessed(state.iterations() * 100000000LL);
}
BENCHMARK(BM_FlowShellOutput100MB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
