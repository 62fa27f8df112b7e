// The output a `claude` stand-in prints for the benchmarks from outside (bench/cli_vs_cat.sh,
// bench/redact_vs_clean.sh): about 100 MB of Claude Code lines, one of three kinds.
//
//   mv_cli_fixture KIND FILE
//     claude   the lines the in-process harness run reads (bench_cli.cpp's)
//     secrets  the same four shapes of line, each carrying keys or tokens the redaction replaces
//     clean    the secrets' lines with each secret swapped for prose of the same length, so both
//              runs read the same bytes and only the redaction's finds differ
//
// Each kind's lines are put through the program's redaction once before the file is written: a
// secrets line it leaves alone or a clean line it changes is refused, since either would make the
// pair measure something else.
#include <cstddef>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "../claude_lines.hpp"
#include "base/redact.hpp"

namespace {

// A line with a place for one value, and that value as a secret and as prose of the same length.
struct Shape {
  std::string before, after;
  std::string secret;
};

// Letters and digits the way keys hold them (a fixed sequence, so every run writes the same file).
std::string key_chars(std::size_t n, unsigned seed) {
  static constexpr std::string_view kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    s.push_back(kAlnum[(seed >> 16) % kAlnum.size()]);
  }
  return s;
}

std::string prose(std::size_t n) {
  static constexpr std::string_view kWords = "the quick brown fox jumps over the lazy dog while it sleeps ";
  std::string s;
  while (s.size() < n) s += kWords;
  s.resize(n);
  return s;
}

std::vector<Shape> shapes() {
  return {
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"I will call the API with )",
       R"( and then change the function that parses the settings."}]}})", "sk-ant-api03-" + key_chars(40, 1)},
      {R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"toolu_01","name":"Bash","input":{"command":"curl -sH ')",
       R"(' https://api.example.com/v1/items"}}]}})", "Authorization: Bearer " + key_chars(40, 2)},
      {R"({"type":"user","message":{"content":[{"tool_use_id":"toolu_01","type":"tool_result","content":"export )",
       R"(\nexport EDITOR=vi\n"}]}})", "OPENAI_API_KEY=sk-proj-" + key_chars(48, 3)},
      {R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"toolu_02","name":"Bash","input":{"command":"git clone https://me:)",
       R"(@github.com/me/app.git"}}]}})", "ghp_" + key_chars(36, 4)},
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: mv_cli_fixture claude|secrets|clean FILE\n";
    return 2;
  }
  const std::string kind = argv[1];
  std::vector<std::string> lines;
  if (kind == "claude") {
    lines = claude_lines();
  } else if (kind == "secrets" || kind == "clean") {
    for (const Shape& s : shapes()) {
      const std::string line = s.before + (kind == "secrets" ? s.secret : prose(s.secret.size())) + s.after;
      const bool changed = mv::redact::secrets(line) != line;
      if (changed != (kind == "secrets")) {
        std::cerr << "mv_cli_fixture: the redaction " << (changed ? "changed a clean" : "left a secrets")
                  << " line as it was: " << line << "\n";
        return 1;
      }
      lines.push_back(line);
    }
  } else {
    std::cerr << "mv_cli_fixture: no such kind of output: " << kind << " (claude, secrets or clean)\n";
    return 2;
  }
  if (!write_lines_until(argv[2], lines, std::size_t{100} << 20)) {
    std::cerr << "mv_cli_fixture: could not write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
