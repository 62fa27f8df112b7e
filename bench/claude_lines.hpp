#pragma once
// The Claude Code lines the harness benchmarks feed a `claude` stand-in (a text message, a `Read`
// call, its result, a `Bash` call), and a file of them repeated to a size, shared by bench_cli.cpp
// and the fixture of the benchmarks from outside so both measure the same bytes.
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

inline const std::vector<std::string>& claude_lines() {
  static const std::vector<std::string> lines = {
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"I will read the file and then change the function that parses the settings."}]}})",
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"toolu_01","name":"Read","input":{"file_path":"/work/proj/src/settings.cpp"}}]}})",
      R"({"type":"user","message":{"content":[{"tool_use_id":"toolu_01","type":"tool_result","content":"     1\t#include \"settings.hpp\"\n     2\t\n     3\tnamespace app {\n     4\tint parse(const char* s) { return 0; }\n"}]}})",
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"toolu_02","name":"Bash","input":{"command":"make -j4 && ctest"}}]}})",
  };
  return lines;
}

// LINES repeated, one a line, until at least BYTES are written; false when the file was not
// written whole.
inline bool write_lines_until(const std::filesystem::path& path, const std::vector<std::string>& lines,
                              std::size_t bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::size_t written = 0;
  while (out && written < bytes)
    for (const auto& l : lines) {
      out << l << '\n';
      written += l.size() + 1;
    }
  out.close();
  return static_cast<bool>(out);
}
