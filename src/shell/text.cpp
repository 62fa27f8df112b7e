/*
 * Stateless helpers that make and compare secrets and turn a URI list into decoded absolute paths.
 */
#include "shell/text.hpp"

#include <openssl/crypto.h>

#include "base/ids.hpp"
#include "base/text.hpp"

namespace mv::shell {

std::string random_token() { return random_hex(32); }

bool same_secret(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads a.size() bytes from both, so unequal lengths must stop here.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::vector<std::string> paths_from_uri_list(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const auto nl = list.find('\n');
    std::string_view line = list.substr(0, nl);
    // Without a final newline nl is npos, and npos + 1 wraps to 0, which would repeat the line
    // forever.
    list = nl == std::string_view::npos ? std::string_view() : list.substr(nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    std::string_view rest;
    if (line.starts_with("file:///")) rest = line.substr(7);
    else if (line.starts_with("file://localhost/")) rest = line.substr(16);
    else continue;
    std::string path = mv::text::percent_decode(rest);
    // A decoded %00 would cut the path short in C file calls.
    if (path.find('\0') != std::string::npos) continue;
    out.push_back(std::move(path));
  }
  return out;
}

}  // namespace mv::shell
