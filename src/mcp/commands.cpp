/*
 * Answers the page's calls about tool servers and skills. register_mcp_commands ties each command
 * name to a function and says where its parameters come from; register_mcp_states supplies the
 * registry and the opener those bindings ask for. Changes to servers go through
 * update_mcp_servers, and save and delete turn to the McpRegistry once the file is written.
 * Functions that return a Later do their work in on_blocking, holding their own share of the
 * registry.
 */
#include "mcp/commands.hpp"

#include "app/app_state.hpp"
#include "base/files.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "mcp/config.hpp"
#include "mcp/import.hpp"
#include "mcp/registry.hpp"

namespace mv::mcp {

namespace {

using namespace mv::app;

// A server as the page sends it, still untrimmed and unchecked; mcp_save_server turns it into an
// McpServer. It has no enabled or trusted member, so a save cannot change those two flags.
struct ServerInput {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;

  static ServerInput from_json(const json::Ordered& v) {
    json::Fields f(v, "a server");
    return {f.req<std::string>("name"), f.req<std::string>("command"), f.req<std::vector<std::string>>("args"),
            f.req<std::map<std::string, std::string>>("env")};
  }
};

// Looks at bytes, so a character outside ASCII is refused. An empty name passes, which is why the
// caller tests for that first.
bool valid_name(const std::string& n) {
  for (char c : n)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

// The server of mcp.json by name: "No server named …" only when the file was read; a file that
// cannot be read or parsed says why.
Result<McpServer> configured(const std::string& name) {
  auto servers = read_mcp_servers();
  if (!servers) return std::move(servers).take_error();
  for (auto& s : *servers)
    if (s.name == name) return std::move(s);
  return fail(ErrorCode::not_found, "No server named " + name + ".");
}

// Adds a server, or replaces the one called `original` when that is given. The checks run inside
// the callback, on the list just read under the file's lock, so no other change of this process
// comes between check and write.
Later<json::Value> mcp_save_server(const std::shared_ptr<McpRegistry>& reg, AppHandle& app, ServerInput server,
                                   std::optional<std::string> original) {
  return app.runtime().on_blocking([reg, server = std::move(server), original]() -> Result<json::Value> {
    Status st = update_mcp_servers([&](std::vector<McpServer>& list) -> Result<bool> {
      const std::string name(unicode::trim(server.name));
      const std::string command(unicode::trim(server.command));
      if (name.empty()) return fail(ErrorCode::invalid, "Name is required.");
      if (!valid_name(name)) return fail(ErrorCode::invalid, "Name may only use letters, digits, - and _.");
      if (command.empty()) return fail(ErrorCode::invalid, "Command is required.");
      // The entry being edited may keep its name: with original "a", saving "a" passes, while
      // saving "b" fails if a "b" is listed.
      for (const auto& s : list)
        if (s.name == name && !(original && s.name == *original))
          return fail(ErrorCode::invalid, "A server with that name already exists.");
      // Points into `list`, so whatever is taken from the old entry has to be read before the
      // erase_if below.
      const McpServer* previous = nullptr;
      if (original)
        for (const auto& s : list)
          if (s.name == *original) {
            previous = &s;
            break;
          }
      McpServer rec;
      rec.name = name;
      rec.command = command;
      for (const auto& [k, v] : server.env) {
        std::string key(unicode::trim(k));
        if (key.empty()) continue;
        // The mask means "leave the stored value", so the old value is looked up under the same
        // key. Where there is none, as after renaming a masked variable, the value becomes empty
        // rather than the bullets themselves.
        if (v == kMask) {
          auto old = previous ? previous->env.find(key) : std::map<std::string, std::string>::const_iterator{};
          rec.env[key] = previous && old != previous->env.end() ? old->second : std::string();
        } else {
          rec.env[key] = v;
        }
      }
      for (const auto& a : server.args) {
        // Outer blanks go and empty arguments vanish: " -y ", "", "pkg" is stored as "-y", "pkg".
        std::string t(unicode::trim(a));
        if (!t.empty()) rec.args.push_back(std::move(t));
      }
      // A new server starts enabled but untrusted; an edited one keeps both flags, even under a
      // new name.
      rec.enabled = previous ? previous->enabled : true;
      rec.trusted = previous ? previous->trusted : false;
      if (original) std::erase_if(list, [&](const McpServer& s) { return s.name == *original; });
      list.push_back(std::move(rec));
      sort_servers(list);
      return true;
    });
    if (!st) return std::move(st).take_error();
    // Reached only after the file was written, so a refused save leaves the registry as it was.
    if (original) reg->remove_server(*original);
    return json::Value();
  });
}

// Deleting a name that is not listed succeeds too: the callback returns true either way, the file
// is rewritten and the registry is told.
Later<json::Value> mcp_delete_server(const std::shared_ptr<McpRegistry>& reg, AppHandle& app, std::string name) {
  return app.runtime().on_blocking([reg, name = std::move(name)]() -> Result<json::Value> {
    Status st = update_mcp_servers([&](std::vector<McpServer>& list) -> Result<bool> {
      std::erase_if(list, [&](const McpServer& s) { return s.name == name; });
      return true;
    });
    if (!st) return std::move(st).take_error();
    reg->remove_server(name);
    return json::Value();
  });
}

// An absent flag keeps its stored value: enabled=false alone leaves trusted untouched. An unknown
// name makes the callback fail, so nothing is written.
Status mcp_set_flags(const std::string& name, std::optional<bool> enabled, std::optional<bool> trusted) {
  return update_mcp_servers([&](std::vector<McpServer>& list) -> Result<bool> {
    for (auto& s : list) {
      if (s.name != name) continue;
      if (enabled) s.enabled = *enabled;
      if (trusted) s.trusted = *trusted;
      return true;
    }
    return fail(ErrorCode::not_found, "No server named " + name + ".");
  });
}

Later<json::Ordered> mcp_connect(const std::shared_ptr<McpRegistry>& reg, AppHandle& app, std::string name) {
  return app.runtime().on_blocking([reg, name = std::move(name)]() -> Result<json::Ordered> {
    // Read from the file at each connect, so the registry is handed the settings as they are now.
    auto server = configured(name);
    if (!server) return std::move(server).take_error();
    return reg->connect(name, *server);
  });
}

Later<json::Value> mcp_disconnect(const std::shared_ptr<McpRegistry>& reg, AppHandle& app, std::string name) {
  return app.runtime().on_blocking([reg, name = std::move(name)]() -> Result<json::Value> {
    reg->disconnect(name);
    return json::Value();
  });
}

Later<json::Ordered> mcp_call_tool(const std::shared_ptr<McpRegistry>& reg, AppHandle& app, std::string server,
                                   std::string tool, json::Value arguments) {
  return app.runtime().on_blocking([reg, server = std::move(server), tool = std::move(tool),
                                    arguments = std::move(arguments)]() -> Result<json::Ordered> {
    auto client = reg->running_client(server);
    if (!client) return fail(ErrorCode::refused, "Connect the server first.");
    auto r = client->call_tool(tool, arguments, hub::kCallTimeout);
    // Fails only when the call brought no usable answer. An error the tool itself reports is an
    // ordinary reply with is_error set, so the page still gets its text.
    if (!r) return std::move(r).take_error();
    json::Ordered o = json::Ordered::object();
    o["text"] = std::move(r->text);
    o["is_error"] = r->is_error;
    return o;
  });
}

Status mcp_reveal_config(Opener& opener) {
  auto path = mcp_config_path();
  if (!path) return std::move(path).take_error();
  return reveal_path(opener, *path);
}

// ---- skills ---------------------------------------------------------------------------------------

constexpr std::size_t kPageBytes = 200000;

// With `include` given, the choice is stored first and then used; without it the stored setting
// decides. A choice that cannot be stored fails the whole listing, so include_claude in the reply
// does not show one that was not kept.
Result<json::Ordered> skills_list(AppState& st, std::optional<bool> include) {
  bool use = include.value_or(false);
  if (include) {
    if (auto s = st.settings_set("include_claude_skills", json::Value(*include)); !s) return std::move(s).take_error();
  } else {
    use = include_claude_setting(st);
  }
  auto own = skills_dir();
  if (!own) return std::move(own).take_error();
  auto claude = claude_skills_dir();
  if (!claude) return std::move(claude).take_error();
  json::Ordered skills = json::Ordered::array();
  for (const auto& s : list_skills(use)) skills.push_back(s.to_json());
  json::Ordered o = json::Ordered::object();
  o["skills"] = std::move(skills);
  o["include_claude"] = use;
  o["wren_dir"] = own->string();
  o["claude_dir"] = claude->string();
  return o;
}

Result<json::Ordered> skills_read(AppState& st, const std::string& id) {
  auto skill = find_skill(st, id);
  if (!skill) return std::move(skill).take_error();
  const fs::path file = fs::path(skill->dir) / "SKILL.md";
  // Reads at most 200000 bytes of the file; `longer` says whether something was left out.
  auto r = files::read_regular_prefix(file, kPageBytes);
  if (!r) return fail(r.code(), "Cannot read " + file.string() + ": " + r.error());
  json::Ordered o = json::Ordered::object();
  // The cut may fall inside a multi-byte character, so the bytes are decoded with replacement
  // instead of being refused.
  o["text"] = unicode::lossy(r->bytes);
  o["truncated"] = r->longer;
  o["files"] = list_skill_files(skill->dir);
  return o;
}

Result<std::string> skills_create(Opener& opener) {
  auto dir = create_skill(opener);
  if (!dir) return std::move(dir).take_error();
  return dir->string();
}

// The path comes from the folder of the skill that was found, not from `id`; an unknown id ends at
// find_skill.
Status skills_reveal(AppState& st, Opener& opener, const std::string& id) {
  auto skill = find_skill(st, id);
  if (!skill) return std::move(skill).take_error();
  return reveal_path(opener, fs::path(skill->dir) / "SKILL.md");
}

Status skills_open_folder(Opener& opener) {
  auto root = skills_dir();
  if (!root) return std::move(root).take_error();
  // Made first, because without the folder there would be nothing to open.
  if (auto made = files::make_dirs(*root); !made)
    return fail(ErrorCode::io, "Could not create " + root->string() + ": " + made.error());
  if (auto st = open_folder(opener, *root); !st)
    return fail(st.code(), "Could not open " + root->string() + ": " + st.error());
  return {};
}

}  // namespace

// The bindings after a function follow its parameters in order: state<> passes a managed object,
// app_handle() the application, arg a required argument, opt one that may be absent. The quoted
// strings are the names the page sends, so both sides have to change together. Functions returning
// a Later go through async, the others through sync.
void register_mcp_commands(CommandTable& table) {
  table.sync(
      "mcp_list", [](McpRegistry& reg) { return reg.list_views(); }, state<McpRegistry>());
  table.async("mcp_save_server", mcp_save_server, state<McpRegistry>(), app_handle(), arg<ServerInput>("server"),
              opt<std::string>("original"));
  table.async("mcp_delete_server", mcp_delete_server, state<McpRegistry>(), app_handle(), arg<std::string>("name"));
  table.sync("mcp_set_flags", mcp_set_flags, arg<std::string>("name"), opt<bool>("enabled"), opt<bool>("trusted"));
  table.sync("mcp_import", import_servers, arg<std::string>("source"));
  table.async("mcp_connect", mcp_connect, state<McpRegistry>(), app_handle(), arg<std::string>("name"));
  table.async("mcp_disconnect", mcp_disconnect, state<McpRegistry>(), app_handle(), arg<std::string>("name"));
  table.async("mcp_call_tool", mcp_call_tool, state<McpRegistry>(), app_handle(), arg<std::string>("server"),
              arg<std::string>("tool"), arg<json::Value>("arguments"));
  table.sync("mcp_paths", mcp_paths);
  table.sync("mcp_reveal_config", mcp_reveal_config, state<Opener>());
  table.sync("skills_list", skills_list, state<AppState>(), opt<bool>("includeClaudeSkills"));
  table.sync("skills_read", skills_read, state<AppState>(), arg<std::string>("id"));
  table.sync("skills_create", skills_create, state<Opener>());
  table.sync("skills_reveal", skills_reveal, state<AppState>(), state<Opener>(), arg<std::string>("id"));
  table.sync("skills_open_folder", skills_open_folder, state<Opener>());
}

// Puts in place the objects that the state<McpRegistry>() and state<Opener>() bindings look up.
// Shared ownership lets a blocking task keep the registry while it runs.
void register_mcp_states(app::StateRegistry& states, Opener opener) {
  states.manage(std::make_shared<McpRegistry>());
  states.manage(std::make_shared<Opener>(std::move(opener)));
}

}  // namespace mv::mcp
