#pragma once
// The flow host over the application: models through the local runtime's /api/chat (streamed)
// or a cloud provider's chat completions, agent nodes as live runs of the built-in agent, and
// installed skills. One host per flow run; it holds no flow state.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/states.hpp"
#include "autopilot/settings.hpp"
#include "flows/runner.hpp"

namespace mv::app {
class AppState;
}

namespace mv::flows::host {

// The local models tried, in order, when a prompt or agent node names none.
inline const std::vector<std::string> kPromptFallbacks{"ministral-3:8b", "llama3.2:3b", "qwen3.5:4b", "gemma4:e4b"};
inline const std::vector<std::string> kAgentFallbacks{"gemma4:12b", "gpt-oss:20b", "qwen3:14b",
                                                      "gemma4:e4b", "qwen3:8b",    "llama3.1:8b"};

// The names the local runtime at base_url lists (GET /api/tags, 5 s); nothing on any failure.
std::vector<std::string> installed_models(app::AppState& state, const std::string& base_url);

// The host a flow run gets in the program; its methods run on the flow's thread and
// block it until the model or agent answers.
class AppFlowHost : public FlowHost {
 public:
  AppFlowHost(app::AppHandlePtr app, std::shared_ptr<app::AppState> state, std::string run_ref,
              std::string source = "flow");

  // The FlowHost calls: errors are the sentences of the model call or the agent run; a stop ends
  // them early.
  Result<std::string> complete(const std::string& model, const std::string& prompt,
                               const std::function<void(const std::string&)>& on_text,
                               const CancelToken& stop) override;
  Result<std::string> run_agent_node(const AgentNodeRequest& req,
                                     const std::function<void(const std::string&, const json::Ordered&)>& on_event,
                                     const CancelToken& stop) override;
  Result<std::string> skill_text(const std::string& name) override;

  // One request to one model, no choice and no switching.
  Result<std::string> call_model(const std::string& model, const std::string& prompt,
                                 const std::function<void(const std::string&)>& on_text, const CancelToken& stop);

 private:
  // Fixed at construction.
  app::AppHandlePtr app_;
  std::shared_ptr<app::AppState> state_;
  std::string run_ref_;
  std::string source_;
};

}  // namespace mv::flows::host
