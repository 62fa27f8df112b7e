#pragma once
// The command line: "--hidden" (exactly that one whole argument, case-sensitive), "--serve"
// (browser mode; "--browser" is the same), "--port N" or "--port=N" (browser mode's port; 0 or
// none picks a free one), "--help" (or "-h") and "--version". Anything else is refused, so a
// mistyped option never starts the whole program.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace mv::startup {

// The command line as read.
struct Args {
  bool hidden = false;
  bool browser = false;  // --serve or --browser
  bool help = false;     // print the usage and exit
  bool version = false;  // print the version and exit
  std::optional<std::uint16_t> port;
};

// True only for the exact text "--hidden".
bool is_hidden_flag(std::string_view arg);

// Reads the arguments (the program's own path first, as in argv). Fails on a bad port and on an
// argument it does not know (ErrorCode::invalid), with a sentence that names it.
Result<Args> parse_args(const std::vector<std::string>& argv);

// The usage text `--help` prints, ending in a line break.
std::string usage_text();

}  // namespace mv::startup
