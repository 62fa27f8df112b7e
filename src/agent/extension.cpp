/*
 * Gives a run its skills and the tools of its MCP servers. prepare_extension runs first: it picks
 * the wanted skills, connects the enabled servers in parallel and fills the specs, routes and
 * clients in one shared object. extension_tool_specs then turns that object into what the model is
 * offered, and use_skill_tool and server_tool answer calls from it. Routes map each offered name
 * back to the server's own tool name, so names must be unique within a run. close_extension shuts
 * the clients down at the end.
 */
#include "agent/extension.hpp"

#include <thread>

#include "agent/tools.hpp"
#include "base/unicode.hpp"

namespace mv::agent {

namespace {

constexpr std::size_t kNameLimit = 64;

// The first n bytes, never cutting a character (the names are ASCII after sanitizing anyway).
std::string cut(const std::string& s, std::size_t n) { return unicode::truncate(s, n); }

// A missing key, a value that is not a string and arguments that are not an object all give an
// empty string.
std::string string_arg(const json::Value& args, const char* key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

ConnectServer connect_for_run(std::shared_ptr<mcp::McpRegistry> registry, std::string run_id) {
  return
      [registry = std::move(registry), run_id = std::move(run_id)](const mcp::McpServer& s, const CancelToken& stop) {
        ServerOutcome out{s, std::nullopt, {}, {}};
        // Without a registry the server is connected directly through the hub; both ways give
        // either a connection or an error text.
        auto r = registry ? registry->connect_for_run(run_id, s, stop) : mcp::hub::connect_server(s, &stop);
        if (auto* c = std::get_if<mcp::hub::Connected>(&r)) {
          out.client = c->client;
          out.tools = std::move(c->tools);
        } else {
          out.error = std::get<std::string>(r);
        }
        return out;
      };
}

// Two tools can end up with the same name after sanitizing or cutting, so a number is added until
// the name is free: a second "mcp__a__b" becomes "mcp__a__b_2", then "_3".
std::string offered_tool_name(const std::string& server, const std::string& tool, std::set<std::string>& taken) {
  const std::string base =
      cut("mcp__" + mcp::sanitize_tool_name(server) + "__" + mcp::sanitize_tool_name(tool), kNameLimit);
  std::string name = base;
  for (unsigned n = 2; taken.count(name); ++n) {
    const std::string suffix = "_" + std::to_string(n);
    // The suffix goes on base, not on the last try, so numbers do not pile up. Base is shortened
    // to make room: at 64 characters, 62 are kept before "_2".
    name = cut(base, kNameLimit - suffix.size()) + suffix;
  }
  taken.insert(name);
  return name;
}

json::Value server_tool_spec(const std::string& offered, const std::string& server, const mcp::McpTool& tool) {
  // A schema that is not an object is replaced by an empty one, and a missing type is filled in,
  // so parameters always describes an object.
  json::Value params = tool.input_schema.is_object() ? tool.input_schema : json::Value::object();
  if (!params.contains("type")) params["type"] = "object";
  return json::Value{
      {"type", "function"},
      {"function",
       {{"name", offered}, {"description", "[" + server + "] " + tool.description}, {"parameters", params}}}};
}

// A missing skill or a failed server does not fail the run: each problem becomes a note in the
// run's events, and whatever did work is still offered.
std::shared_ptr<runs::RunExtensions> prepare_extension(runs::LiveRun& run, const std::vector<mcp::Skill>& installed,
                                                       const std::vector<mcp::McpServer>& servers,
                                                       const ConnectServer& connect_in) {
  auto ext = std::make_shared<runs::RunExtensions>();
  const auto& cfg = run.config;
  auto note = [&](std::string text) { runs::push_event(run, runs::event::Note{std::move(text)}); };
  std::set<std::string> names;
  for (const auto& wanted : cfg.skills) {
    // A skill listed twice in the configuration is offered once.
    if (names.count(wanted)) continue;
    const mcp::Skill* found = nullptr;
    for (const auto& s : installed)
      if (s.name == wanted) {
        found = &s;
        break;
      }
    if (!found) {
      note("Skill " + wanted + " was not found and is not offered.");
      continue;
    }
    names.insert(wanted);
    ext->offered_skills.push_back(*found);
  }
  // The skills are already in ext, so the early returns from here on drop only the server tools.
  if (!cfg.mcp) return ext;
  if (cfg.access == runs::AccessMode::read_only) {
    note("MCP tools are not offered in Read only sessions.");
    return ext;
  }
  std::vector<mcp::McpServer> enabled;
  for (const auto& s : servers)
    if (s.enabled) enabled.push_back(s);
  if (enabled.empty()) {
    note("MCP tools are on, but no MCP server is enabled. Add one on the MCP page.");
    return ext;
  }
  const ConnectServer connect = connect_in ? connect_in : connect_for_run(nullptr, run.id);
  // Sized before the threads start, so each writes its own slot without a lock and no slot moves.
  // Results also keep the configured order, whichever server answers first.
  std::vector<ServerOutcome> outcomes(enabled.size());
  {
    CancelToken stop;
    // Passes a stop of the run on to the connections still being made. Declared after stop, so it
    // is destroyed before the token it refers to.
    runs::StopForwarder forward(run, stop);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < enabled.size(); ++i)
      threads.emplace_back([&, i] { outcomes[i] = connect(enabled[i], stop); });
    // The threads hold references to locals of this function, so all must end before the block
    // does.
    for (auto& t : threads) t.join();
  }
  ext->servers.emplace();
  // Shared by all servers, since their tools end up in one list. Filled in configured order, the
  // numbered names do not depend on connection timing.
  std::set<std::string> taken;
  for (auto& o : outcomes) {
    if (!o.client) continue;
    ext->servers->push_back(*o.client);
    for (const auto& tool : o.tools) {
      const std::string offered = offered_tool_name(o.server.name, tool.name, taken);
      ext->tool_specs.push_back(server_tool_spec(offered, o.server.name, tool));
      ext->routes.emplace(offered, runs::RunExtensions::Route{tool.name, *o.client, o.server.trusted});
    }
  }
  for (const auto& o : outcomes) {
    if (o.client) {
      const std::size_t n = o.tools.size();
      note("MCP connected · " + o.server.name + ": " + std::to_string(n) + " tool" + (n == 1 ? "" : "s"));
    } else {
      note("MCP failed · " + o.server.name + ": " + (o.error.empty() ? std::string("unknown error") : o.error));
    }
  }
  return ext;
}

void close_extension(const runs::RunExtensions& ext) {
  // servers is set only once connecting was tried, so a run without MCP has nothing to shut down.
  if (!ext.servers) return;
  for (const auto& c : *ext.servers) c.shutdown();
}

std::vector<json::Value> extension_tool_specs(const runs::RunExtensions* ext, runs::AccessMode access) {
  std::vector<json::Value> out;
  if (!ext) return out;
  if (!ext->offered_skills.empty()) out.push_back(use_skill_spec());
  // Server tools are held back from a read_only run here too, whatever ext contains; skills are
  // still offered.
  if (access != runs::AccessMode::read_only)
    for (const auto& s : ext->tool_specs) out.push_back(s);
  return out;
}

ExtensionOutcome use_skill_tool(const runs::RunExtensions* ext, const json::Value& args) {
  const std::string name = string_arg(args, "name");
  const mcp::Skill* skill = nullptr;
  std::string available;
  if (ext)
    for (const auto& s : ext->offered_skills) {
      // Every name is gathered even after a match, because the error below lists them all.
      available += (available.empty() ? "" : ", ") + s.name;
      if (!skill && s.name == name) skill = &s;
    }
  if (!skill) return {false, false, "Error: No skill named " + name + ". Available: " + available};
  std::optional<std::string> file;
  if (args.is_object() && args.contains("file") && args["file"].is_string()) file = args["file"].get<std::string>();
  auto r = mcp::read_skill_file(skill->dir, file);
  if (!r) return {false, false, "Error: " + r.error()};
  return {false, true, std::move(*r)};
}

ExtensionOutcome server_tool(const runs::RunExtensions* ext, const std::string& name, const json::Value& args,
                             const CancelToken& stop) {
  if (!ext || !ext->servers) return {false, false, "Error: unknown tool " + name + "."};
  auto it = ext->routes.find(name);
  if (it == ext->routes.end()) return {false, false, "Error: unknown MCP tool " + name + "."};
  auto r = it->second.client.call_tool(it->second.tool, args, mcp::hub::kCallTimeout, &stop);
  // Checked before the result, so a call cut short by a stop is not reported to the model as a
  // tool error.
  if (stop.cancelled()) return {true, false, {}};
  if (!r) return {false, false, "Error: " + r.error()};
  // An error reported by the tool itself keeps its text and only clears ok; an empty answer is
  // replaced so the model does not receive a blank one.
  return {false, !r->is_error, r->text.empty() ? std::string("(no output)") : std::move(r->text)};
}

std::string server_tool_preview(const std::string& name, const json::Value& args) {
  if (name.size() < 5 || name.rfind("mcp__", 0) != 0) return {};
  const std::string rest = name.substr(5);
  // Splits at the first "__" after the prefix: "mcp__files__read" gives server "files" and tool
  // "read". The names shown are the sanitized ones from the offered name, not the server's
  // originals.
  const auto at = rest.find("__");
  const std::string server = at == std::string::npos ? rest : rest.substr(0, at);
  const std::string tool = at == std::string::npos ? std::string() : rest.substr(at + 2);
  return "MCP server: " + server + "\nTool: " + tool + "\nArguments:\n" +
         unicode::truncate(json::write_pretty(json::to_ordered(args)), 6000);
}

}  // namespace mv::agent
