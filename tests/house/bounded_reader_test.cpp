// Every file a user, a project or the environment names is opened through src/base/files: there
// a FIFO, a socket or a device is refused without waiting on it and no read goes past its limit.
// Elsewhere in src/ the sources open no named path with a stream (std::ifstream and its kin,
// fopen) and no path with a blocking open(): every ::open() says O_NONBLOCK, or opens something
// that cannot block (O_DIRECTORY, O_PATH) or must be new (O_EXCL). The few readers of the
// system's own files that may stay are listed below with why.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_home.hpp"

namespace fs = std::filesystem;

namespace {

struct Allowed {
  const char* file;    // below src/
  const char* needle;  // a text of the call's line
  const char* why;
};

const Allowed kAllowed[] = {
    {"terminal/processes.cpp", "std::ifstream in(\"/proc/\"", "a process's stat line under /proc"},
    {"platform/setup.cpp", "std::ifstream in(\"/proc/meminfo\")", "the memory figures of /proc"},
    {"platform/setup.cpp", "::open(\"/dev/null\"", "the null device for a detached child"},
    {"platform/crash_hook.cpp", "::open(\"/dev/null\"", "the descriptor the crash hook keeps in reserve"},
    {"base/process_record.cpp", "::open(path, O_RDONLY | O_CLOEXEC)",
     "read_stat_file: a process's stat line under /proc, read without allocating"},
    {"base/process.cpp", "::open(path, flags)",
     "in a new child before exec: its streams onto /dev/null, its terminal or its output file"},
};

bool identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The source without comments (string contents kept, so paths in them can be told apart).
std::string without_comments(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      const std::size_t from = i++;
      while (i < text.size() && text[i] != c) i += text[i] == '\\' ? 2 : 1;
      out.append(text, from, std::min(i, text.size() - 1) - from + 1);
      continue;
    }
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      while (i < text.size() && text[i] != '\n') ++i;
      out.push_back('\n');
      continue;
    }
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const std::size_t end = text.find("*/", i + 2);
      for (std::size_t j = i; j < std::min(end, text.size()); ++j)
        if (text[j] == '\n') out.push_back('\n');
      i = end == std::string::npos ? text.size() : end + 1;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// The text between the parenthesis at `open` and its match.
std::string arguments_at(const std::string& code, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < code.size(); ++i) {
    if (code[i] == '(') ++depth;
    if (code[i] == ')' && --depth == 0) return code.substr(open + 1, i - open - 1);
  }
  return code.substr(open + 1);
}

std::string line_at(const std::string& code, std::size_t at) {
  const std::size_t from = code.rfind('\n', at) + 1;  // npos + 1 is 0
  return code.substr(from, code.find('\n', at) - from);
}

struct Finding {
  std::string file;
  std::string line;
  std::string what;
};

// What a source opens in a way only src/base/files may.
std::vector<Finding> findings_of(const std::string& file, const std::string& code) {
  std::vector<Finding> out;
  auto note = [&](std::size_t at, const std::string& what) { out.push_back({file, line_at(code, at), what}); };
  for (const std::string word : {"ifstream", "ofstream", "fstream", "filebuf"}) {
    for (std::size_t at = code.find(word); at != std::string::npos; at = code.find(word, at + 1)) {
      const bool whole = (at == 0 || !identifier_char(code[at - 1]) || (at >= 6 && code.compare(at - 6, 6, "basic_") == 0)) &&
                         (at + word.size() >= code.size() || !identifier_char(code[at + word.size()]));
      if (!whole || line_at(code, at).find("#include") != std::string::npos) continue;
      note(at, "a file stream (std::" + word + ")");
    }
  }
  for (const std::string name : {"fopen", "freopen", "open", "openat", "open64"}) {
    for (std::size_t at = code.find(name + "("); at != std::string::npos; at = code.find(name + "(", at + 1)) {
      if (at > 0 && identifier_char(code[at - 1])) continue;  // zip_fopen, secret_open, ...
      const bool global = at >= 2 && code.compare(at - 2, 2, "::") == 0 && (at == 2 || !identifier_char(code[at - 3]));
      const bool member = at > 0 && (code[at - 1] == '.' || code[at - 1] == '>' || (code[at - 1] == ':' && !global));
      if (member) continue;
      const std::string args = arguments_at(code, at + name.size());
      if (name == "fopen" || name == "freopen") {
        note(at, "a C stream (" + name + ")");
        continue;
      }
      const bool posix = global || args.find("O_RDONLY") != std::string::npos ||
                         args.find("O_WRONLY") != std::string::npos || args.find("O_RDWR") != std::string::npos;
      if (!posix) continue;
      bool safe = false;
      for (const char* flag : {"O_NONBLOCK", "O_EXCL", "O_DIRECTORY", "O_PATH"})
        safe = safe || args.find(flag) != std::string::npos;
      if (!safe) note(at, "a blocking open (" + name + " without O_NONBLOCK)");
    }
  }
  return out;
}

TEST(BoundedReader, NoSourceButTheFilesModuleOpensANamedPathThatCouldBlockOrHaveNoEnd) {
  const fs::path src = mv::testing::source_dir() / "src";
  std::set<std::string> used_allowances;
  std::size_t sources = 0;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
    const std::string file = fs::relative(entry.path(), src).string();
    if (file == "base/files.cpp") continue;
    ++sources;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    for (const auto& f : findings_of(file, without_comments(text.str()))) {
      bool allowed = false;
      for (const auto& a : kAllowed) {
        if (f.file == a.file && f.line.find(a.needle) != std::string::npos) {
          allowed = true;
          used_allowances.insert(std::string(a.file) + "|" + a.needle);
        }
      }
      EXPECT_TRUE(allowed) << "src/" << f.file << ": " << f.what
                           << "; read a file a user, project or the environment names through base/files:\n  "
                           << f.line;
    }
  }
  EXPECT_GT(sources, 100u) << "the sources were not found under " << src;
  for (const auto& a : kAllowed)
    EXPECT_TRUE(used_allowances.contains(std::string(a.file) + "|" + a.needle))
        << "src/" << a.file << " no longer has " << a.needle << " (" << a.why << "): take it off the list";
}

// The scan itself, on sources written to show each shape it must tell apart.
TEST(BoundedReader, TheScanTellsABlockingOpenFromASafeOne) {
  struct Case {
    const char* code;
    std::size_t findings;
  } cases[] = {
      {"std::ifstream f(path);", 1},
      {"std::basic_ifstream<char> f(path);", 1},
      {"#include <fstream>\n", 0},
      {"// std::ifstream in a comment\n", 0},
      {"FILE* f = fopen(p, \"r\");", 1},
      {"zip_fopen(z, name, 0);", 0},
      {"int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);", 1},
      {"int fd = ::open(p.c_str(),\n    O_WRONLY | O_CREAT | O_TRUNC, 0644);", 1},
      {"int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK);", 0},
      {"int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);", 0},
      {"int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY);", 0},
      {"int fd = open(p, O_RDONLY);", 1},
      {"auto lib = Library::open(file, feature);", 0},
      {"acceptor->open(ep.protocol(), ec);", 0},
      {"backend_->open(item);", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(findings_of("x.cpp", without_comments(c.code)).size(), c.findings) << c.code;
}

}  // namespace
