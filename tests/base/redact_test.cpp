#include "base/redact.hpp"

#include <gtest/gtest.h>

namespace mv::redact {
namespace {

TEST(Redact, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      // Words that only hold the letters stay whole.
      {"desk-organizer-component-v2", "desk-organizer-component-v2"},
      {"/home/me/desk-organizer-component-v2/src/app.ts", "/home/me/desk-organizer-component-v2/src/app.ts"},
      {"the bearer of bad news", "the bearer of bad news"},
      {"bearer tokens are short", "bearer tokens are short"},
      // Keys: 15 allowed characters stay, 16 go; any letter case; at a word start only.
      {"sk-abcdefghijklmno", "sk-abcdefghijklmno"},
      {"sk-abcdefghijklmnop", "[REDACTED]"},
      {"key=SK-ABCDEFGHIJKLMNOP_-12 rest", "key=[REDACTED] rest"},
      {"\"sk-proj-abcdefghijklmnop\"", "\"[REDACTED]\""},
      {"mask-abcdefghijklmnopqrs", "mask-abcdefghijklmnopqrs"},
      {"x_sk-abcdefghijklmnopqrs", "x_sk-abcdefghijklmnopqrs"},
      // Bearer tokens: 8 or more characters.
      {"Authorization: BEARER abc.def_12", "Authorization: [REDACTED]"},
      {"bearer\tabcdefg", "bearer\tabcdefg"},
      {"bearer   abcdefgh", "[REDACTED]"},
      // GitHub tokens, as written.
      {"push with ghp_AbC123 now", "push with [REDACTED] now"},
      {"github_pat_11ABC_def", "[REDACTED]"},
      {"GHP_abc xghp_abc", "GHP_abc xghp_abc"},
      // Credentials of addresses.
      {"fatal: https://alice:pa55@github.com/acme.git", "fatal: https://github.com/acme.git"},
      {"two sk-aaaaaaaaaaaaaaaa sk-bbbbbbbbbbbbbbbb", "two [REDACTED] [REDACTED]"},
      {"", ""},
      // The pattern's case folding reads U+017F as "s" and U+212A as "k"; every other form of a
      // secret's first letters is ASCII.
      {"\u017Fk-abcdefghijklmnop", "[REDACTED]"},
      {"s\u212A-abcdefghijklmnop", "[REDACTED]"},
      {"gho_x ghu_x ghs_x ghr_x", "[REDACTED] [REDACTED] [REDACTED] [REDACTED]"},
      {"BeArEr abcdefgh1", "[REDACTED]"},
      {"sk-abcdefghijklmnop-ghp_x-bearer", "[REDACTED]"},
  };
  for (const auto& c : cases) EXPECT_EQ(secrets(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace mv::redact
