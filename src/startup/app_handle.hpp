#pragma once
// The application handle that commands, tasks and background threads hold: the managed states,
// the run time, and application events to the windows through the window shell.

#include <atomic>
#include <memory>

#include "app/runtime.hpp"
#include "app/states.hpp"
#include "shell/shell.hpp"

namespace mv::startup {

// The program's application handle: the shell's events, the states and the run time. Every
// method may be called from any thread.
class ShellApp final : public app::AppHandle {
 public:
  explicit ShellApp(app::Runtime& runtime) : runtime_(runtime) {}

  // The shell that events go to; events sent before it exists (or after it is gone) are dropped.
  void attach_shell(shell::Shell* shell) { shell_ = shell; }

  // Events go to the attached shell, or nowhere.
  void emit(const std::string& event, const json::Ordered& payload) override {
    if (shell::Shell* s = shell_.load()) s->emit(event, payload);
  }
  app::StateRegistry& states() override { return states_; }
  app::Runtime& runtime() override { return runtime_; }

 private:
  // runtime_ outlives the handle; states_ has its own lock; shell_ is atomic.
  app::Runtime& runtime_;
  app::StateRegistry states_;
  std::atomic<shell::Shell*> shell_{nullptr};
};

}  // namespace mv::startup
