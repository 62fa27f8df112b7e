#pragma once
// A built-in agent run over a temporary project and a scripted model stand-in: the run's events,
// store operations and usage records are collected; approvals are answered by a policy.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "usage/recording.hpp"
#include "agent/runner.hpp"
#include "runs/approvals.hpp"
#include "runs/live_runs.hpp"
#include "runs/store.hpp"
#include "support/fake_model_servers.hpp"
#include "support/marked_stream.hpp"
#include "support/standin.hpp"

namespace mv::agent::testing {

namespace fs = std::filesystem;
namespace models = mv::testing::models;

// The callbacks and the approver thread hold this object's address, so it must outlive the run's
// activity. The mutex member already rules out copying and moving.
class RunHarness {
 public:
  RunHarness() {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/mv-wren-XXXXXX";
    // Symbolic links are resolved here, so that paths built from dir() can be compared with those
    // the run reports.
    dir_ = fs::canonical(::mkdtemp(tmpl));
  }
  ~RunHarness() {
    // The flag must be set before the join, or the approver would loop for good. If make() was
    // never called there is no thread to join.
    done_ = true;
    if (approver_.joinable()) approver_.join();
    // With an error code remove_all reports failure without a filesystem exception, which must not
    // leave a destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path dir() const { return dir_; }
  void write(const std::string& rel, const std::string& text) {
    // An ofstream creates no directories, so "config/app.env" needs config made first.
    fs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel, std::ios::binary) << text;
  }
  std::string read(const std::string& rel) {
    // A file that cannot be opened reads as "", so a test that cares about absence has to check
    // fs::exists instead.
    std::ifstream f(dir_ / rel, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }

  runs::AgentConfig config(runs::AccessMode access = runs::AccessMode::auto_) {
    runs::AgentConfig c;
    c.project_path = dir_.string();
    c.model = "qwen3";
    c.objective = "Fix the greeting";
    c.access = access;
    return c;
  }

  // Answers each approval: true allows.
  std::function<bool(const std::string& tool)> policy = [](const std::string&) { return true; };

  // Call this once per harness: assigning to approver_ while it still holds a running thread ends
  // the process.
  runs::LiveRunPtr make(const runs::AgentConfig& c) {
    run_ = runs::new_live_run("run-1", c, dir_.string(), [this](const runs::AgentEvent& e) {
      std::lock_guard lk(m_);
      events_.push_back(e);
    });
    runs::attach_store(*run_, [this](runs::RunStoreOp op) {
      std::lock_guard lk(m_);
      ops_.push_back(std::move(op));
    });
    run_->usage_recorder.set([this](const usage::UsageCall& u) {
      std::lock_guard lk(m_);
      usage_.push_back(u);
    });
    approver_ = std::thread([this] {
      // Approvals are polled, because the run blocks the test's own thread while it waits for an
      // answer. The policy is called from this thread, one request at a time, so it may keep a
      // counter without a lock.
      while (!done_) {
        std::vector<std::pair<std::string, std::string>> waiting;
        // Ids and tools are copied out first and answered after with_state returns, so
        // answer_agent is not called from inside the state access.
        run_->with_state([&](runs::RunState& st) {
          for (auto& [id, w] : st.approvals) waiting.emplace_back(id, w.tool);
        });
        for (auto& [id, tool] : waiting) (void)runs::answer_agent(*run_, id, policy(tool));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    return run_;
  }

  RunnerOptions options(const providers::ModelTarget& target) {
    auto client = http::Client::create();
    RunnerOptions o{*client, target};
    // Long enough that ordinary tests never reach it; the time-out tests put a smaller value in
    // its place.
    o.answer_timeout = std::chrono::milliseconds(20000);
    return o;
  }

  std::vector<runs::AgentEvent> events() {
    std::lock_guard lk(m_);
    return events_;
  }
  std::vector<std::string> types() {
    std::vector<std::string> t;
    for (const auto& e : events()) t.push_back(e.type());
    return t;
  }
  // Picks the events of one kind in the order they arrived; as<E>() gives null for the other
  // kinds.
  template <class E>
  std::vector<E> of() {
    std::vector<E> out;
    for (const auto& e : events())
      if (auto* x = e.as<E>()) out.push_back(*x);
    return out;
  }
  std::vector<std::string> notes() {
    std::vector<std::string> out;
    for (const auto& n : of<runs::event::Note>()) out.push_back(n.text);
    return out;
  }
  // The last Status event decides, so earlier states are ignored; "" means that none was sent.
  std::string final_state() {
    auto s = of<runs::event::Status>();
    return s.empty() ? "" : s.back().state;
  }
  std::vector<runs::RunStoreOp> ops() {
    std::lock_guard lk(m_);
    return ops_;
  }
  std::vector<usage::UsageCall> usage() {
    std::lock_guard lk(m_);
    return usage_;
  }

 private:
  fs::path dir_;
  runs::LiveRunPtr run_;
  std::mutex m_;
  std::vector<runs::AgentEvent> events_;
  std::vector<runs::RunStoreOp> ops_;
  std::vector<usage::UsageCall> usage_;
  // Atomic because the destructor sets it while the approver thread reads it.
  std::atomic<bool> done_{false};
  std::thread approver_;
};

// A local runtime's whole chat answer.
inline json::Ordered ollama_answer(const json::Ordered& message, int prompt = 10, int eval = 5) {
  // The default counts, 10 and 5, are what the usage checks expect as input and output.
  return models::json_reply(200, json::Ordered{{"model", "qwen3"},
                                               {"message", message},
                                               {"done", true},
                                               {"prompt_eval_count", prompt},
                                               {"eval_count", eval}});
}
inline json::Ordered said(const std::string& content) {
  return ollama_answer(json::Ordered{{"role", "assistant"}, {"content", content}});
}
inline json::Ordered calls(const std::string& name, const json::Ordered& args, const std::string& content = "") {
  // The local form has no call id, and the arguments are an object and not text.
  json::Ordered call = {{"function", {{"name", name}, {"arguments", args}}}};
  return ollama_answer(
      json::Ordered{{"role", "assistant"}, {"content", content}, {"tool_calls", json::Ordered::array({call})}});
}

// The bodies of the recorded requests to one path, parsed.
inline std::vector<json::Ordered> bodies(const mv::testing::Standin& s, const std::string& path) {
  std::vector<json::Ordered> out;
  for (const auto& r : s.requests())
    if (r["path"].get<std::string>() == path) out.push_back(json::parse(r["body"].get<std::string>()).value());
  return out;
}

// The bodies of the recorded requests to one path, as sent.
inline std::vector<std::string> raw_bodies(const mv::testing::Standin& s, const std::string& path) {
  // Taken from the base64 copy, so the bytes can be compared exactly, without a parse in between.
  std::vector<std::string> out;
  for (const auto& r : s.requests())
    if (r["path"].get<std::string>() == path) out.push_back(mv::testing::base64_decode(r["body_base64"].get<std::string>()));
  return out;
}

}  // namespace mv::agent::testing
