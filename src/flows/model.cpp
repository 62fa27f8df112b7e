/*
 * Turns flow documents into JSON and back, and works out what a flow's graph allows. Text passes
 * from_text, from_value and from_json in that order; a malformed record travels up as
 * json::DecodeError until from_value turns it into a failed Result, while direct callers of
 * from_json get the exception itself. node_ports decides a node's output ports, and both
 * prune_wires, which drops wires that do not fit, and validate, which refuses them, rely on it. No
 * state is kept between calls apart from the constant kind table.
 */
#include "flows/model.hpp"

#include <array>
#include <set>
#include <unordered_map>

#include "base/unicode.hpp"

namespace mv::flows {

namespace {

struct KindInfo {
  NodeKind kind;
  std::string_view name;
  std::string_view label;
};
// kind_name and kind_label index this table by the enum's numeric value, so the rows must stand in
// the order of NodeKind: idea has value 5 and reads row 5. A kind added to the enum needs its row
// at the same place, and the array size and the message in kind_from_name must follow.
constexpr std::array<KindInfo, 10> kKinds{{
    {NodeKind::start, "start", "START"},
    {NodeKind::prompt, "prompt", "PROMPT"},
    {NodeKind::agent, "agent", "AGENT"},
    {NodeKind::router, "router", "ROUTER"},
    {NodeKind::skill, "skill", "SKILL"},
    {NodeKind::idea, "idea", "IDEA WREN"},
    {NodeKind::merge, "merge", "MERGE"},
    {NodeKind::gate, "gate", "HUMAN GATE"},
    {NodeKind::shell, "shell", "SHELL"},
    {NodeKind::output, "output", "OUTPUT"},
}};

std::string text_of(const json::Ordered& v) { return json::decode<std::string>(v); }

// Whole and fractional numbers are both accepted and become a double; a number written as a string
// is refused.
double number_of(const json::Ordered& v) {
  if (!v.is_number()) json::throw_invalid_type(v, "a number");
  return v.get<double>();
}

}  // namespace

// The reference points into v, so v must outlive it. The from_json readers check for an object
// first, which gives a wrong type its own message instead of a missing field.
const json::Ordered& required_member(const json::Ordered& v, std::string_view key) {
  auto it = v.find(std::string(key));
  if (it == v.end()) throw json::DecodeError("missing field `" + std::string(key) + "`");
  return *it;
}

std::string_view kind_name(NodeKind k) { return kKinds[static_cast<std::size_t>(k)].name; }
std::string_view kind_label(NodeKind k) { return kKinds[static_cast<std::size_t>(k)].label; }

// The match is exact, including case: "Start" is refused. The sentence reaches
// FlowNode::from_json's caller unchanged inside a DecodeError.
Result<NodeKind> kind_from_name(std::string_view name) {
  for (const auto& k : kKinds)
    if (k.name == name) return k.kind;
  return fail("unknown variant `" + std::string(name) +
              "`, expected one of `start`, `prompt`, `agent`, `router`, `skill`, `idea`, `merge`, `gate`, `shell`, "
              "`output`");
}

json::Ordered FlowNode::to_json() const {
  // Made an object up front so that a node without settings writes {} and not null, which
  // from_json would refuse as a map.
  json::Ordered c = json::Ordered::object();
  for (const auto& [k, v] : config) c[k] = v;
  return json::Ordered{{"id", id}, {"kind", std::string(kind_name(kind))}, {"x", x}, {"y", y}, {"config", c}};
}

FlowNode FlowNode::from_json(const json::Ordered& v) {
  if (!v.is_object()) json::throw_invalid_type(v, "struct FlowNode");
  FlowNode n;
  // Missing keys are reported in the order id, kind, x, y.
  const auto& id = required_member(v, "id");
  const auto& kind = required_member(v, "kind");
  const auto& x = required_member(v, "x");
  const auto& y = required_member(v, "y");
  n.id = text_of(id);
  auto k = kind_from_name(text_of(kind));
  if (!k) throw json::DecodeError(k.error());
  n.kind = *k;
  n.x = number_of(x);
  n.y = number_of(y);
  // A missing config leaves the map empty, but a config that is present must be an object, so null
  // is refused.
  if (auto it = v.find("config"); it != v.end()) {
    if (!it->is_object()) json::throw_invalid_type(*it, "a map");
    for (auto m = it->begin(); m != it->end(); ++m) n.config[m.key()] = text_of(m.value());
  }
  return n;
}

json::Ordered FlowEdge::to_json() const {
  return json::Ordered{{"id", id}, {"from", from}, {"from_port", from_port}, {"to", to}};
}

FlowEdge FlowEdge::from_json(const json::Ordered& v) {
  if (!v.is_object()) json::throw_invalid_type(v, "struct FlowEdge");
  const auto& id = required_member(v, "id");
  const auto& from = required_member(v, "from");
  const auto& port = required_member(v, "from_port");
  const auto& to = required_member(v, "to");
  // Braced initialisation evaluates left to right, so the first wrongly typed member in the order
  // id, from, from_port, to is the one reported.
  return FlowEdge{text_of(id), text_of(from), text_of(port), text_of(to)};
}

json::Ordered Flow::to_json() const {
  // Both lists start as arrays so that an empty flow writes [] and not null.
  json::Ordered ns = json::Ordered::array();
  for (const auto& n : nodes) ns.push_back(n.to_json());
  json::Ordered es = json::Ordered::array();
  for (const auto& e : edges) es.push_back(e.to_json());
  return json::Ordered{{"name", name}, {"nodes", ns}, {"edges", es}};
}

Flow Flow::from_json(const json::Ordered& v) {
  if (!v.is_object()) json::throw_invalid_type(v, "struct Flow");
  // Each of the three keys may be absent, and the field's default then stays: {} reads as
  // "Untitled flow" with no nodes, which is a readable document although validate refuses to run
  // it.
  Flow f;
  if (auto it = v.find("name"); it != v.end()) f.name = text_of(*it);
  if (auto it = v.find("nodes"); it != v.end()) f.nodes = json::decode<std::vector<FlowNode>>(*it);
  if (auto it = v.find("edges"); it != v.end()) f.edges = json::decode<std::vector<FlowEdge>>(*it);
  return f;
}

Result<Flow> Flow::from_value(const json::Ordered& v) {
  try {
    return from_json(v);
  } catch (const json::DecodeError& e) { return fail(e.what()); }
}

Result<Flow> Flow::from_text(std::string_view text) {
  // Duplicate keys are refused at parsing, because the decoded object could no longer show that
  // one value had replaced another.
  auto parsed = json::parse(text, {.refuse_duplicates = true});
  if (!parsed) return fail(parsed.error());
  return from_value(*parsed);
}

std::string Flow::serialize() const { return json::write(to_json()); }
std::string Flow::serialize_file() const { return json::write_pretty(to_json()); }

std::string node_setting(const FlowNode& node, const std::string& key) {
  auto it = node.config.find(key);
  return it == node.config.end() ? std::string() : it->second;
}

// Splits the setting at commas, trims the pieces and drops empty ones, so "billing, tech,," gives
// billing and tech. The order is kept and matters: the runner tries routes in this order and falls
// back to the first.
std::vector<std::string> router_routes(const FlowNode& node) {
  std::vector<std::string> out;
  // The pieces are views into this string, so it has to stay alive until they are copied into out.
  const std::string all = node_setting(node, "routes");
  std::size_t start = 0;
  for (;;) {
    const auto comma = all.find(',', start);
    const std::string_view piece = unicode::trim(
        std::string_view(all).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// A router has one port per route and none while its routes are blank. An output node has no port,
// so a wire leaving it never fits.
std::vector<std::string> node_ports(const FlowNode& node) {
  if (node.kind == NodeKind::router) return router_routes(node);
  if (node.kind == NodeKind::output) return {};
  return {"out"};
}

std::string node_label(const FlowNode& node) {
  const std::string setting = node_setting(node, "title");  // held: the trimmed view points into it
  auto title = unicode::trim(setting);
  if (!title.empty()) return std::string(title);
  return std::string(kind_label(node.kind));
}

// Keeps a wire when both ends exist and the source still has the named port, so renaming a route
// drops the wires on its old name. Wires into a START node and loops stay in; validate refuses
// those. The order of the kept wires does not change.
void prune_wires(Flow& flow) {
  std::unordered_map<std::string, std::vector<std::string>> ports;
  for (const auto& n : flow.nodes) ports[n.id] = node_ports(n);
  std::vector<FlowEdge> kept;
  for (auto& e : flow.edges) {
    auto from = ports.find(e.from);
    if (from == ports.end() || !ports.count(e.to)) continue;
    const auto& p = from->second;
    if (std::find(p.begin(), p.end(), e.from_port) == p.end()) continue;
    kept.push_back(std::move(e));
  }
  flow.edges = std::move(kept);
}

// Checks run from the whole flow to its parts, and the first problem found is returned. The later
// steps depend on the earlier ones: positions by id are meaningful only once ids are known to be
// unique, and ordering needs wires whose ends both exist.
Result<std::vector<std::size_t>> validate(const Flow& flow) {
  if (flow.nodes.empty()) return fail(ErrorCode::invalid, "The flow has no nodes.");
  bool has_start =
      std::any_of(flow.nodes.begin(), flow.nodes.end(), [](const FlowNode& n) { return n.kind == NodeKind::start; });
  if (!has_start) return fail(ErrorCode::invalid, "Add a START node: it holds the text that kicks the flow off.");
  std::unordered_map<std::string, std::size_t> pos;
  for (std::size_t i = 0; i < flow.nodes.size(); ++i)
    if (!pos.emplace(flow.nodes[i].id, i).second)
      return fail(ErrorCode::invalid, "Two nodes share the id " + flow.nodes[i].id + ".");
  // Incoming wires per node, by the source's position.
  std::vector<std::vector<std::size_t>> incoming(flow.nodes.size());
  for (const auto& e : flow.edges) {
    auto from = pos.find(e.from);
    auto to = pos.find(e.to);
    if (from == pos.end() || to == pos.end())
      return fail(ErrorCode::invalid, "A wire points at a node that does not exist.");
    const FlowNode& src = flow.nodes[from->second];
    const FlowNode& dst = flow.nodes[to->second];
    if (dst.kind == NodeKind::start)
      return fail(ErrorCode::invalid,
                  node_label(dst) + " has no input port, so " + node_label(src) + " cannot be wired into it.");
    auto ports = node_ports(src);
    if (std::find(ports.begin(), ports.end(), e.from_port) == ports.end())
      return fail(ErrorCode::invalid, node_label(src) + " has no output port \"" + e.from_port + "\".");
    incoming[to->second].push_back(from->second);
  }
  // A stable topological order: each step takes the lowest unplaced position whose sources are
  // all placed. Counting unplaced sources keeps this linear in practice for large flows.
  const std::size_t n = flow.nodes.size();
  std::vector<std::size_t> waiting(n, 0);
  std::vector<std::vector<std::size_t>> outgoing(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Two wires between the same nodes are counted twice here and listed twice in outgoing, so the
    // count still comes down to zero.
    waiting[i] = incoming[i].size();
    for (auto s : incoming[i]) outgoing[s].push_back(i);
  }
  // A sorted set, so the lowest ready position is taken first and equal flows give equal orders.
  // With nodes 0, 1, 2 and wires 2 to 0 and 0 to 1, only 2 starts ready, then 0, then 1: the order
  // is 2, 0, 1.
  std::set<std::size_t> ready;
  for (std::size_t i = 0; i < n; ++i)
    if (waiting[i] == 0) ready.insert(i);
  std::vector<bool> placed(n, false);
  std::vector<std::size_t> order;
  order.reserve(n);
  while (!ready.empty()) {
    const std::size_t i = *ready.begin();
    ready.erase(ready.begin());
    placed[i] = true;
    order.push_back(i);
    for (auto t : outgoing[i])
      if (--waiting[t] == 0) ready.insert(t);
  }
  // Nodes never placed are on a loop or downstream of one, since their count of waiting sources
  // cannot reach zero.
  if (order.size() < n) {
    std::string names;
    for (std::size_t i = 0; i < n; ++i) {
      if (placed[i]) continue;
      if (!names.empty()) names += ", ";
      names += node_label(flow.nodes[i]);
    }
    return fail(ErrorCode::invalid, "The flow has a loop (" + names + "). Flows must run one way, start to finish.");
  }
  return order;
}

}  // namespace mv::flows
