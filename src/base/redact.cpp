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

// Bytes that can begin a secret (s, b, g in either case); a text without any is left alone
// without running the pattern.
bool may_hold_secret(std::string_view text) {
  for (char c : text) {
    switch (c) {
      case 's': case 'S': case 'b': case 'B': case 'g': return true;
      default: break;
    }
  }
  return false;
}

}  // namespace

std::string secrets(std::string_view text) {
  std::string out = text.find("://") == std::string_view::npos ? std::string(text) : text::strip_url_credentials(text);
  if (!may_hold_secret(out)) return out;
  RE2::GlobalReplace(&out, secret_pattern(), "\\1[REDACTED]");
  return out;
}

}  // namespace mv::redact
