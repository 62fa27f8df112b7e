/*
 * Works out whether a tool is signed in, from its status command's output, a stored file or a
 * fixed sentence, and recognises sign-in trouble in a failed run's lines. status_command_args and
 * signin_without_command divide the harnesses between them, and one for which both return nothing
 * has no check at all. read_status_output takes the finished command's output, tries the tool's
 * own format first and falls back to searching for phrases. An empty signed_in means that the
 * answer is unknown, which is different from false.
 */
#include "cli/signin.hpp"

#include <re2/re2.h>
#include <sys/stat.h>

#include "base/redact.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"

namespace mv::cli {

json::Ordered SigninStatus::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["harness"] = runs::harness_id(harness);
  o["signed_in"] = json::or_null(signed_in);
  o["detail"] = detail;
  return o;
}

std::string not_installed_text(Harness h) { return std::string(display_name(h)) + " is not installed."; }

std::string no_answer_text(Harness h) {
  return std::string(display_name(h)) + " did not answer within " + std::to_string(kStatusLimit) + " seconds.";
}

std::optional<std::vector<std::string>> status_command_args(Harness h) {
  switch (h) {
    case Harness::claude: return std::vector<std::string>{"auth", "status"};
    case Harness::codex: return std::vector<std::string>{"login", "status"};
    case Harness::cursor: return std::vector<std::string>{"status"};
    case Harness::opencode: return std::vector<std::string>{"auth", "list"};
    default: return std::nullopt;
  }
}

std::optional<SigninStatus> signin_without_command(Harness h, const std::optional<std::string>& home) {
  switch (h) {
    case Harness::gemini: {
      struct stat st {};
      // Only the file's presence and size count; its contents are not read, so expired credentials
      // still give true here.
      const bool found =
          home && !home->empty() && ::stat((*home + "/.gemini/oauth_creds.json").c_str(), &st) == 0 && st.st_size > 0;
      if (found)
        return SigninStatus{
            h, true,
            "Google sign-in found. Whether the account may still use the CLI is only known when a run starts."};
      return SigninStatus{h, false, "Not signed in. Run `gemini` in a terminal and sign in with Google."};
    }
    case Harness::grok:
      return SigninStatus{
          h, std::nullopt,
          "Grok has no sign-in check. If a run says you are not signed in, run `grok login` in a terminal."};
    case Harness::antigravity:
      return SigninStatus{h, std::nullopt,
                          "Antigravity has no sign-in check. If a run says authentication is required, run `agy` in a "
                          "terminal and sign in."};
    default: return std::nullopt;
  }
}

namespace {

bool contains(const std::string& hay, std::string_view needle) { return hay.find(needle) != std::string::npos; }

// Returns nothing when the text is not an object with a boolean loggedIn, and read_status_output
// then goes on to the phrase search. The exit code plays no part when the JSON is usable.
std::optional<SigninStatus> claude_json(const std::string& text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find("loggedIn");
  if (it == parsed->end() || !it->is_boolean()) return std::nullopt;
  if (!it->get<bool>())
    return SigninStatus{Harness::claude, false, "Not signed in. Run `claude` in a terminal to sign in."};
  std::string detail = "Signed in";
  if (auto m = parsed->find("authMethod"); m != parsed->end() && m->is_string())
    detail += " (" + redact::secrets(m->get<std::string>()) + ")";
  return SigninStatus{Harness::claude, true, detail};
}

// Reads the first number followed by "credential" or "credentials": "2 credentials" with exit code
// 0 gives signed in, "0 credentials" gives not signed in. A failed exit leaves the decision to the
// phrase search.
std::optional<SigninStatus> opencode_count(const std::string& text, int exit_code) {
  static const RE2 pattern("(?i)(\\d+)\\s+credentials?");
  std::string digits;
  if (!RE2::PartialMatch(text, pattern, &digits) || exit_code != 0) return std::nullopt;
  unsigned long long n = 0;
  for (char c : digits) {
    n = n * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit keeps n small enough that the next multiplication cannot overflow.
    // For "4294967296" the last step gives 429496729 * 10 + 6, one above the limit, and the count
    // is refused.
    if (n > UINT32_MAX) return std::nullopt;
  }
  if (n == 0)
    return SigninStatus{Harness::opencode, false, "No provider is set up. Run `opencode auth login` in a terminal."};
  return SigninStatus{Harness::opencode, true, std::to_string(n) + " provider login(s) set up"};
}

// The answer without the lines that only warn ("WARNING: proceeding, even though ..."), which
// codex prints ahead of its answer; all of it when nothing else is left.
std::string without_warnings(const std::string& text) {
  std::vector<std::string> kept;
  for (std::string_view line : text::split(text, '\n')) {
    const std::string lower = unicode::to_lower(unicode::trim(line));
    // Trimming and lowering serve only the comparison; the line is kept as it was printed.
    if (!lower.starts_with("warning:") && !lower.starts_with("warn:")) kept.emplace_back(line);
  }
  std::string rest(unicode::trim(text::join(kept, "\n")));
  return rest.empty() ? text : rest;
}

}  // namespace

SigninStatus read_status_output(Harness h, std::string_view out, std::string_view err, int exit_code) {
  std::string joined = unicode::lossy(out);
  // The line break keeps the last line of standard output from merging with the first line of
  // standard error, which matters for the line-by-line warning filter.
  if (!joined.empty() && joined.back() != '\n' && !err.empty()) joined += '\n';
  joined += unicode::lossy(err);
  // Warnings go before any reading: one printed ahead of Claude's JSON would make the parse fail.
  const std::string text = without_warnings(std::string(unicode::trim(joined)));
  if (h == Harness::claude) {
    if (auto s = claude_json(text)) return *s;
  }
  if (h == Harness::opencode) {
    if (auto s = opencode_count(text, exit_code)) return *s;
  }
  const std::string lower = unicode::to_lower(text);
  std::optional<bool> signed_in;
  // The negative phrases must be tested first, because "not logged in" also contains "logged in".
  // A non-zero exit means not signed in whatever else the text says. With exit code 0 and none of
  // the phrases, signed_in stays empty.
  if (contains(lower, "not logged in")) signed_in = false;
  else if (exit_code != 0 || contains(lower, "not signed in")) signed_in = false;
  else if (contains(lower, "logged in") || contains(lower, "signed in")) signed_in = true;
  std::string detail;
  // Secrets are redacted before the cut, since one cut in half might no longer be recognised.
  if (!text.empty()) detail = unicode::truncate(redact::secrets(text), 300);
  else detail = exit_code != 0 ? "Not signed in." : "No answer from the CLI.";
  return SigninStatus{h, signed_in, detail};
}

namespace {

// Joining with spaces lets a phrase match across two lines, such as "login" at the end of one and
// "required" at the start of the next.
std::string joined_lower(const std::vector<std::string>& lines) { return unicode::to_lower(text::join(lines, " ")); }

}  // namespace

bool auth_refused(const std::vector<std::string>& lines) {
  const std::string t = joined_lower(lines);
  return contains(t, "ineligibletier") || contains(t, "this client is no longer supported");
}

// Overlaps with auth_refused on "ineligibletier", so a caller that needs to tell the two apart
// must ask auth_refused first. The "no longer supported" sentence alone does not match here.
bool auth_missing(const std::vector<std::string>& lines) {
  const std::string t = joined_lower(lines);
  for (const char* p :
       {"error authenticating", "ineligibletier", "please set an auth method", "not logged in", "login required"})
    if (contains(t, p)) return true;
  return false;
}

std::string permissions_hint(const std::optional<std::string>& settings_path) {
  return "Your Antigravity settings (" + settings_path.value_or("") +
         ") pre-approve actions in permissions.allow, so a Read only run could change things. Change it back, or use "
         "another harness.";
}

}  // namespace mv::cli
