/*
 * Reads and rewrites the user's mcp.json and writes the reduced copy for command-line agents.
 * Reading goes from read_document, which fetches and checks the text, through servers_of to
 * parse_server_entry, which decides what counts as a server. update_mcp_servers takes the same
 * path under file_mutex, lets its callback edit the list and merges the result into the document
 * it read. Both kinds of file end in write_atomically, which leaves them with mode 0600.
 */
#include "mcp/config.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "base/files.hpp"
#include "base/ids.hpp"
#include "base/os_error.hpp"
#include "base/unicode.hpp"

namespace mv::mcp {

namespace {

// JSON allows numbers and booleans where a process takes text: 8080 becomes "8080" and true
// becomes "true".
std::string value_text(const json::Ordered& v) { return v.is_string() ? v.get<std::string>() : json::write(v); }

std::string lower(const std::string& s) { return unicode::to_lower(s); }

// The file's document: nothing when the file is missing or empty; an error when it exists and
// cannot be read or parsed, or is not an object, worded for a change (which leaves the file as
// it is) or for a listing.
Result<std::optional<json::Ordered>> read_document(const fs::path& path, bool for_change) {
  const std::string named = "The MCP config " + path.string();
  // It names the commands the program starts: one another user can change starts nothing.
  if (auto trusted = files::check_trusted(path, "The MCP config"); !trusted) {
    if (!for_change) return std::move(trusted).take_error();
    return fail(ErrorCode::refused, trusted.error() + " It was left as it is.");
  }
  auto bytes = files::read_whole(path, files::kConfigFileLimit);
  if (!bytes) {
    // A missing file is no failure: the empty optional lets a listing show nothing and a change
    // start from an empty document.
    if (bytes.code() == ErrorCode::not_found) return std::optional<json::Ordered>{};
    return fail(named + " cannot be read (" + bytes.error() + (for_change ? "); it was left as it is." : ")."));
  }
  const std::string fix = for_change ? "; fix or remove it first. It was left as it is." : "; fix or remove it.";
  std::string_view text = *bytes;
  if (!unicode::is_valid(text)) return fail(named + " is not UTF-8 text" + fix);
  // Tested before parsing, since a file of nothing but blanks would otherwise be reported as
  // broken JSON.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::optional<json::Ordered>{};
  auto doc = json::parse(text);
  if (!doc || !doc->is_object())
    return fail(named + " is not a JSON object (" + (doc ? std::string("another kind of value") : doc.error()) + ")" +
                fix);
  return std::optional<json::Ordered>(std::move(*doc));
}

Result<std::optional<json::Ordered>> read_for_change(const fs::path& path) { return read_document(path, true); }

// Lays the five modelled members over a copy of the old entry. The copy comes first, or old values
// would overwrite the change: {"command": "a", "cwd": "/x"} saved with command "b" keeps cwd and
// gets "b". env is replaced whole, so a variable taken off the server disappears.
json::Value written_entry(const McpServer& s, const json::Ordered* previous) {
  json::Value e = json::Value::object();
  // Members this list does not model stay as they were.
  if (previous && previous->is_object())
    for (auto it = previous->begin(); it != previous->end(); ++it) e[it.key()] = json::to_sorted(it.value());
  e["args"] = s.args;
  e["command"] = s.command;
  e["enabled"] = s.enabled;
  json::Value env = json::Value::object();
  for (const auto& [k, v] : s.env) env[k] = v;
  e["env"] = std::move(env);
  e["trusted"] = s.trusted;
  return e;
}

// Not recursive, so a change callback must not call update_mcp_servers itself. Readers do without
// the lock, because the file is replaced by a rename and they meet either the old one or the new
// one.
std::mutex& file_mutex() {
  static std::mutex m;  // the one file of the user's home, shared by the whole process
  return m;
}

}  // namespace

Result<fs::path> home_folder() {
  const char* h = std::getenv("HOME");
  if (!h || !*h) return fail(ErrorCode::not_found, kNoHome);
  return fs::path(h);
}

Result<fs::path> mcp_config_path() {
  auto h = home_folder();
  if (!h) return std::move(h).take_error();
  return *h / ".morrowvane" / "mcp.json";
}

std::optional<McpServer> parse_server_entry(const std::string& name, const json::Ordered& v) {
  if (!v.is_object()) return std::nullopt;
  // A url marks a remote server even if a command stands beside it.
  if (v.contains("url")) return std::nullopt;
  // A missing type, or one that is not a string, counts as stdio.
  if (auto t = v.find("type"); t != v.end() && t->is_string() && t->get<std::string>() != "stdio") return std::nullopt;
  auto c = v.find("command");
  if (c == v.end() || !c->is_string()) return std::nullopt;
  std::string command(unicode::trim(c->get<std::string>()));
  if (command.empty()) return std::nullopt;
  McpServer s;
  s.name = name;
  s.command = std::move(command);
  if (auto a = v.find("args"); a != v.end() && a->is_array())
    for (const auto& x : *a) s.args.push_back(value_text(x));
  if (auto e = v.find("env"); e != v.end() && e->is_object())
    for (auto it = e->begin(); it != e->end(); ++it) s.env[it.key()] = value_text(it.value());
  // A flag of another kind keeps its default, so "trusted": "true", with a string, does not make a
  // server trusted.
  if (auto en = v.find("enabled"); en != v.end() && en->is_boolean()) s.enabled = en->get<bool>();
  if (auto tr = v.find("trusted"); tr != v.end() && tr->is_boolean()) s.trusted = tr->get<bool>();
  return s;
}

void sort_servers(std::vector<McpServer>& list) {
  std::stable_sort(list.begin(), list.end(), [](const McpServer& a, const McpServer& b) {
    auto la = lower(a.name), lb = lower(b.name);
    // Names that differ only in case fall back to byte order, which gives one fixed order: "b",
    // "a", "B" becomes "a", "B", "b".
    return la != lb ? la < lb : a.name < b.name;
  });
}

namespace {

std::vector<McpServer> servers_of(const json::Ordered& doc) {
  std::vector<McpServer> out;
  auto m = doc.find("mcpServers");
  if (m == doc.end() || !m->is_object()) return out;
  std::vector<std::string> keys;
  for (auto it = m->begin(); it != m->end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  // unique drops only equal neighbours, hence the sort before it; a name gives one server even if
  // the object repeats it.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  for (const auto& k : keys)
    if (auto s = parse_server_entry(k, (*m)[k])) out.push_back(std::move(*s));
  sort_servers(out);
  return out;
}

}  // namespace

// Turns a failure of read_mcp_servers into an empty list, for callers that want servers and not a
// reason.
std::vector<McpServer> load_mcp_servers() {
  auto servers = read_mcp_servers();
  return servers ? std::move(*servers) : std::vector<McpServer>{};
}

Result<std::vector<McpServer>> read_mcp_servers() {
  auto path = mcp_config_path();
  if (!path) return std::vector<McpServer>{};
  auto doc = read_document(*path, false);
  if (!doc) return std::move(doc).take_error();
  if (!*doc) return std::vector<McpServer>{};
  return servers_of(**doc);
}

Status update_mcp_servers(const std::function<Result<bool>(std::vector<McpServer>&)>& change) {
  auto path = mcp_config_path();
  if (!path) return std::move(path).take_error();
  // Held from the read to the write; if two changes both read first, the later write would undo
  // the earlier one.
  std::lock_guard lock(file_mutex());
  auto doc = read_for_change(*path);
  if (!doc) return std::move(doc).take_error();
  json::Ordered root = doc->value_or(json::Ordered::object());
  std::vector<McpServer> list = servers_of(root);
  auto changed = change(list);
  if (!changed) return std::move(changed).take_error();
  // False from the callback means there is nothing to save, and the file keeps its bytes and
  // layout.
  if (!*changed) return {};

  // `out` starts from the whole old document, so root members besides mcpServers survive.
  // `servers` starts empty: a server the callback removed goes away because nothing below copies
  // it.
  json::Value out = json::to_sorted(root);
  json::Value servers = json::Value::object();
  const json::Ordered* old_servers = nullptr;
  if (auto m = root.find("mcpServers"); m != root.end() && m->is_object()) old_servers = &*m;
  // Entries the list does not model (remote servers, other transports, malformed ones) stay.
  if (old_servers)
    for (auto it = old_servers->begin(); it != old_servers->end(); ++it)
      if (!parse_server_entry(it.key(), it.value())) servers[it.key()] = json::to_sorted(it.value());
  for (const auto& s : list) {
    const json::Ordered* previous = nullptr;
    if (old_servers) {
      if (auto it = old_servers->find(s.name); it != old_servers->end()) previous = &*it;
    }
    servers[s.name] = written_entry(s, previous);
  }
  out["mcpServers"] = std::move(servers);
  return write_atomically(*path, json::write_pretty(json::to_ordered(out)));
}

std::string sanitize_tool_name(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    // In UTF-8 these bytes have the form 10xxxxxx. "é" is C3 A9: C3 gives "_" and A9 is skipped,
    // so "é-1" becomes "__1".
    if ((c & 0xC0) == 0x80) continue;  // the rest of a character already replaced
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    out += keep ? static_cast<char>(c) : '_';
  }
  return out;
}

Status write_atomically(const fs::path& path, std::string_view bytes) {
  const fs::path dir = path.parent_path();
  // A bare file name has no parent, and so no folder to make.
  if (!dir.empty()) {
    if (auto made = files::make_dirs(dir); !made)
      return fail(ErrorCode::io, "Could not create " + dir.string() + ": " + made.error());
  }
  // The new file beside it failing is a write; only its rename over the old one is a save.
  if (auto w = files::write_atomic_steps(path, bytes, 0600); !w.status)
    return fail(ErrorCode::io, w.at_rename ? "Could not save " + path.string() + ": " + os_error_text(w.rename_errno)
                                           : "Could not write " + path.string() + ": " +
                                                 files::write_failure_cause(w.status.error(), path));
  // The file holds the servers' secrets: only its owner reads it, whatever it was before.
  if (::chmod(path.c_str(), 0600) != 0)
    return fail(ErrorCode::io, "Could not save " + path.string() + ": " + os_error_text(errno));
  return {};
}

// Filters nothing: enabled and trusted are neither looked at nor written, so the caller picks the
// servers. Names that sanitize alike share one key, and the later server takes it: "a-b" and "a_b"
// both give "a_b".
std::string cli_mcp_config_text(const std::vector<McpServer>& list) {
  json::Value servers = json::Value::object();
  for (const auto& s : list) {
    json::Value env = json::Value::object();
    for (const auto& [k, v] : s.env) env[k] = v;
    servers[sanitize_tool_name(s.name)] = json::Value{{"args", s.args}, {"command", s.command}, {"env", env}};
  }
  json::Value root = json::Value::object();
  root["mcpServers"] = std::move(servers);
  return json::write(root);
}

Result<fs::path> write_cli_mcp_config(const std::vector<McpServer>& list) {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  // A fresh uuid keeps runs side by side from writing to the same file. Nothing here deletes it;
  // that falls to whoever gets the path.
  fs::path path = tmp / ("morrowvane-mcp-" + uuid_v4() + ".json");
  if (auto st = write_atomically(path, cli_mcp_config_text(list)); !st) return std::move(st).take_error();
  return path;
}

}  // namespace mv::mcp
