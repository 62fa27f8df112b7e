#pragma once
// The command line: "--hidden" (exactly that one whole argument, case-sensitive), "--serve"
// (browser mode; "--browser" is the same), "--port N" (browser mode's port; 0 or none picks a
// free one). Other arguments are ignored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace mv::startup {

struct Args {
  bool hidden = false;
  bool browser = false;  // --serve or --browser
  std::optional<std::uint16_t> port;
};

// True only for the exact text "--hidden".
bool is_hidden_flag(std::string_view arg);

// Reads the arguments (the program's own path first, as in argv). Fails only on a bad port.
Result<Args> parse_args(const std::vector<std::string>& argv);

}  // namespace mv::startup
