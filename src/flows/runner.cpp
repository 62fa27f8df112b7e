/*
 * Carries one flow from validation to its run record, one node after another. run takes the order
 * from validate, gathers a node's input from the finished nodes wired into it, hands both to
 * run_node, and keeps the outcome text for the nodes that follow. Progress goes out as JSON events
 * through ctx.emit, and text sent by send_output is redacted on the way. ctx.stop is checked
 * around each node and handed to the model, agent and approval waits. A gate waits on an entry in
 * the shared table ctx.decisions. The slot is released before the finished event is emitted.
 */
#include "flows/runner.hpp"

#include "lab/ideas.hpp"

#include <array>
#include <ctime>
#include <map>
#include <unordered_map>

#include "app/runtime.hpp"
#include "base/ids.hpp"
#include "base/redact.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"

namespace mv::flows {

// The first call passes, then at most one per 80 ms. A refused call leaves last_ alone, so a
// steady stream still gets through: of calls at 0, 50, 90 and 160 ms, those at 0 and 90 pass. The
// lock lets callbacks on different threads share one throttle.
bool PreviewThrottle::allow() {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lk(m_);
  if (last_ && now - *last_ < std::chrono::milliseconds(80)) return false;
  last_ = now;
  return true;
}

namespace runner {

namespace {

std::string trimmed(std::string_view s) { return std::string(unicode::trim(s)); }

std::string local_clock() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills the caller's own struct, where localtime would share one buffer between
  // threads.
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

// "### <label>\n<text>" per part, joined by an empty line.
std::string sections(const std::vector<std::pair<std::string, std::string>>& parts) {
  // No parts give an empty text; parts A with x and B with y give "### A\nx\n\n### B\ny".
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i)
    out += (i ? "\n\n### " : "### ") + parts[i].first + "\n" + parts[i].second;
  return out;
}

// Without a line break find gives npos, and substr then returns the whole text.
std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

json::Ordered event(const char* type) { return json::Ordered{{"type", type}}; }

void send_output(FlowRunContext& ctx, const std::string& node_id, const std::string& text) {
  json::Ordered e = event("node_output");
  e["node_id"] = node_id;
  e["text"] = shown(text);
  ctx.emit(e);
}

void send_state(FlowRunContext& ctx, const std::string& node_id, NodeState s) {
  json::Ordered e = event("node_state");
  e["node_id"] = node_id;
  e["state"] = std::string(state_name(s));
  ctx.emit(e);
}

std::uint64_t random_u64() {
  auto b = random_bytes(8);
  std::uint64_t r = 0;
  // Shifts the bytes in one by one, so the first ends up as the highest.
  for (auto c : b) r = (r << 8) | c;
  return r;
}

// Sends the tail of the growing answer as a preview while the model writes. Previews the throttle
// drops are not made up here: run sends the finished text once the node has succeeded. An answer
// of white space alone counts as a failure.
NodeOutcome model_node(FlowRunContext& ctx, const FlowNode& node, const std::string& model, const std::string& prompt) {
  PreviewThrottle throttle;
  auto answer = ctx.host->complete(
      model, prompt,
      [&](const std::string& so_far) {
        if (throttle.allow()) send_output(ctx, node.id, tail_chars(so_far, kEventChars));
      },
      ctx.stop);
  if (!answer) return NodeOutcome::failure(answer.error());
  std::string out = trimmed(*answer);
  if (out.empty()) return NodeOutcome::failure("The model returned nothing.");
  return NodeOutcome::success(std::move(out));
}

// The model's choice travels in the outcome's port while the text passed on is the unchanged
// input, so the node behind the chosen route receives what the router received.
NodeOutcome router_node(FlowRunContext& ctx, const FlowNode& node, const std::string& model, const std::string& input) {
  auto routes = router_routes(node);
  if (routes.empty()) return NodeOutcome::failure("Add at least one route.");
  std::string joined;
  for (const auto& r : routes) joined += (joined.empty() ? "" : ", ") + r;
  const std::string prompt = "Classify the text below into exactly one of these categories: " + joined +
                             ".\nReply with only the category name, nothing else.\n\nTEXT:\n" + input;
  PreviewThrottle throttle;
  auto answer = ctx.host->complete(
      model, prompt,
      [&](const std::string& so_far) {
        if (throttle.allow()) send_output(ctx, node.id, tail_chars(so_far, kEventChars));
      },
      ctx.stop);
  if (!answer) return NodeOutcome::failure(answer.error());
  const std::string lower = unicode::to_lower(*answer);
  // The reply need not be exact: the first route, in setting order, whose name occurs in it
  // without regard to case wins, so "Category: Billing." picks billing. If none occurs, the first
  // route stands, and a router that got an answer therefore always has a port.
  std::string chosen = routes.front();
  for (const auto& r : routes)
    if (lower.find(unicode::to_lower(r)) != std::string::npos) {
      chosen = r;
      break;
    }
  send_output(ctx, node.id, "-> " + chosen);
  return NodeOutcome::success(input, chosen);
}

NodeOutcome agent_node(FlowRunContext& ctx, const FlowNode& node, const std::string& model, const std::string& input) {
  AgentNodeRequest req;
  req.project = trimmed(node_setting(node, "project"));
  if (req.project.empty()) return NodeOutcome::failure("Choose a project folder for this agent.");
  const std::string access = node_setting(node, "access");
  // Any value other than "auto" or "ask", an unset one included, falls back to read-only, the
  // narrowest access.
  req.access = access == "auto" ? Access::auto_ : access == "ask" ? Access::ask : Access::read_only;
  req.objective = fill_input(node_setting(node, "template"), input);
  req.model = model;
  // Gathered across events so that each preview can show the state, the number of tool calls and
  // the latest call together. The mutex covers callbacks arriving on different threads; text is
  // built under it and sent after it is released, so emitting never holds it.
  struct Progress {
    std::mutex m;
    std::string state = "starting";
    std::size_t calls = 0;
    std::string last;
  } progress;
  PreviewThrottle throttle;
  auto out = ctx.host->run_agent_node(
      req,
      [&](const std::string& session, const json::Ordered& ev) {
        const std::string type = ev.value("type", "");
        std::string text;
        {
          std::lock_guard lk(progress.m);
          if (type == "status" && ev.contains("state") && ev["state"].is_string())
            progress.state = ev["state"].get<std::string>();
          if (type == "tool_call") {
            ++progress.calls;
            progress.last = ev.value("name", "") + " " + ev.value("summary", "");
          }
          text = progress.state + " - " + text::count_of(progress.calls, "tool call") + "\n> " + progress.last;
        }
        json::Ordered e = event("agent");
        e["node_id"] = node.id;
        e["session_id"] = session;
        e["event"] = ev;
        ctx.emit(e);
        // Status changes and approval requests skip the throttle because they must not be lost
        // between previews. The test stops at the first match, so they do not use up the
        // throttle's turn either.
        if (type == "status" || type == "approval_request" || throttle.allow()) send_output(ctx, node.id, text);
      },
      ctx.stop);
  if (!out) return NodeOutcome::failure(out.error());
  return NodeOutcome::success(*out);
}

}  // namespace

std::string shown(std::string_view text) { return redact::secrets(text); }

// Steps over whole characters from the front, so the cut never lands inside a multi-byte one. With
// "abcdef" and n = 4 the count is 6, two are skipped and "cdef" remains.
std::string tail_chars(std::string_view text, std::size_t n) {
  const std::size_t count = unicode::count(text);
  if (count <= n) return std::string(text);
  std::size_t skip = count - n;
  std::size_t pos = 0;
  while (skip > 0 && pos < text.size()) {
    unicode::next(text, pos);
    --skip;
  }
  return unicode::lossy(text.substr(pos));
}

// A blank template gives the input alone, and one without the marker gets the input added after an
// empty line. Otherwise each marker is replaced: "A {{input}} B {{input}}" with x gives "A x B x".
std::string fill_input(const std::string& tmpl, const std::string& input) {
  if (unicode::trim(tmpl).empty()) return input;
  const std::string marker = "{{input}}";
  if (tmpl.find(marker) == std::string::npos) return tmpl + "\n\n" + input;
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    auto at = tmpl.find(marker, pos);
    if (at == std::string::npos) break;
    out.append(tmpl, pos, at - pos);
    out += input;
    // The search goes on in the template, not in the text built so far, so a marker inside the
    // input is copied as plain text and cannot be expanded again.
    pos = at + marker.size();
  }
  out.append(tmpl, pos);
  return out;
}

// Reads hex digits with at most one leading plus sign; "1f" gives 1 * 16 + 15 = 31. Empty text and
// any other character give nullopt, so a 0x prefix must be removed by the caller.
std::optional<std::uint64_t> parse_hex_seed(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    // Checked before the shift: a value above this bound would lose its top four bits. Sixteen
    // digits fit, and leading zeros do not count against the limit.
    if (v > (UINT64_MAX >> 4)) return std::nullopt;
    v = (v << 4) | static_cast<std::uint64_t>(d);
  }
  return v;
}

// The same three reels and the same roll as the ideas page, so one seed gives the same picks.
Ingredients idea_ingredients(std::uint64_t seed) {
  auto picks = lab::ideas::rolled(seed);
  return {std::move(picks[0]), std::move(picks[1]), std::move(picks[2])};
}

// The user's line is left out when the input is blank, so an idea node behind an empty START still
// gets a complete prompt.
std::string idea_prompt(const Ingredients& ing, const std::string& input) {
  const std::string extra =
      unicode::trim(input).empty() ? std::string() : "EXTRA DIRECTION FROM THE USER: " + input + "\n";
  return "Invent one specific, buildable software project idea from these ingredients:\nDOMAIN: " + ing.domain +
         "\nTWIST: " + ing.twist + "\nCONSTRAINT: " + ing.constraint + "\n" + extra +
         "\nReply in exactly this format, plain text, no preamble:\nTITLE: <a punchy 2-4 word product name>\nPITCH: "
         "<one sentence>\nHOW IT WORKS:\n- <bullet>\n- <bullet>\n- <bullet>\nFIRST STEP: <the very first thing to "
         "build, one sentence>";
}

// Puts a question into the shared table and blocks until it is answered or the run stops. False
// means refused, stopped, or the entry was dropped unanswered. The node is left in the gate state,
// so a caller that goes on has to set it back to running.
bool register_decision(FlowRunContext& ctx, const FlowNode& node, const std::string& kind, const std::string& note,
                       const std::string& text) {
  auto [later, promise] = app::make_later<bool>();
  const std::string cut = shown(unicode::truncate(text, kEventChars));
  runs::PendingDecision d{ctx.run_id, node.id, kind, node_label(node), note, cut, time::now_rfc3339(), promise};
  // A replaced entry's answer slot goes with it: its waiter reads that as "no".
  std::optional<runs::PendingDecision> replaced;
  // The entry is in the table before the events go out, so an answer sent as soon as the page sees
  // the question finds it. A replaced entry is moved out and destroyed only after with returns, so
  // its waiter is not woken while the table is held.
  ctx.decisions->with([&](auto& table) {
    auto key = runs::FlowDecisions::Key{ctx.run_id, node.id};
    if (auto it = table.find(key); it != table.end()) replaced.emplace(std::move(it->second)), table.erase(it);
    table.emplace(key, std::move(d));
  });
  replaced.reset();
  send_state(ctx, node.id, NodeState::gate);
  json::Ordered e = event("decision");
  e["node_id"] = node.id;
  e["kind"] = kind;
  e["note"] = note;
  e["text"] = cut;
  ctx.emit(e);
  { auto drop = std::move(promise); }  // only the table's entry keeps the slot open
  const bool allowed = runs::await_approval(later, &ctx.stop);
  // The stop is looked at before the answer is used, so a yes that arrives together with a stop
  // still counts as no, and no decision_resolved event follows.
  if (ctx.stop.cancelled()) return false;
  json::Ordered r = event("decision_resolved");
  r["node_id"] = node.id;
  r["allowed"] = allowed;
  ctx.emit(r);
  return allowed;
}

namespace {

// Does the work of one node and returns its text or its error; run handles the closing events and
// the node's final state. The return after the switch covers a kind value outside the enum.
NodeOutcome run_node(FlowRunContext& ctx, const FlowNode& node, const std::string& input) {
  const std::string model = trimmed(node_setting(node, "model"));
  switch (node.kind) {
    case NodeKind::start: return NodeOutcome::success(node_setting(node, "text"));
    case NodeKind::prompt: return model_node(ctx, node, model, fill_input(node_setting(node, "template"), input));
    case NodeKind::router: return router_node(ctx, node, model, input);
    case NodeKind::skill: {
      const std::string name = trimmed(node_setting(node, "skill"));
      // A skill node with no skill chosen passes its input through and does not fail.
      if (name.empty()) return NodeOutcome::success(input);
      auto text = ctx.host->skill_text(name);
      if (!text) return NodeOutcome::failure(text.error());
      return NodeOutcome::success(input + "\n\n--- SKILL: " + name + " ---\n" + *text);
    }
    case NodeKind::idea: {
      std::string seed_text = trimmed(node_setting(node, "seed"));
      while (seed_text.rfind("0x", 0) == 0) seed_text.erase(0, 2);
      auto seed = parse_hex_seed(seed_text);
      // A blank or unreadable seed is replaced by a random one. The remainder is at most
      // 0xEFFFFFFE, so the sum lies between 0x10000000 and 0xFFFFFFFE and always has eight hex
      // digits.
      const std::uint64_t s = seed ? *seed : 0x10000000ULL + random_u64() % 0xEFFFFFFFULL;
      return model_node(ctx, node, model, idea_prompt(idea_ingredients(s), input));
    }
    case NodeKind::agent: return agent_node(ctx, node, model, input);
    case NodeKind::merge:
    case NodeKind::output: return NodeOutcome::success(input);
    case NodeKind::gate: {
      const std::string note_setting = node_setting(node, "note");
      const std::string note = unicode::trim(note_setting).empty() ? "Continue?" : note_setting;
      // A stop also comes back as false; run then replaces this message with kStopped.
      if (!register_decision(ctx, node, "gate", note, input)) return NodeOutcome::failure("Stopped at the gate.");
      send_state(ctx, node.id, NodeState::running);
      return NodeOutcome::success(input);
    }
    case NodeKind::shell: return run_shell(ctx, node, input);
  }
  return NodeOutcome::failure("Unknown node kind.");
}

}  // namespace

// Failed nodes do not end the run: nodes that do not depend on them still get their turn, and only
// a stop breaks the loop. A flow that fails validation takes the short way out, with a log line
// and a finished event but no run_started, no saved history and no activity entry.
RunRecord run(FlowRunContext& ctx, const Flow& flow, const RunHooks& hooks) {
  auto order = validate(flow);
  if (!order) {
    hooks.release_slot();
    json::Ordered l = event("log");
    l["text"] = order.error();
    ctx.emit(l);
    RunRecord r{ctx.run_id,      flow.name,   time::now_rfc3339_millis(), time::now_rfc3339_millis(), "failed", "", {},
                {order.error()}, std::nullopt};
    json::Ordered f = event("finished");
    f["record"] = r.to_json();
    ctx.emit(f);
    return r;
  }
  const std::string started_at = time::now_rfc3339_millis();
  std::unordered_map<std::string, NodeState> states;
  // ports holds an entry only for nodes that chose a port. Wires from other nodes need no check at
  // run time, since validate has already matched their ports.
  std::unordered_map<std::string, std::string> outputs, errors, ports;
  std::unordered_map<std::string, const FlowNode*> by_id;
  std::vector<std::string> log;
  // The map points into flow.nodes, so the flow must stay unchanged during the run.
  for (const auto& n : flow.nodes) by_id[n.id] = &n;

  auto set_state = [&](const std::string& id, NodeState s) {
    states[id] = s;
    send_state(ctx, id, s);
  };
  auto write_log = [&](const std::string& text) {
    std::string line = local_clock() + "  " + shown(text);
    log.push_back(line);
    json::Ordered e = event("log");
    e["text"] = line;
    ctx.emit(e);
  };
  auto state_of = [&](const std::string& id) {
    auto it = states.find(id);
    return it == states.end() ? NodeState::skipped : it->second;
  };

  {
    json::Ordered e = event("run_started");
    e["run_id"] = ctx.run_id;
    e["flow_name"] = flow.name;
    ctx.emit(e);
  }
  for (const auto& n : flow.nodes) set_state(n.id, NodeState::waiting);
  write_log("run " + flow.name);

  // In this order a node's sources have all been dealt with before its turn, so their states are
  // final when its wires are examined.
  for (std::size_t pos : *order) {
    if (ctx.stop.cancelled()) break;
    const FlowNode& node = flow.nodes[pos];
    // A wire is live when its source is done and, for a router, when it leaves by the chosen port.
    // A merge behind a router thus runs on the branch taken, without waiting for the other.
    std::vector<const FlowEdge*> live;
    for (const auto& e : flow.edges) {
      if (e.to != node.id) continue;
      if (state_of(e.from) != NodeState::done) continue;
      auto p = ports.find(e.from);
      if (p != ports.end() && p->second != e.from_port) continue;
      live.push_back(&e);
    }
    // Skipping spreads by itself: a skipped or failed node is not done, so its wires are dead for
    // the nodes after it. START is exempt because it never has incoming wires.
    if (live.empty() && node.kind != NodeKind::start) {
      set_state(node.id, NodeState::skipped);
      continue;
    }
    std::string input;
    // A single source passes its text on bare. Several are joined under their labels in the order
    // of flow.edges, and START gets an empty input.
    if (live.size() == 1) {
      input = outputs[live.front()->from];
    } else {
      std::vector<std::pair<std::string, std::string>> parts;
      for (const auto* e : live) parts.emplace_back(node_label(*by_id[e->from]), outputs[e->from]);
      input = sections(parts);
    }
    const std::string label = node_label(node);
    set_state(node.id, NodeState::running);
    write_log("-> " + label);
    NodeOutcome outcome = run_node(ctx, node, input);
    // A stop overrides even a success, so a result that arrived while stopping is not passed on;
    // the node ends as failed and the loop breaks below.
    if (ctx.stop.cancelled()) outcome = NodeOutcome::failure(kStopped);
    if (outcome.ok) {
      if (outcome.port) {
        ports[node.id] = *outcome.port;
        json::Ordered c = event("chosen");
        c["node_id"] = node.id;
        c["port"] = *outcome.port;
        ctx.emit(c);
        write_log(label + " chose " + *outcome.port);
      }
      // Must come before the move on the next line, which empties outcome.text. The event gets a
      // shortened copy, while later nodes receive the full text.
      send_output(ctx, node.id, unicode::truncate(outcome.text, kEventChars));
      outputs[node.id] = std::move(outcome.text);
      set_state(node.id, NodeState::done);
      write_log("ok " + label);
    } else {
      send_output(ctx, node.id, "x " + outcome.text);
      errors[node.id] = outcome.text;
      set_state(node.id, NodeState::failed);
      write_log("failed " + label + ": " + first_line(outcome.text));
      if (ctx.stop.cancelled()) break;
    }
  }

  // Read once, so the status and the closing log line agree even if a stop arrives from here on.
  const bool stopped = ctx.stop.cancelled();
  // Removes what this run left in the shared table and leaves other runs' entries alone. Dropping
  // an entry closes its answer slot, so a late answer finds nothing to act on.
  ctx.decisions->with([&](auto& table) {
    for (auto it = table.begin(); it != table.end();) {
      if (it->first.first == ctx.run_id) it = table.erase(it);
      else ++it;
    }
  });
  // After a stop, the nodes not yet reached are still waiting; they become skipped so that the
  // record holds no unfinished state.
  for (const auto& n : flow.nodes) {
    auto s = state_of(n.id);
    if (s == NodeState::waiting || s == NodeState::gate) set_state(n.id, NodeState::skipped);
  }
  bool any_failed = false;
  for (const auto& n : flow.nodes) any_failed = any_failed || state_of(n.id) == NodeState::failed;
  // Stopped is tested first, because the node interrupted by a stop is itself marked failed.
  const std::string status = stopped ? "stopped" : any_failed ? "failed" : "done";
  write_log(stopped ? "stopped" : "finished");

  // Only output nodes that finished count towards the result. One gives its text bare, several are
  // joined under their labels in node order, and none leaves the result empty.
  std::vector<const FlowNode*> done_outputs;
  for (const auto& n : flow.nodes)
    if (n.kind == NodeKind::output && state_of(n.id) == NodeState::done) done_outputs.push_back(&n);
  std::string result;
  if (done_outputs.size() == 1) {
    result = outputs[done_outputs.front()->id];
  } else {
    std::vector<std::pair<std::string, std::string>> parts;
    for (const auto* n : done_outputs) parts.emplace_back(node_label(*n), outputs[n->id]);
    result = sections(parts);
  }
  RunRecord rec;
  rec.id = ctx.run_id;
  rec.flow_name = flow.name;
  rec.started_at = started_at;
  rec.status = status;
  rec.result = shown(result);
  for (const auto& n : flow.nodes) {
    NodeRecord nr{n.id, node_label(n), n.kind, state_of(n.id), {}, std::nullopt};
    // A node has an output or an error, depending on how it ended; a skipped node has neither.
    if (auto it = outputs.find(n.id); it != outputs.end())
      nr.output = shown(unicode::truncate(it->second, kRecordChars));
    if (auto it = errors.find(n.id); it != errors.end()) nr.error = shown(it->second);
    rec.nodes.push_back(std::move(nr));
  }
  rec.log = log;
  rec.finished_at = time::now_rfc3339_millis();
  // Released before the history is saved and before the finished event, so a page that starts
  // another run on that event finds the slot free.
  hooks.release_slot();
  hooks.log_activity(status == "failed" ? "warn" : "info", "Flow \"" + flow.name + "\" " + status);
  // A failed save does not change the run's status. The error is set after the save was tried, so
  // it reaches the page through the finished event and the caller through the returned record.
  if (auto s = hooks.save(rec); !s) {
    hooks.log_activity("warn", "Could not save the run history: " + s.error());
    rec.save_error = s.error();
  }
  json::Ordered f = event("finished");
  f["record"] = rec.to_json();
  ctx.emit(f);
  return rec;
}

}  // namespace runner

}  // namespace mv::flows
