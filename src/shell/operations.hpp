#pragma once
// The window shell's own operations ("plugin:<name>|<operation>"), in one table: each with the
// windows it is granted to and its handler, whose arguments are decoded with the command table's
// codecs (json::Codec). Operations that are granted but that this shell does not carry have no
// handler; they answer "Command <key> not found". Names outside the table are granted to no
// window (acl.hpp).

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/invoke.hpp"
#include "base/json.hpp"
#include "shell/bridge.hpp"

namespace mv::shell {

// The windows an operation is granted to.
enum class Grant { main, main_and_quick };

// What a handler gets besides its decoded arguments.
struct OperationCall {
  Bridge& bridge;
  const PeerPtr& peer;
  const BridgeOptions& options;
  const std::string& key;     // the operation's name
  const json::Ordered& args;  // the whole argument object
};

// One built-in operation of the bridge: the windows it is granted to and its handler, which runs
// on the transport's thread and must return at once.
struct Operation {
  std::string_view name;
  Grant grant = Grant::main;
  // Answers the call's Reply exactly once (now or later). Empty: granted, not carried here.
  std::function<void(const OperationCall&, const app::Invocation&)> run;
};

// The operation named `key`, or nullptr.
const Operation* find_operation(std::string_view key);

// Every operation, sorted by name.
const std::vector<Operation>& operations();

}  // namespace mv::shell
