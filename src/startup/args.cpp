/*
 * Reads the command line into an Args in one pass, left to right, stopping at the first argument
 * it cannot accept. Flags only set fields, so their order does not matter; of several ports the
 * last one stays. Help and version are merely reported, for the caller to act on.
 */
#include "startup/args.hpp"

#include <charconv>

namespace mv::startup {

bool is_hidden_flag(std::string_view arg) { return arg == "--hidden"; }

std::string usage_text() {
  return "Usage: morrowvane [--hidden] [--serve | --browser] [--port N]\n"
         "       morrowvane --help | --version\n"
         "\n"
         "  --hidden     start with the window hidden\n"
         "  --serve      serve the front end on http://127.0.0.1 instead of opening a window\n"
         "  --browser    the same as --serve\n"
         "  --port N     the port browser mode serves on (0 to 65535; 0 or none picks a free one)\n"
         "  --help, -h   print this text and exit\n"
         "  --version    print the version and exit\n"
         "\n"
         "Environment: MORROWVANE_NO_BROWSER=1 keeps browser mode from opening a browser.\n";
}

Result<Args> parse_args(const std::vector<std::string>& argv) {
  Args out;
  if (!argv.empty() && is_hidden_flag(argv[0])) out.hidden = true;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (is_hidden_flag(a)) {
      out.hidden = true;
      continue;
    }
    if (a == "--serve" || a == "--browser") {
      out.browser = true;
      continue;
    }
    if (a == "--help" || a == "-h") {
      out.help = true;
      continue;
    }
    if (a == "--version") {
      out.version = true;
      continue;
    }
    std::string value;
    if (a == "--port") {
      if (i + 1 >= argv.size()) return fail(ErrorCode::invalid, "--port needs a port number (0 to 65535).");
      // The next argument is taken whatever it looks like, so "--port --serve" fails as a bad
      // number instead of turning browser mode on.
      value = argv[++i];
    } else if (a.starts_with("--port=")) {
      value = a.substr(7);
    } else {
      return fail(ErrorCode::invalid, "Unknown option \"" + a + "\".");
    }
    unsigned port = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
    // from_chars stops quietly at the first non-digit, so "80a" is caught by the end pointer. The
    // wider unsigned lets 70000 parse and be refused here, where a cast alone would turn it into
    // 4464.
    if (ec != std::errc() || ptr != value.data() + value.size() || value.empty() || port > 65535)
      return fail(ErrorCode::invalid, "--port needs a port number (0 to 65535), not \"" + value + "\".");
    out.port = static_cast<std::uint16_t>(port);
  }
  return out;
}

}  // namespace mv::startup
