/*
 * Copies tool servers from another program's config into mcp.json and reports the paths involved.
 * import_servers picks the source's file, divides its entries into candidates and skipped ones,
 * and merges the candidates through update_mcp_servers. The source is read to its end before that
 * change starts, so one that cannot be used leaves mcp.json alone.
 */
#include "mcp/import.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/files.hpp"
#include "base/unicode.hpp"
#include "mcp/config.hpp"

namespace mv::mcp {

namespace fs = std::filesystem;

// Claude Code keeps its history in the same file as its servers, so it can be large.
constexpr std::size_t kClaudeConfigLimit = std::size_t{64} << 20;

Result<fs::path> claude_desktop_config_path() {
  auto home = home_folder();
  if (!home) return std::move(home).take_error();
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as the XDG rules ask; /data/cfg gives
  // /data/cfg/Claude/claude_desktop_config.json.
  fs::path base = xdg && *xdg && fs::path(xdg).is_absolute() ? fs::path(xdg) : *home / ".config";
  return base / "Claude" / "claude_desktop_config.json";
}

Result<fs::path> claude_code_config_path() {
  auto home = home_folder();
  if (!home) return std::move(home).take_error();
  return *home / ".claude.json";
}

// Trouble with the source's file comes back as a normal reply whose "error" holds the sentence,
// with label and path still there to show. The call itself fails for an unknown source, a missing
// home folder or a failed update of mcp.json.
Result<json::Ordered> import_servers(const std::string& source) {
  std::string label;
  // A filler; both branches that go on replace it.
  Result<fs::path> path = fail("");
  if (source == "claude_desktop") {
    label = "Claude Desktop";
    path = claude_desktop_config_path();
  } else if (source == "claude_code") {
    label = "Claude Code";
    path = claude_code_config_path();
  } else {
    return fail(ErrorCode::invalid, "Unknown import source " + source + ".");
  }
  if (!path) return std::move(path).take_error();
  const std::string file = path->filename().empty() ? "the file" : path->filename().string();
  json::Ordered reply = json::Ordered::object();
  reply["label"] = label;
  reply["path"] = path->string();
  std::vector<std::string> added, existing, skipped;
  // Captures by reference, so it reports the lists as they stand when it is called. `skipped`
  // needs no sort, being filled in key order.
  auto answer = [&](std::optional<std::string> error) -> Result<json::Ordered> {
    std::sort(added.begin(), added.end());
    std::sort(existing.begin(), existing.end());
    reply["added"] = added;
    reply["existing"] = existing;
    reply["skipped"] = skipped;
    reply["error"] = json::or_null(error);
    return reply;
  };
  auto bytes = files::read_file(*path, kClaudeConfigLimit);
  if (!bytes && bytes.code() != ErrorCode::not_found) return answer(bytes.error());
  if (!bytes || !unicode::is_valid(*bytes)) return answer(file + " was not found.");
  auto doc = json::parse(*bytes);
  if (!doc) return answer(file + " is not valid JSON.");
  const json::Ordered* servers = doc->is_object() ? json::at_path(*doc, {"mcpServers"}) : nullptr;
  if (!servers || !servers->is_object() || servers->empty()) return answer("No mcpServers in " + file + ".");

  std::vector<std::string> keys;
  for (auto it = servers->begin(); it != servers->end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  std::vector<McpServer> candidates;
  for (const auto& k : keys) {
    const json::Ordered& v = (*servers)[k];
    if (!v.is_object()) {
      skipped.push_back(k + " (not an object)");
      continue;
    }
    if (auto s = parse_server_entry(k, v)) {
      // Whatever the source says, an imported server arrives enabled and untrusted: trust noted in
      // another file does not carry over.
      s->enabled = true;
      s->trusted = false;
      candidates.push_back(std::move(*s));
      continue;
    }
    // A type goes before a url as the reason: "x" with type "sse" and a url is reported as "x (sse
    // transport, stdio only)".
    std::string reason = "no command";
    if (auto t = v.find("type"); t != v.end() && t->is_string()) reason = t->get<std::string>() + " transport";
    else if (v.contains("url")) reason = "remote transport";
    skipped.push_back(k + " (" + reason + ", stdio only)");
  }
  Status st = update_mcp_servers([&](std::vector<McpServer>& list) -> Result<bool> {
    added.clear();
    existing.clear();
    for (auto& c : candidates) {
      // A name already listed keeps its own entry. `list` grows during the loop, so a repeated
      // candidate is added once.
      const bool known = std::any_of(list.begin(), list.end(), [&](const McpServer& s) { return s.name == c.name; });
      if (known) {
        existing.push_back(c.name);
      } else {
        added.push_back(c.name);
        list.push_back(c);
      }
    }
    sort_servers(list);
    // With nothing new this is false, and mcp.json is not rewritten.
    return !added.empty();
  });
  if (!st) return std::move(st).take_error();
  return answer(std::nullopt);
}

// Builds the paths without looking whether the files exist.
Result<json::Ordered> mcp_paths() {
  auto config = mcp_config_path();
  if (!config) return std::move(config).take_error();
  auto desktop = claude_desktop_config_path();
  if (!desktop) return std::move(desktop).take_error();
  auto code = claude_code_config_path();
  if (!code) return std::move(code).take_error();
  json::Ordered o = json::Ordered::object();
  o["config"] = config->string();
  o["claude_desktop"] = desktop->string();
  o["claude_code"] = code->string();
  return o;
}

}  // namespace mv::mcp
