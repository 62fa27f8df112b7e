#include "base/redact.hpp"

#include <re2/re2.h>

#include "base/text.hpp"

namespace mv::redact {

namespace {

// Group 1 is what stands before the secret (nothing at the start of the text); it is put back.
const RE2& secret_pattern() {
  static const RE2 pattern(
      "(^|[^A-Za-z0-9_-])"
      "((?i:sk-[A-Za-z0-9_-]{16,})"
      "|(?i:bearer)\\s+[A-Za-z0-9._-]{8,}"
      "|gh[pousr]_[A-Za-z0-9_]+|github_pat_[A-Za-z0-9_]+)");
  return pattern;
}

// Whether the text holds one of the pieces every secret of the pattern has: "sk-" or "bearer"
// in any case, "gh" with one of p, o, u, s, r and "_", or "github_pat_". The pattern's case
// folding also reads U+017F as "s" and U+212A as "k": those make the pattern run too. A text
// without any is left alone without running the pattern.
bool may_hold_secret(std::string_view t) {
  const auto folded = [&](std::size_t i) { return static_cast<char>(t[i] | 0x20); };  // ASCII letters only
  for (std::size_t i = 0; i < t.size(); ++i) {
    switch (t[i]) {
      case '-':
        if (i >= 2 && folded(i - 1) == 'k' && folded(i - 2) == 's') return true;
        break;
      case '_':
        if (i >= 3 && t[i - 3] == 'g' && t[i - 2] == 'h' && std::string_view("pousr").find(t[i - 1]) != std::string_view::npos)
          return true;
        break;
      case 'b':
      case 'B':
        if (text::iequals(t.substr(i, 6), "bearer")) return true;
        break;
      case '\xC5':
        if (t.substr(i, 2) == "\xC5\xBF") return true;
        break;
      case '\xE2':
        if (t.substr(i, 3) == "\xE2\x84\xAA") return true;
        break;
      default: break;
    }
  }
  return t.find("github_pat_") != std::string_view::npos;
}

}  // namespace

std::string secrets(std::string_view text) {
  std::string out = text.find("://") == std::string_view::npos ? std::string(text) : text::strip_url_credentials(text);
  if (!may_hold_secret(out)) return out;
  RE2::GlobalReplace(&out, secret_pattern(), "\\1[REDACTED]");
  return out;
}

}  // namespace mv::redact
