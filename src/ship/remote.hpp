#pragma once
// What shipping asks about the repository's `origin` remote and the GitHub command-line tool:
// addresses (shown without credentials and in short form), the default branch, the GitHub
// repository origin names, whether gh is installed and signed in, and the pull request open for
// a branch. Only the remote named origin is ever consulted.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace mv::ship {

// The two programs the ship engine runs ("git" and "gh" for the desktop commands).
struct GitPrograms {
  std::string git = "git";
  std::string gh = "gh";
};

// The `gh` object of the ship information.
struct GhState {
  bool installed = false;
  bool authed = false;
  std::optional<std::string> hint;
  json::Ordered to_json() const;
  bool operator==(const GhState&) const = default;
};

// One open pull request.
struct PrInfo {
  std::uint64_t number = 0;
  std::string url;
  bool is_draft = false;
  std::string state;
  std::string base;
  json::Ordered to_json() const;
  bool operator==(const PrInfo&) const = default;
};

// The one writer of a possibly absent pull request (null when absent).
json::Ordered pr_info_serialize(const std::optional<PrInfo>& pr);

// origin's fetch address, or "This repository has no remote named "origin", so it cannot be
// pushed.".
Result<std::string> remote_url_for(const std::string& git, const std::filesystem::path& root);
// origin's push addresses (at least one), git's error, or "This repository has no push address
// for "origin".".
Result<std::vector<std::string>> push_urls_for(const std::string& git, const std::filesystem::path& root);
// The lines of a listing: "\r\n" or "\n" ends, each trimmed, empty ones skipped.
std::vector<std::string> nonempty_lines(std::string_view text);
// origin's HEAD branch, else main, else master, else the current branch, else "main".
std::string origin_default_branch(const std::string& git, const std::filesystem::path& root);
// origin's address as configured (remote.origin.url); nothing when unset.
std::optional<std::string> git_config_get(const std::string& git, const std::filesystem::path& root);

// The address without its user name and password.
std::string url_without_credentials(std::string_view url);
// The short form: host/owner/repo for a repository address; a folder on this computer (a path,
// or a file:// address) as its path, ".git" and all.
std::string remote_display(std::string_view url);
// "host/owner/repo" when the address names exactly a repository on a host with a dot in it.
std::optional<std::string> github_repo_from_url(std::string_view url);
// The host of an address (possibly empty), without a port.
std::string url_host(std::string_view url);

// Whether gh is installed (its --version succeeds) and signed in (auth status succeeds), with
// the command the user should run next.
GhState gh_auth_state(const std::string& gh, const std::filesystem::path& folder,
                      const std::optional<std::string>& host);

// "Pull requests need origin to be an address like https://github.com/owner/repo, and it is
// not. Commit and push still work."
std::string pr_origin_error();

// The open pull request of `branch` in `repo` (host/owner/repo), asked of gh.
Result<std::optional<PrInfo>> find_open_pr(const GitPrograms& progs, const std::filesystem::path& folder,
                                           const std::string& repo, const std::string& branch);
// The same from gh's reply text (the part that does not run gh).
Result<std::optional<PrInfo>> open_pr_from_reply(std::string_view reply, const std::string& branch);

}  // namespace mv::ship
