// A module's public header is its contract: every declaration in `src/<module>/*.hpp` (headers
// under a module's internal/ folder are private and exempt) belongs to a group (a run of lines
// not broken by a blank line) that has a comment, on a line of the group before its first
// declaration or trailing that declaration's first line. The comment says what a caller may rely
// on: errors, threads, ownership, limits, which lock guards which field.
//
// Not declarations: namespace and closing-brace lines, access specifiers, preprocessor lines,
// friend lines, forward declarations, static_assert, enumerators, function bodies, initialiser
// lists and a record's field-listing macro (BOOST_DESCRIBE_STRUCT and its kin).
//
// A failure lists each header:line with its declaration, so it says what to fix. What only a
// module's own files use belongs in its .cpp or under internal/, not in an exception.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_home.hpp"

namespace fs = std::filesystem;

namespace {

// Declarations where a comment would only restate what the line says (a generated table, say),
// each with why. None is needed now; an entry that no longer matches anything fails the test, so
// the list cannot keep stale ones.
struct Excepted {
  const char* header;  // below src/
  const char* needle;  // a text of the declaration's first line ("" for every one in the header)
  const char* why;
};

const std::vector<Excepted> kExcepted{
};

// One line of a header as the scanner sees it: its code with comments removed and string and
// character literals emptied, and whether a comment was on it.
struct Line {
  std::string code;
  bool comment = false;
};

bool ident(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::vector<Line> scan(const std::string& text) {
  std::vector<Line> lines(1);
  enum class In { code, block, string, chr, raw } in = In::code;
  std::string raw_end;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    Line& line = lines.back();
    if (c == '\n') {
      lines.emplace_back();
      if (in == In::block) lines.back().comment = true;
      if (in == In::string || in == In::chr) in = In::code;  // an unterminated literal ends here
      continue;
    }
    switch (in) {
      case In::block:
        if (c == '*' && i + 1 < text.size() && text[i + 1] == '/') in = In::code, ++i;
        break;
      case In::string:
      case In::chr:
        if (c == '\\') ++i;
        else if (c == (in == In::string ? '"' : '\'')) line.code.push_back(c), in = In::code;
        break;
      case In::raw:
        if (text.compare(i, raw_end.size(), raw_end) == 0) {
          line.code.push_back('"');
          i += raw_end.size() - 1;
          in = In::code;
        }
        break;
      case In::code:
        if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
          line.comment = true;
          while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
          line.comment = true;
          in = In::block;
          ++i;
        } else if (c == '"' && i > 0 && text[i - 1] == 'R' && (i < 2 || !ident(text[i - 2]) ||
                                                               text[i - 2] == 'u' || text[i - 2] == '8' ||
                                                               text[i - 2] == 'L')) {
          const std::size_t open = text.find('(', i);
          raw_end = ")" + text.substr(i + 1, open - i - 1) + "\"";
          line.code.push_back('"');
          i = open;
          in = In::raw;
        } else if (c == '"') {
          line.code.push_back(c);
          in = In::string;
        } else if (c == '\'' && (i == 0 || !std::isxdigit(static_cast<unsigned char>(text[i - 1])))) {
          line.code.push_back(c);
          in = In::chr;
        } else {
          line.code.push_back(c);
        }
        break;
    }
  }
  return lines;
}

std::string trimmed(const std::string& s) {
  const auto from = s.find_first_not_of(" \t");
  if (from == std::string::npos) return {};
  return s.substr(from, s.find_last_not_of(" \t") - from + 1);
}

// The statement without a leading template parameter list and attributes.
std::string head_of(std::string s) {
  for (;;) {
    s = trimmed(s);
    if (s.rfind("template", 0) == 0 && !ident(s.size() > 8 ? s[8] : ' ')) {
      std::size_t i = s.find('<');
      int depth = 0;
      for (; i < s.size(); ++i) {
        if (s[i] == '<') ++depth;
        if (s[i] == '>' && --depth == 0) break;
      }
      s = i < s.size() ? s.substr(i + 1) : std::string{};
    } else if (s.rfind("[[", 0) == 0) {
      const auto end = s.find("]]");
      s = end == std::string::npos ? std::string{} : s.substr(end + 2);
    } else {
      return s;
    }
  }
}

bool starts_word(const std::string& s, const char* word) {
  const std::size_t n = std::char_traits<char>::length(word);
  return s.rfind(word, 0) == 0 && (s.size() == n || !ident(s[n]));
}

// What a brace opens, from the statement before it: a scope of declarations or one skipped,
// and whether the statement ends with its closing brace (a namespace, a function's body) or goes
// on to its `;` (a record, an enum, an initialiser, a lambda).
struct Opened {
  bool declarations = false;
  bool ends_statement = false;
};

Opened opened_by(const std::string& stmt, int parens) {
  if (parens > 0) return {};  // a braced argument inside a parameter list
  const std::string head = head_of(stmt);
  if (starts_word(head, "namespace") || starts_word(head, "extern") ||
      (starts_word(head, "inline") && head.find("namespace") != std::string::npos))
    return {true, true};
  if (starts_word(head, "class") || starts_word(head, "struct") || starts_word(head, "union")) return {true, false};
  if (starts_word(head, "enum")) return {};
  // A function's body follows its parameter list (and qualifiers, or a constructor's
  // initialisers); an initialiser or a lambda comes after `=`, or straight after a name.
  const std::size_t first_paren = head.find('(');
  for (std::size_t i = 0; i < head.size() && i < first_paren; ++i) {
    if (head[i] != '=') continue;
    const bool compares = (i + 1 < head.size() && head[i + 1] == '=') ||
                          (i > 0 && std::string("<>!=").find(head[i - 1]) != std::string::npos);
    const bool op = i >= 8 && head.compare(i - 8, 8, "operator") == 0;
    if (!compares && !op) return {};
  }
  static const std::regex qualifiers(R"((\s*(\b(const|volatile|noexcept|override|final|mutable|try)\b|&&|&)\s*)+$)");
  const std::string tail = std::regex_replace(trimmed(head), qualifiers, "");
  if (!tail.empty() && tail.back() == ')') return {false, true};
  const std::size_t arrow = tail.rfind("->");
  const std::size_t close = tail.rfind(')');
  if (arrow != std::string::npos && close != std::string::npos && arrow > close) return {false, true};
  return {};
}

// A line that is no declaration of its own at a declaration scope.
bool not_a_declaration(const std::string& code) {
  static const std::regex forward(R"(^(class|struct|union)\s+[\w:]+\s*;\s*$)");
  static const std::regex access(R"(^(public|private|protected)\s*:)");
  static const std::regex macro(R"(^[A-Z][A-Z0-9]*_[A-Z0-9_]*\s*\()");
  return code.empty() || code[0] == '#' || code[0] == '}' || code[0] == ';' ||
         starts_word(code, "namespace") || starts_word(code, "friend") || starts_word(code, "static_assert") ||
         code.rfind("using namespace", 0) == 0 || code.rfind("inline namespace", 0) == 0 ||
         code.rfind("extern \"", 0) == 0 || std::regex_search(code, forward) || std::regex_search(code, access) ||
         std::regex_search(code, macro);
}

struct Finding {
  int line = 0;      // 1-based
  std::string text;  // the declaration's first line, trimmed
};

// The declarations of a header that begin a group without a comment.
std::vector<Finding> uncommented(const std::string& text) {
  const std::vector<Line> lines = scan(text);
  struct Frame {
    bool declarations = true;     // declarations are read here (else skipped to its brace)
    bool ends_statement = false;  // its closing brace ends the enclosing statement
    std::string stmt;             // the statement in progress at this scope
    int parens = 0;
    bool began_group = false;     // the statement is its group's first declaration
    bool reported = false;        // and was reported (until it proves a forward declaration)
  };
  std::vector<Frame> stack(1);
  std::vector<Finding> found;
  bool group_has_comment = false;
  bool group_has_declaration = false;
  bool continued = false;  // a preprocessor line ending in a backslash
  std::string raw;
  std::istringstream raw_lines(text);
  for (std::size_t n = 0; n < lines.size(); ++n) {
    std::getline(raw_lines, raw);
    const std::string code = trimmed(lines[n].code);
    if (continued) {
      continued = !code.empty() && code.back() == '\\';
      continue;
    }
    if (code.empty() && !lines[n].comment) {
      group_has_comment = group_has_declaration = false;
      continue;
    }
    const bool at_declarations = stack.back().declarations && stack.back().stmt.empty();
    if (at_declarations && !not_a_declaration(code) && !group_has_declaration) {
      group_has_declaration = true;
      stack.back().began_group = true;
      stack.back().reported = !group_has_comment && !lines[n].comment;
      if (stack.back().reported) found.push_back({static_cast<int>(n + 1), trimmed(raw)});
    }
    if (code.empty()) group_has_comment = true;
    if (!code.empty() && code[0] == '#') {
      continued = code.back() == '\\';
      continue;
    }
    for (const char c : code) {
      Frame& top = stack.back();
      if (c == '}') {
        if (stack.size() == 1) continue;
        const bool ends = top.ends_statement;
        stack.pop_back();
        if (!stack.back().declarations) continue;
        if (ends) {
          stack.back().stmt.clear();
          stack.back().parens = 0;
          stack.back().began_group = stack.back().reported = false;
        } else {
          stack.back().stmt.push_back(c);
        }
        continue;
      }
      if (!top.declarations) {
        if (c == '{') stack.push_back({false, false, {}, 0});
        continue;
      }
      if (c == '{') {
        const Opened opened = opened_by(top.stmt, top.parens);
        top.stmt.push_back(c);
        stack.push_back({opened.declarations, opened.ends_statement, {}, 0});
        continue;
      }
      top.stmt.push_back(c);
      if (c == '(') ++top.parens;
      if (c == ')') {
        --top.parens;
        static const std::regex macro(R"(^\s*[A-Z][A-Z0-9]*_[A-Z0-9_]*\s*\()");
        if (top.parens == 0 && std::regex_search(top.stmt, macro)) top.stmt.clear();
      }
      if (c == ';' && top.parens == 0) {
        // A template's forward declaration is known only at its end.
        static const std::regex forward(R"(^(class|struct|union)\s+[\w:]+\s*;$)");
        if (top.began_group && std::regex_search(head_of(top.stmt), forward)) {
          if (top.reported) found.pop_back();
          group_has_declaration = false;
        }
        top.stmt.clear();
        top.began_group = top.reported = false;
      }
      static const std::regex access(R"(^\s*(public|private|protected)\s*:$)");
      if (c == ':' && std::regex_search(top.stmt, access)) top.stmt.clear();
    }
  }
  return found;
}

TEST(HeaderComments, TheParserFindsEachUncommentedGroup) {
  struct Case {
    const char* what;
    const char* header;
    std::vector<int> lines;  // the lines it must report
  };
  const std::vector<Case> cases{
      {"a comment above covers the whole group", "// Sums.\nint a();\nint b();\n", {}},
      {"a group after a blank line needs its own", "// Sums.\nint a();\n\nint b();\nint c();\n", {4}},
      {"a trailing comment on the first line counts", "int a;  // the count\nint b;\n", {}},
      {"a trailing comment on a later line does not", "int a;\nint b;  // the other\n", {1}},
      {"a comment below the first declaration does not", "int a();\n// B.\nint b();\n", {1}},
      {"a block comment counts", "/* The size,\n   in bytes. */\nint size();\n", {}},
      {"namespaces, includes and closing braces are no declarations",
       "#include <string>\n\nnamespace mv {\n\n}  // namespace mv\n", {}},
      {"a namespace line does not cover what follows it", "namespace mv {\nint a();\n}\n", {2}},
      {"forward declarations, friends and access specifiers are none",
       "class A;\nstruct B;\n\n// C.\nclass C {\n\n public:\n  friend class D;\n};\n", {}},
      {"enumerators are covered by their enum, blank lines or not",
       "// Colours.\nenum class Colour {\n  red,\n\n  green,  // g\n  blue,\n};\n", {}},
      {"an uncommented enum is found", "enum class Colour { red, green };\n", {1}},
      {"a function's body is no declaration, blank lines or not",
       "// Twice.\ninline int twice(int x) {\n  int y = x;\n\n  return y * 2;\n}\n\nint after();\n", {8}},
      {"a template line starts its declaration",
       "// A box.\ntemplate <class T>\nclass Box {\n\n  T value_;\n};\n", {5}},
      {"a template's forward declaration is none", "template <class T>\nclass Later;\ntemplate <class T>\nclass Box;\n", {}},
      {"a template line after a blank line is found", "template <class T>\nT make();\n", {1}},
      {"a declaration over several lines is one",
       "// Reads.\nint read(int fd,\n\n         int limit);\n", {}},
      {"members of a record after a blank line need their own",
       "// A pair.\nstruct Pair {\n  int a;\n\n  int b;\n\n private:\n  int c_;\n};\n", {5, 8}},
      {"a comment after an access specifier covers its group",
       "// A.\nclass A {\n\n private:\n  // Guarded by mu_.\n  int c_;\n};\n", {}},
      {"a record's field listing is no declaration",
       "// A pair.\nstruct Pair {\n  int a;\n};\n\nBOOST_DESCRIBE_STRUCT(Pair, (),\n                      (a))\n\nint f();\n",
       {9}},
      {"an initialiser's lines are no declarations",
       "// The table.\ninline const int kTable[] = {\n    1,\n\n    2,\n};\n\nint after();\n", {8}},
      {"a lambda's body is skipped until its statement ends",
       "// Adds.\ninline auto add = [](int a) {\n\n  return a + 1;\n};\n\nint after();\n", {7}},
      {"a constructor's initialisers and body are skipped",
       "// A.\nstruct A {\n  A(int x) : x_{x}, y_(x) {\n\n    go();\n  }\n\n  int x_;\n};\n", {8}},
      {"braces and slashes in literals are text",
       "// Opens.\ninline const char* kOpen = \"{ // \";\n\nint after();\n", {4}},
      {"a raw string's lines are text",
       "// Script.\ninline const char* kScript = R\"js(\n{\n\nvar a;\n)js\";\n\nint after();\n", {8}},
      {"a multi-line macro definition is skipped", "#define TWICE(x) \\\n  ((x) * 2)\n\nint after();\n", {4}},
      {"a body after a reference qualifier is a function's",
       "// A box.\nstruct Box {\n  int& get() & { return v; }\n  int&& get() && { return v; }\n\n  int other();\n};\n", {6}},
      {"defaulted and deleted members are declarations",
       "// A.\nclass A {\n public:\n  A();\n\n  A(const A&) = delete;\n};\n", {6}},
  };
  for (const auto& c : cases) {
    std::vector<int> got;
    for (const auto& f : uncommented(c.header)) got.push_back(f.line);
    EXPECT_EQ(got, c.lines) << c.what << ":\n" << c.header;
  }
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(HeaderComments, EveryPublicDeclarationHasAComment) {
  const fs::path src = mv::testing::source_dir() / "src";
  std::map<std::string, std::vector<std::string>> by_module;  // module -> "header:line: text"
  std::vector<bool> used(kExcepted.size(), false);
  std::size_t headers = 0;
  for (const auto& module : fs::directory_iterator(src)) {
    if (!module.is_directory()) continue;
    for (const auto& entry : fs::directory_iterator(module.path())) {
      if (!entry.is_regular_file() || entry.path().extension() != ".hpp") continue;
      ++headers;
      const std::string rel = fs::relative(entry.path(), src).string();
      for (const auto& f : uncommented(read_text(entry.path()))) {
        bool excepted = false;
        for (std::size_t i = 0; i < kExcepted.size(); ++i) {
          if (rel == kExcepted[i].header && f.text.find(kExcepted[i].needle) != std::string::npos) {
            excepted = used[i] = true;
          }
        }
        if (!excepted) {
          by_module[module.path().filename().string()].push_back(rel + ":" + std::to_string(f.line) + ": " +
                                                                  f.text);
        }
      }
    }
  }
  ASSERT_GT(headers, 0u);
  for (const auto& [module, findings] : by_module) {
    std::string list;
    for (const auto& f : findings) list += "  " + f + "\n";
    ADD_FAILURE() << "src/" << module << ": " << findings.size()
                  << " declaration(s) begin a group without a comment saying what a caller may rely on"
                     " (or belong in the .cpp or internal/):\n"
                  << list;
  }
  for (std::size_t i = 0; i < kExcepted.size(); ++i) {
    EXPECT_TRUE(used[i]) << "The exception for " << kExcepted[i].header << " (\"" << kExcepted[i].needle
                         << "\") matches nothing any more: remove it.";
  }
}

}  // namespace
