#pragma once
// Managed states and the application handle.
//
// StateRegistry: the shared states of the program (AppState and the smaller states of a few
// subsystems), looked up by their type. The setup code registers each once at start; a command
// that declares a state parameter gets it from here (app/command_table.hpp). AppState holds one
// more, `parts`, where a module keeps the state it needs beside the database (a cache, a
// background job's flags) under a type of its own, made on first use (get_or_manage): nothing of
// a module is a field of AppState or a process-wide static.
//
// AppHandle: what a command, a task or a background thread holds to reach the application: its
// managed states, the run time, and the application events that go to every window. The window
// shell implements it; tests use the one in tests/support/command_driver.hpp.

#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

#include "base/change_signal.hpp"
#include "base/json.hpp"

namespace mv::app {

class Runtime;

// The unqualified name of a type, for messages: "AppState" for mv::app::AppState.
std::string type_display_name(const std::type_info& t);

// The program's managed states, one per type, each shared by every command that names it.
// Thread-safe: m_ guards the map; the states themselves have their own locks.
class StateRegistry {
 public:
  // Registers the state under its type. A type that is already registered keeps its first state
  // (and false is returned).
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    std::lock_guard lk(m_);
    return states_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(state))).second;
  }

  // The state registered under type T, or nullptr when none is.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lk(m_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // The state registered under T; when there is none yet, make() (a std::shared_ptr<T>) is
  // registered first. Both under one lock, so callers racing for it all get the same state.
  template <class T, class Make>
  std::shared_ptr<T> get_or_manage(Make&& make) {
    std::lock_guard lk(m_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end())
      it = states_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::shared_ptr<T>(make()))).first;
    return std::static_pointer_cast<T>(it->second);
  }

  // Whether a state of type T is registered.
  template <class T>
  bool has() const {
    return get<T>() != nullptr;
  }

 private:
  // Guards states_.
  mutable std::mutex m_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

// What a command body may do with the application (implemented by the window or browser mode).
// Every method may be called from any thread.
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends an application event (e.g. "platform://navigate") to every window's page.
  virtual void emit(const std::string& event, const json::Ordered& payload) = 0;

  // The registry and the run time live as long as the handle.
  virtual StateRegistry& states() = 0;
  virtual Runtime& runtime() = 0;

  // The state registered under T, or nullptr.
  template <class T>
  std::shared_ptr<T> state() {
    return states().get<T>();
  }
};

// Shared: a body may keep it for work that outlives its call.
using AppHandlePtr = std::shared_ptr<AppHandle>;

// The program's one signal that its work changed: raised when an agent run is registered or
// removed, changes state, asks for an approval or gets its answer, when a flow decision is asked
// or answered, when an eval or a flow starts or ends. The agent watch sleeps on it. Made on first
// use, so the modules that raise it and the watch find the same one in any order; it takes the
// registry's lock, so it is never called from inside another get_or_manage's make().
ChangeSignal work_signal(StateRegistry& states);

// The window a call came from.
struct CallingWindow {
  std::string label;  // "main", "quick", ...
};

}  // namespace mv::app
