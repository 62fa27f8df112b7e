#include "startup/args.hpp"

#include <charconv>

namespace mv::startup {

bool is_hidden_flag(std::string_view arg) { return arg == "--hidden"; }

Result<Args> parse_args(const std::vector<std::string>& argv) {
  Args out;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (is_hidden_flag(a)) out.hidden = true;
    if (i == 0) continue;
    if (a == "--serve" || a == "--browser") out.browser = true;
    std::string value;
    bool is_port = false;
    if (a == "--port") {
      if (i + 1 >= argv.size()) return fail("--port needs a port number (0 to 65535).");
      value = argv[++i];
      is_port = true;
    } else if (a.starts_with("--port=")) {
      value = a.substr(7);
      is_port = true;
    }
    if (is_port) {
      unsigned port = 0;
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (ec != std::errc() || ptr != value.data() + value.size() || value.empty() || port > 65535)
        return fail("--port needs a port number (0 to 65535), not \"" + value + "\".");
      out.port = static_cast<std::uint16_t>(port);
    }
  }
  return out;
}

}  // namespace mv::startup
