#include "shell/acl.hpp"

#include "shell/operations.hpp"

namespace mv::shell::acl {

namespace {

bool has_prefix_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool allowed(std::string_view key, std::string_view window) {
  const Operation* op = find_operation(key);
  if (!op) return false;
  if (window == "main") return true;
  if (window == "quick") return op->grant == Grant::main_and_quick;
  return false;
}

std::string refusal(std::string_view key) {
  return "Command " + std::string(key) + " not allowed by ACL";
}

bool url_in_opener_scope(std::string_view url) {
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  return has_prefix_ci(url, "mailto:") || has_prefix_ci(url, "tel:") ||
         has_prefix_ci(url, "http://") || has_prefix_ci(url, "https://");
}

std::vector<std::string> granted_keys() {
  std::vector<std::string> out;
  for (const auto& op : operations()) out.emplace_back(op.name);
  return out;
}

}  // namespace mv::shell::acl
