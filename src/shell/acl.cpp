/*
 * Answers permission questions from a window's label: operations are judged by their entry in the
 * shared operations table, commands by a fixed list kept here, and URLs by their scheme.
 */
#include "shell/acl.hpp"

#include "shell/operations.hpp"

#include "base/text.hpp"

namespace mv::shell::acl {

// A key without a table entry is refused even for "main"; a label other than "main" or "quick"
// gets nothing.
bool allowed(std::string_view key, std::string_view window) {
  const Operation* op = find_operation(key);
  if (!op) return false;
  if (window == "main") return true;
  if (window == "quick") return op->grant == Grant::main_and_quick;
  return false;
}

bool command_allowed(std::string_view command, std::string_view window) {
  if (window != "quick") return true;
  static constexpr std::string_view kQuick[] = {
      "agent_list",     "chat_cancel",   "chat_send",           "get_setting",        "list_models",
      "list_providers", "ollama_status", "platform_hide_quick", "platform_open_main", "save_chat",
  };
  for (auto c : kQuick)
    if (c == command) return true;
  return false;
}

std::string refusal(std::string_view key) { return "Command " + std::string(key) + " not allowed by ACL"; }

bool url_in_opener_scope(std::string_view url) {
  // The unsigned type keeps UTF-8 bytes from 0x80 up from comparing as negative and being refused;
  // "mailto:a b" fails on its space.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  return text::istarts_with(url, "mailto:") || text::istarts_with(url, "tel:") || text::istarts_with(url, "http://") ||
         text::istarts_with(url, "https://");
}

std::vector<std::string> granted_keys() {
  std::vector<std::string> out;
  for (const auto& op : operations()) out.emplace_back(op.name);
  return out;
}

}  // namespace mv::shell::acl
