/*
 * Turns a plain description of a job into a laid-out flow by asking a model for JSON and mending
 * what comes back. run_request builds the prompt, calls the host and hands each reply to draft,
 * which cuts out the JSON object, parses it, passes it to repair_draft, validates the result and
 * gives every node a position. Repair sorts its findings into warnings, which are only reported,
 * and problems, which also lead to a second attempt. Nodes have to be repaired before edges,
 * because edges are resolved through the id map that the node pass fills.
 */
#include "flows/describe.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "flows/files.hpp"

namespace mv::flows::describe {

namespace {

std::string trimmed(std::string_view s) { return std::string(unicode::trim(s)); }

// The byte prefix of at most `max` bytes that ends on a character boundary, then "…".
std::string clip(std::string_view text, std::size_t max) {
  // This early return also keeps text[end] below in range, since from here on the text has more
  // than max bytes.
  if (text.size() <= max) return std::string(text);
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves left until it stands
  // on a first byte. With max 4, "abcé" (5 bytes) steps back from 4 to 3 and gives "abc…".
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  // The ellipsis comes on top of max, so the result can be up to three bytes longer than max.
  return std::string(text.substr(0, end)) + "\u2026";
}

// The settings repair_draft accepts for each kind, besides "title", which it allows everywhere. A
// new kind needs an entry here, even an empty one, because the lookup uses at() and would throw.
// "model" is listed so that it is cleared with its own warning and not reported as unknown.
const std::map<NodeKind, std::vector<std::string>>& kept_keys() {
  static const std::map<NodeKind, std::vector<std::string>> keys{
      {NodeKind::start, {"text"}},
      {NodeKind::prompt, {"model", "template"}},
      {NodeKind::agent, {"project", "access", "template", "model"}},
      {NodeKind::router, {"routes", "model"}},
      {NodeKind::skill, {"skill"}},
      {NodeKind::idea, {"seed", "model"}},
      {NodeKind::merge, {}},
      {NodeKind::gate, {"note"}},
      {NodeKind::shell, {"command", "cwd"}},
      {NodeKind::output, {}},
  };
  return keys;
}

// Resolves one end of a wire from the id the model wrote to the id the node finally got. A wire
// that is not an object, a missing key, a value that is not text and an unknown id all give
// nothing, so the caller handles them as one case.
std::optional<std::string> wire_end(const json::Ordered& wire, const char* key,
                                    const std::map<std::string, std::string>& id_map) {
  if (!wire.is_object() || !wire.contains(key)) return std::nullopt;
  auto t = value_text(wire[key]);
  if (!t) return std::nullopt;
  auto it = id_map.find(trimmed(*t));
  if (it == id_map.end()) return std::nullopt;
  return it->second;
}

}  // namespace

json::Ordered FlowDraft::to_json() const {
  return json::Ordered{{"flow", flow.to_json()}, {"warnings", warnings}, {"model", model}, {"attempts", attempts}};
}

// Numbers and booleans become their JSON spelling, so an id of 3 and an id of "3" name the same
// node. Null gives nothing, as objects and arrays do.
std::optional<std::string> value_text(const json::Ordered& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number() || v.is_boolean()) return json::write(v);
  return std::nullopt;
}

std::string expand_home(std::string_view text, const std::optional<std::string>& home) {
  std::string t = trimmed(text);
  // Only a lone "~" or a leading "~/" is expanded; "~bob/x" stays as written because it names
  // another user's folder.
  if (home && !t.empty() && t[0] == '~' && (t.size() == 1 || t[1] == '/')) {
    // Trailing slashes go first so that the join has just one: "/home/u/" and "~/src" give
    // "/home/u/src".
    std::string h = *home;
    while (!h.empty() && h.back() == '/') h.pop_back();
    return h + t.substr(1);
  }
  return t;
}

// Fails only when there is no "nodes" array or no node survives. Other faults in the answer are
// mended or dropped and reported, so the caller still gets a flow to work with.
Result<RepairedDraft> repair_draft(const json::Ordered& answer, const std::optional<std::string>& home) {
  if (!answer.is_object() || !answer.contains("nodes") || !answer["nodes"].is_array())
    return fail(ErrorCode::invalid, "The JSON has no \"nodes\" list.");
  RepairedDraft out;
  auto warn = [&](std::string w) { out.warnings.push_back(std::move(w)); };
  // Use this for mends that the model should be told about: run_request retries when this list is
  // not empty, while a plain warning never causes a second call.
  auto problem = [&](std::string p) {
    out.warnings.push_back(p);
    out.problems.push_back(std::move(p));
  };
  std::set<std::string> used;
  std::map<std::string, std::string> id_map;
  bool cleared_model = false;
  for (const auto& el : answer["nodes"]) {
    if (!el.is_object()) {
      warn("Ignored a node that was not an object.");
      continue;
    }
    std::string kind_text = el.contains("kind") ? value_text(el["kind"]).value_or("") : "";
    kind_text = text::ascii_lower(trimmed(kind_text));
    auto kind = kind_from_name(kind_text);
    if (!kind) {
      warn("Dropped a node of unknown kind \"" + kind_text + "\".");
      continue;
    }
    const std::string own = el.contains("id") ? trimmed(value_text(el["id"]).value_or("")) : "";
    std::string id = own;
    // A missing id and a repeated id both get a generated one, but only the repeated one is worth
    // a warning.
    if (id.empty() || used.count(id)) {
      if (!id.empty()) warn("Two nodes were both called \"" + id + "\"; renamed the second.");
      // Counting starts at the node's own position and goes on until the id is free: a third kept
      // node of kind prompt becomes "prompt3", or "prompt4" if "prompt3" is taken.
      std::size_t n = out.flow.nodes.size() + 1;
      do id = std::string(kind_name(*kind)) + std::to_string(n++);
      while (used.count(id));
    }
    used.insert(id);
    // emplace keeps an existing entry, so when two nodes share an id, wires naming it go to the
    // first one. If the id was taken by a generated one instead, there is no entry yet and the
    // wires reach this renamed node.
    if (!own.empty()) id_map.emplace(own, id);
    FlowNode node{id, *kind, 0, 0, {}};
    const std::string label(kind_label(*kind));
    if (el.contains("config") && el["config"].is_object()) {
      // The pointers refer into the answer, which outlives this map. Sorting the keys makes the
      // order of the warnings independent of the order in which the model wrote the settings.
      std::map<std::string, const json::Ordered*> keys;  // in byte order
      for (auto it = el["config"].begin(); it != el["config"].end(); ++it) keys[it.key()] = &it.value();
      const auto& allowed = kept_keys().at(*kind);
      for (const auto& [key, value] : keys) {
        if (key != "title" && std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
          warn("Dropped the unknown setting \"" + key + "\" on a " + label + " node.");
          continue;
        }
        // A model choice is never copied to the node. Only a string that is not blank sets the
        // flag, so an empty "model" is dropped without a warning.
        if (key == "model") {
          if (value->is_string() && !unicode::trim(value->get<std::string>()).empty()) cleared_model = true;
          continue;
        }
        std::optional<std::string> text;
        // Models often write routes as a list, while settings are strings: ["bug", " feature "]
        // becomes "bug, feature". Blank entries are left out, and one nested object, array or null
        // rejects the whole setting.
        if (value->is_array()) {
          std::vector<std::string> parts;
          bool bad = false;
          for (const auto& e : *value) {
            auto t = value_text(e);
            if (!t) {
              bad = true;
              break;
            }
            std::string p = trimmed(*t);
            if (!p.empty()) parts.push_back(p);
          }
          if (!bad) text = text::join(parts, ", ");
        } else {
          text = value_text(*value);
        }
        if (!text) {
          warn("Dropped the setting \"" + key + "\" on a " + label + " node: it must be text.");
          continue;
        }
        // An empty value, including one from an empty list, is treated as if the setting had not
        // been given.
        if (text->empty()) continue;
        node.config[key] = *text;
      }
    }
    out.flow.nodes.push_back(std::move(node));
  }
  // Said once for the whole draft, however many nodes named a model.
  if (cleared_model) warn("Cleared the model choices the drafter made: pick one on a node, or let Autopilot choose.");
  if (out.flow.nodes.empty()) return fail(ErrorCode::invalid, "The draft has no usable nodes.");

  // The pointer returned stays valid only while no node is added or removed. That holds through
  // the edge pass below; the START node is inserted after it.
  auto find = [&](const std::string& id) -> const FlowNode* {
    for (const auto& n : out.flow.nodes)
      if (n.id == id) return &n;
    return nullptr;
  };
  if (answer.contains("edges") && answer["edges"].is_array()) {
    for (const auto& w : answer["edges"]) {
      auto from = wire_end(w, "from", id_map);
      auto to = wire_end(w, "to", id_map);
      if (!from || !to) {
        problem("Dropped a wire that points at a node that does not exist.");
        continue;
      }
      // Both ends were found, so w is known to be an object here. A port that is missing, blank or
      // not text counts as "out".
      std::string port_text = w.contains("from_port") ? trimmed(value_text(w["from_port"]).value_or("")) : "";
      if (port_text.empty()) port_text = "out";
      const FlowNode* src = find(*from);
      const FlowNode* dst = find(*to);
      if (dst->kind == NodeKind::start) {
        problem("Dropped a wire into " + node_label(*dst) + ": it has no input.");
        continue;
      }
      std::optional<std::string> port;
      // The node's own spelling is stored, not the model's: a wire from "Bug" on a router with the
      // route "bug" gets the port "bug".
      for (const auto& p : node_ports(*src))
        if (p == port_text || text::ascii_lower(p) == text::ascii_lower(port_text)) {
          port = p;
          break;
        }
      // With a single route there is no doubt which one "out" means, so the wire is kept. With two
      // or more routes it is dropped as a problem.
      if (!port && src->kind == NodeKind::router && router_routes(*src).size() == 1 && port_text == "out")
        port = router_routes(*src).front();
      if (!port) {
        problem("Dropped a wire from " + node_label(*src) + ": it has no output \"" + port_text + "\".");
        continue;
      }
      // The comparison uses the resolved ids and port, so wires that differ only in how the port
      // was written count as the same. The repeat goes silently, as nothing is lost.
      bool dup = std::any_of(out.flow.edges.begin(), out.flow.edges.end(),
                             [&](const FlowEdge& e) { return e.from == *from && e.from_port == *port && e.to == *to; });
      if (dup) continue;
      // Edges are only ever appended here, so size + 1 gives unique ids without gaps even when
      // wires were dropped.
      out.flow.edges.push_back(FlowEdge{"e" + std::to_string(out.flow.edges.size() + 1), *from, *port, *to});
    }
  }
  auto has_input = [&](const FlowNode& n) {
    return std::any_of(out.flow.edges.begin(), out.flow.edges.end(), [&](const FlowEdge& e) { return e.to == n.id; });
  };
  // Runs after the edge pass because it has to know which nodes still lack an input.
  if (std::none_of(out.flow.nodes.begin(), out.flow.nodes.end(),
                   [](const FlowNode& n) { return n.kind == NodeKind::start; })) {
    std::string id = "start";
    for (int i = 2; used.count(id); ++i) id = "start" + std::to_string(i);
    used.insert(id);
    // Only the first node without an input is wired to the new start. Any others are reported as
    // problems below, since guessing more wires could change what the flow does.
    for (const auto& n : out.flow.nodes)
      if (!has_input(n)) {
        out.flow.edges.push_back(FlowEdge{"e" + std::to_string(out.flow.edges.size() + 1), id, "out", n.id});
        break;
      }
    // Edges refer to nodes by id, so shifting the positions in the list does not disturb them.
    out.flow.nodes.insert(out.flow.nodes.begin(), FlowNode{id, NodeKind::start, 0, 0, {}});
    warn("Added a START node: the draft had none.");
  }
  // Such a node stays in the flow, and a start node is exempt because it takes no input. This
  // check must follow the START insertion, which may just have supplied the missing wire.
  for (const auto& n : out.flow.nodes)
    if (n.kind != NodeKind::start && !has_input(n))
      problem(node_label(n) + " has no wire coming in, so it will never get any text. Connect it or delete it.");
  for (auto& n : out.flow.nodes) {
    const std::string name = node_label(n);
    if (n.kind == NodeKind::agent) {
      const std::string access = trimmed(node_setting(n, "access"));
      if (!access.empty() && text::ascii_lower(access) != "ask")
        warn(name + " asked for access \"" + access + "\"; set to \"ask\". Change it in the Inspector if you want.");
      // Set on every agent, even when the model gave no access or already wrote "ask", so a
      // drafted agent cannot start out with wider access.
      n.config["access"] = "ask";
      const std::string project = expand_home(node_setting(n, "project"), home);
      if (project.empty()) {
        n.config.erase("project");
        // Agents get a warning with or without a project, so the user is always told which folder
        // a drafted agent would work in.
        warn("Agent " + name + " has no project yet \u2014 pick one before running. It will ask before each change.");
      } else {
        n.config["project"] = project;
        warn("Agent " + name + " uses project " + project + " \u2014 check it. It will ask before each change.");
      }
    } else if (n.kind == NodeKind::shell) {
      // The warning quotes the command next to its folder, so that the user sees what would run
      // and where before starting the flow.
      const std::string folder = expand_home(node_setting(n, "cwd"), home);
      const std::string command = trimmed(node_setting(n, "command"));
      if (!folder.empty()) {
        n.config["cwd"] = folder;
        warn("Shell " + name + " runs in " + folder + ": " + command);
      } else {
        n.config.erase("cwd");
        warn("Shell " + name + " runs in your home folder: " + command);
      }
    }
  }
  std::string name = answer.contains("name") ? trimmed(value_text(answer["name"]).value_or("")) : "";
  // The limit is in bytes, not characters, so a name in a non-Latin script is cut after fewer
  // characters.
  if (name.size() > 60) name = clip(name, 60);
  out.flow.name = name.empty() ? "Drafted flow" : name;
  return out;
}

// Writes a built-in template in the shape the prompt asks for: positions and empty settings are
// left out. An unknown id gives nothing.
std::optional<std::string> example_json(const std::string& template_id) {
  for (const auto& t : files::builtin_templates()) {
    if (t.id != "builtin." + template_id) continue;
    json::Value v = json::Value::object();
    v["name"] = t.flow.name;
    v["nodes"] = json::Value::array();
    for (const auto& n : t.flow.nodes) {
      json::Value c = json::Value::object();
      for (const auto& [k, val] : n.config)
        if (!val.empty()) c[k] = val;
      // Keeps the example in line with the prompt's rule that access is "ask", whatever the
      // template itself holds.
      if (n.kind == NodeKind::agent) c["access"] = "ask";
      v["nodes"].push_back(json::Value{{"id", n.id}, {"kind", std::string(kind_name(n.kind))}, {"config", c}});
    }
    v["edges"] = json::Value::array();
    for (const auto& e : t.flow.edges)
      v["edges"].push_back(json::Value{{"from", e.from}, {"from_port", e.from_port}, {"to", e.to}});
    return json::write(v);
  }
  return std::nullopt;
}

// The kinds and settings described here must stay in step with kept_keys: a setting offered only
// here would be dropped by the repair with a warning. The description goes last, after the rules
// and examples.
std::string designer_prompt(const std::string& description) {
  std::string p =
      "You design Morrowvane flows: small pipelines of nodes joined by wires, running left to right. Reply with ONE "
      "JSON "
      "object and nothing else: no prose, no markdown fences.\n"
      "\n"
      "{\"name\": \"<short flow name>\", \"nodes\": [{\"id\": \"n1\", \"kind\": \"start\", \"config\": {}}], "
      "\"edges\": "
      "[{\"from\": \"n1\", \"from_port\": \"out\", \"to\": \"n2\"}]}\n"
      "\n"
      "Use ONLY these node kinds. \"config\" holds string settings; omit any you do not need. Every node may also have "
      "\"title\" (a short label).\n"
      "- start: text (the text the flow starts with)\n"
      "- prompt: template (one model call). Leave \"model\" out.\n"
      "- agent: project (an absolute folder path), access (always \"ask\"), template (the job for a coding agent). "
      "Leave "
      "\"model\" out.\n"
      "- router: routes (comma-separated category names, e.g. \"bug, feature\"). A model sorts the incoming text into "
      "one "
      "route. Leave \"model\" out.\n"
      "- skill: skill (name of an installed skill)\n"
      "- idea: seed (leave out)\n"
      "- gate: note (a question for the human; the flow pauses until they answer yes or no)\n"
      "- shell: command (a shell command; its output flows on), cwd (folder to run in)\n"
      "- merge: no settings. Joins branches back into one.\n"
      "- output: no settings. Collects the final result.\n"
      "\n"
      "Rules:\n"
      "- Text flows along the wires. In \"template\" write {{input}} where the incoming text should go.\n"
      "- A flow starts at one \"start\" node and ends in \"output\". \"start\" has no input; \"output\" has no "
      "output.\n"
      "- Edge \"from_port\" is \"out\", except from a router, where it is one of that router's routes (one edge per "
      "route).\n"
      "- Flows run one way: no loops. Every node id is unique.\n"
      "- Keep it short: only the nodes the job needs. Do not give coordinates.\n"
      "\n"
      "Example 1 (a job: \"summarise yesterday's git commits\"):\n";
  if (auto e = example_json("standup")) p += *e + "\n";
  p += "\nExample 2 (a job: \"sort incoming reports into bug, feature or question\"):\n";
  if (auto e = example_json("triage")) p += *e + "\n";
  p += "\nNow the job. Reply with the JSON only.\nJOB: " + description + "\n";
  return p;
}

std::string clip_reply(std::string_view text) { return clip(text, 3000); }
namespace {

// Used for the message shown to the user, where clip_reply's longer cut serves the retry prompt.
std::string clip_short(std::string_view text) { return clip(text, 1024); }

}  // namespace

Result<RepairedDraft> draft(std::string_view answer, const std::optional<std::string>& home) {
  // Starting at the first brace skips prose or a code fence in front of the object; whatever
  // follows the matching brace is ignored too.
  const auto open = answer.find('{');
  if (open == std::string_view::npos) return fail(ErrorCode::invalid, "The reply has no JSON object.");
  int depth = 0;
  bool in_text = false, escape = false;
  std::size_t close = std::string_view::npos;
  // Braces inside strings must not count, and an escaped quote must not end a string. In {"a":
  // "}"} the first closing brace is text, so the object ends at the second.
  for (std::size_t i = open; i < answer.size() && close == std::string_view::npos; ++i) {
    const char c = answer[i];
    if (in_text) {
      if (escape) escape = false;
      else if (c == '"') in_text = false;
      else if (c == '\\') escape = true;
    } else if (c == '"') {
      in_text = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      // The scan starts on an opening brace, so depth is at least 1 here and cannot go negative.
      if (depth == 1) close = i;
      else --depth;
    }
  }
  if (close == std::string_view::npos)
    return fail(ErrorCode::invalid, "The JSON object in the reply is cut off (unbalanced braces).");
  auto parsed = json::parse(answer.substr(open, close - open + 1));
  if (!parsed) return fail(ErrorCode::invalid, "The reply is not valid JSON (" + parsed.error() + ").");
  auto repaired = repair_draft(*parsed, home);
  if (!repaired) return repaired;
  // The order holds positions in the node list, and the depth pass below depends on each wire's
  // source coming before its target.
  auto order = validate(repaired->flow);
  if (!order) return fail(ErrorCode::invalid, order.error());
  // Layout: depth columns of 290, rows of 170, bands of five depths.
  auto& nodes = repaired->flow.nodes;
  std::map<std::string, std::size_t> depth_of;
  for (std::size_t pos : *order) {
    std::size_t d = 0;
    // Depth is the longest path to the node, not the shortest: with start→a→b and start→b, b gets
    // depth 2 and so stands to the right of a.
    for (const auto& e : repaired->flow.edges)
      if (e.to == nodes[pos].id) d = std::max(d, depth_of[e.from] + 1);
    depth_of[nodes[pos].id] = d;
  }
  std::size_t max_depth = 0;
  std::map<std::size_t, std::size_t> per_depth;
  std::vector<std::size_t> row(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const std::size_t d = depth_of[nodes[i].id];
    // Nodes of equal depth are stacked in list order.
    row[i] = per_depth[d]++;
    max_depth = std::max(max_depth, d);
  }
  const std::size_t bands = max_depth / 5 + 1;
  // Each band starts below the tallest column of the band before it. If that column has 2 nodes,
  // the second band begins at 160 + 340 + 60 = 560.
  std::vector<double> top(bands, 160);
  for (std::size_t b = 1; b < bands; ++b) {
    std::size_t most = 1;
    for (std::size_t d = 5 * (b - 1); d <= 5 * (b - 1) + 4; ++d) most = std::max(most, per_depth[d]);
    top[b] = top[b - 1] + 170.0 * static_cast<double>(most) + 60;
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const std::size_t d = depth_of[nodes[i].id];
    // Columns start again at the left in each band: depth 6 is column 1 of band 1, so x is 330.
    nodes[i].x = 40.0 + 290.0 * static_cast<double>(d % 5);
    nodes[i].y = top[d / 5] + 170.0 * static_cast<double>(row[i]);
  }
  return repaired;
}

Result<FlowDraft> run_request(FlowHost& host, const std::string& model, const std::string& description_in,
                              const std::optional<std::string>& home, const CancelToken& cancel) {
  const std::string description = trimmed(description_in);
  if (description.empty()) return fail(ErrorCode::invalid, "Describe the job in a sentence or two first.");
  // Counts characters, not bytes, and exactly 4000 is still accepted.
  if (unicode::count(description) > 4000)
    return fail(ErrorCode::invalid, "That description is too long (over 4000 characters). Shorten it.");
  const std::string first_message = designer_prompt(description);
  auto ignore = [](const std::string&) {};
  auto first = host.complete(model, first_message, ignore, cancel);
  // A failed call is returned at once; the second attempt is only for replies that arrived but
  // were faulty.
  if (!first) return fail(first.code(), first.error());
  auto a1 = draft(*first, home);
  // Warnings alone do not justify another call.
  if (a1 && a1->problems.empty()) return FlowDraft{a1->flow, a1->warnings, model, 1};
  const std::string shown_error = a1 ? text::join(a1->problems, " ") : a1.error();
  // The whole first prompt is sent again with the reply and its faults, so the request does not
  // depend on the host remembering the earlier call.
  const std::string retry = first_message + "\nYour previous reply was:\n" + clip_reply(*first) +
                            "\n\nYour flow was invalid: " + shown_error + "\nReturn the corrected JSON only.\n";
  auto second = host.complete(model, retry, ignore, cancel);
  if (!second) {
    // A first draft with problems is still worth more than an error, so it is returned with the
    // failure noted.
    if (a1) {
      auto w = a1->warnings;
      w.push_back("retry failed: " + second.error());
      return FlowDraft{a1->flow, w, model, 2};
    }
    return fail(second.code(), second.error());
  }
  auto a2 = draft(*second, home);
  if (!a1 && !a2)
    return fail(ErrorCode::invalid, "The model could not draft a valid flow: " + a2.error() +
                                        "\n\nIts last reply began:\n" + clip_short(*second));
  // At least one draft exists here. Between two, the one with fewer problems wins, and a tie goes
  // to the second.
  const RepairedDraft& chosen = !a2 ? *a1 : !a1 ? *a2 : (a1->problems.size() < a2->problems.size() ? *a1 : *a2);
  return FlowDraft{chosen.flow, chosen.warnings, model, 2};
}

}  // namespace mv::flows::describe
