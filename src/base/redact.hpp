#pragma once
// The one redaction of secrets. Every text that leaves a process of ours or a tool passes through
// secrets() before it is shown, stored, logged or handed to a model: the output of commands (the
// built-in agent's run_command, flow shell nodes, eval checks), every answer of the built-in
// agent's tools, tool servers' logs and answers, agent command-line tools' lines, events and
// notes, the ship dialog's diffs, error texts of providers, git and gh, crash reports and
// feedback, and what the phone receives. File contents read_file reads for the model to edit are
// not redacted: an edit written back from a redacted copy would destroy the file.
//
// What it finds, each with word boundaries and the vendor's own lengths and alphabet, so that
// prose, code, digests, ids and base64 data stay as they are:
// - "sk-" keys of the cloud providers (any letter case, 16 or more of letters, digits, "_", "-";
//   "sk-proj-" and "sk-ant-" keys are of this form);
// - GitHub tokens: "ghp_", "gho_", "ghu_", "ghs_", "ghr_" and 36 or more letters and digits;
//   "github_pat_" and 60 or more letters, digits and "_";
// - AWS key ids ("AKIA"/"ASIA" and 16 capitals and digits) and the 40-character secret after an
//   aws_secret_access_key or SecretAccessKey name;
// - Slack tokens ("xoxa-", "xoxb-", "xoxp-", "xoxr-", "xoxs-" and 10 or more letters, digits,
//   "-", holding a digit); Google API keys ("AIza" and 35 letters, digits, "_", "-");
// - JSON Web Tokens (two base64url parts that both start "eyJ", a dot between, and a signature);
// - the value after "Authorization:" with any scheme or none (the header name and the scheme stay;
//   after Bearer, Basic or Token values under 4 characters or of capitals alone are placeholders
//   such as "Bearer T" or "Bearer TOKEN", after another scheme or none the value must hold a
//   letter and a digit or both cases), also URL-encoded, and a bearer token anywhere else
//   that looks like one (six or more characters holding a digit or one of "._-~+/=", or twenty
//   or more that are not all small letters: "the bearer of bad news" stays);
// - the tokens of the vendors of redact_rules.hpp (payment, source hosting, package registries,
//   cloud platforms, work tools, chat and webhooks, mail and messaging, model APIs), each by its
//   prefix, lengths and alphabet;
// - the value given to a name holding PASSWORD, PASSWD, PWD, SECRET, TOKEN, API_KEY, APIKEY,
//   ACCESS_KEY, PRIVATE_KEY, AUTH or CREDENTIAL, or ending in PASS, CREDS, PSK, KEY_DATA or (for
//   environment and header names) KEY, in .env and export lines (also after a diff's sign, grep's
//   path and line, a log line's time stamp), command-line arguments and logfmt pairs, headers,
//   YAML, INI, TOML, JSON, docker's Env entries, .netrc, .npmrc, connection strings and query
//   parameters (the name, separator and quotes stay; placeholders, references, paths and code
//   stay whole); Terraform outputs marked sensitive; passwords of `curl -u`, `mysql -p`,
//   `sshpass -p` and `--password VALUE`;
// - whole private keys: PEM blocks of every kind (also URL-encoded, and in base64 as a
//   kubeconfig holds them), SSH2 and PuTTY key files (to the end of the
//   text when the end line is missing), and the base64 lines before an end line whose start was
//   cut off;
// - the user information of "scheme://user:pass@host" addresses (removed, as
//   text::strip_url_credentials does);
// - known values: every value remember()ed (the stored provider keys), the values of the
//   program's environment variables whose names hold KEY, TOKEN, SECRET, PASSWORD, PASSWD or
//   CREDENTIAL, and the caller's own values (a run's keys and environment).
// Each found secret is replaced by the marker ("[REDACTED]" unless the caller names another), left
// to right, never overlapping. The cost is linear in the length of the text. Thread-safe.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mv::redact {

// What stands in place of each secret found.
inline constexpr const char* kMarker = "[REDACTED]";
// The marker of provider error texts, git and gh errors and the phone's texts.
inline constexpr const char* kLowerMarker = "[redacted]";

// What a call looks for beyond the built-in vendor shapes and secret names.
struct Options {
  // Secrets of this call only (a run's keys, a tool server's environment values); values shorter
  // than 4 bytes are ignored.
  std::span<const std::string> values = {};
  std::string_view marker = kMarker;
  // Also the value after a name such as api_key, token, secret or password and ":" or "=": for
  // texts people write (feedback), never for code or command output, where it would take
  // `token = next_token()`.
  bool named_values = false;
};

// The text with every secret found replaced by kMarker; never fails, and keeps every byte else.
// Safe on any thread.
std::string secrets(std::string_view text, const Options& options = {});

// The line-by-line form of secrets(), for a reader that hands over one line at a time (a tool
// server's standard error, an agent tool's output): what a line begins and a later line ends is
// replaced whole. A private key's block is replaced by one marker on its first line, and its
// other lines, to the end line, are swallowed (a block whose end line never comes is closed after
// 400 lines); a .netrc entry's lines are read as one entry. One object per stream; not
// thread-safe. `options.values` must outlive it.
class Lines {
 public:
  explicit Lines(Options options = {}) : options_(options) {}
  // The line (without its line end) redacted, or nothing when all of it lies inside a secret that
  // an earlier line began.
  std::optional<std::string> line(std::string_view line);

 private:
  // One reader's state across lines; used by one thread at a time.
  Options options_;
  std::string_view open_end_;  // the end line's literal of the open block, or empty
  std::size_t block_lines_ = 0;
  bool netrc_line_ = false;
};

// The form for error texts of providers, local runtimes and other services: secrets() with the
// lower-case marker, also taking `key` (4 bytes or more) and the user information of `address`
// ("user:pass", and the password alone when it has 4 bytes or more) wherever they stand, for texts
// that echo the credentials without the address around them.
std::string error_text(std::string_view text, std::optional<std::string_view> key = std::nullopt,
                       std::string_view address = {});

// Adds a value that is secret wherever it appears, for the rest of the process (the secret store
// calls this for every key it holds). Values shorter than 8 bytes are ignored.
void remember(std::string_view value);

// Whether an environment variable of this name holds a secret by its name.
bool secret_name(std::string_view name);

// The values of env (name -> value) that secret_name picks and that are long enough to be
// secrets (8 bytes or more, not a path): for Options::values of a run's environment.
std::vector<std::string> environment_values(const std::map<std::string, std::string>& env);

}  // namespace mv::redact
