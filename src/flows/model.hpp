#pragma once
// The flow document: nodes joined by wires, its one JSON form (read from a command argument or
// from file text, written compact or indented), the graph helpers the rest of the module uses
// (output ports, a router's routes, display names, pruning of wires) and validation, which
// checks the structure and gives the run order.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace mv::flows {

// What a node does; the page's canvas offers these ten.
enum class NodeKind { start, prompt, agent, router, skill, idea, merge, gate, shell, output };

// "start" ... "output"; from_name refuses any other text with the message that lists the ten.
std::string_view kind_name(NodeKind k);
std::string_view kind_label(NodeKind k);  // "START", "PROMPT", ..., "IDEA WREN", "HUMAN GATE", ...
Result<NodeKind> kind_from_name(std::string_view name);

// One node on the canvas; its config keys depend on its kind.
struct FlowNode {
  std::string id;
  NodeKind kind = NodeKind::start;
  double x = 0;
  double y = 0;
  std::map<std::string, std::string> config;  // sorted by key in byte order
  // from_json throws json::DecodeError (an unknown kind with kind_from_name's sentence).
  json::Ordered to_json() const;
  static FlowNode from_json(const json::Ordered& v);
};

// A wire from one node's output port to another node.
struct FlowEdge {
  std::string id;
  std::string from;
  std::string from_port;
  std::string to;
  // from_json throws json::DecodeError.
  json::Ordered to_json() const;
  static FlowEdge from_json(const json::Ordered& v);
};

// A whole flow as saved and as the page edits it.
struct Flow {
  std::string name = "Untitled flow";
  std::vector<FlowNode> nodes;
  std::vector<FlowEdge> edges;
  json::Ordered to_json() const;
  // The command layer's reader (throws json::DecodeError).
  static Flow from_json(const json::Ordered& v);
  static Result<Flow> from_value(const json::Ordered& v);
  // File text: a key given twice in an object is refused; only white space may follow.
  static Result<Flow> from_text(std::string_view text);
  std::string serialize() const;       // compact
  std::string serialize_file() const;  // indented
};

// A member a record requires: "missing field `key`" (json::DecodeError) when absent.
const json::Ordered& required_member(const json::Ordered& v, std::string_view key);

// A setting's text, or the empty text when absent.
std::string node_setting(const FlowNode& node, const std::string& key);
std::vector<std::string> node_ports(const FlowNode& node);
std::vector<std::string> router_routes(const FlowNode& node);
std::string node_label(const FlowNode& node);
// Drops the wires whose ends or port do not fit the nodes.
void prune_wires(Flow& flow);

// The run order (node positions), or the first problem as a sentence.
Result<std::vector<std::size_t>> validate(const Flow& flow);

}  // namespace mv::flows
