#pragma once
// The one redaction of secrets in texts that other programs print (agent command-line tools,
// their sign-in status commands, git and gh): whatever such a text shows a user, stores or logs
// passes through here first.
//
// Replaced by "[REDACTED]", left to right, never overlapping:
// - API keys of the secret-key form the cloud providers share: "sk-" (any letter case) and at
//   least 16 of the letters, digits, "_" and "-";
// - bearer tokens: the word bearer (any case), white space, and at least 8 of the letters,
//   digits, ".", "_" and "-" (the word is replaced with its token, so "Authorization: Bearer x"
//   becomes "Authorization: [REDACTED]");
// - GitHub tokens: "ghp_", "gho_", "ghu_", "ghs_", "ghr_" or "github_pat_" (as written) and the
//   letters, digits and "_" after it.
// Each of them only where a word starts: at the beginning of the text or after a character that
// is none of the ASCII letters, digits, "_" and "-", so words that merely hold the letters
// ("desk-organizer-component-v2", "the bearer of bad news") stay as they are.
// The user information of every "scheme://" address is removed as text::strip_url_credentials
// does. The cost is linear in the length of the text.

#include <string>
#include <string_view>

namespace mv::redact {

inline constexpr const char* kMarker = "[REDACTED]";

std::string secrets(std::string_view text);

}  // namespace mv::redact
