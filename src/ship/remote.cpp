/*
 * Asks git where origin points and gh about logins and open pull requests, and turns the answers
 * into names fit for showing and comparing. The address functions build on each other and work on
 * text alone: url_without_credentials drops the login, remote_display reduces the rest to host and
 * path, and github_repo_from_url and url_host read their parts from that. On the gh side, a reply
 * that is not JSON is an error, while a reply without a fitting entry means there is no open pull
 * request.
 */
#include "ship/remote.hpp"

#include "base/unicode.hpp"
#include "ship/proc.hpp"

namespace mv::ship {

namespace fs = std::filesystem;

json::Ordered GhState::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["installed"] = installed;
  o["authed"] = authed;
  o["hint"] = json::or_null(hint);
  return o;
}

json::Ordered PrInfo::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["number"] = number;
  o["url"] = url;
  o["is_draft"] = is_draft;
  o["state"] = state;
  o["base"] = base;
  return o;
}

json::Ordered pr_info_serialize(const std::optional<PrInfo>& pr) { return json::or_null(pr); }

Result<std::string> remote_url_for(const std::string& git, const fs::path& root) {
  auto r = git_run(git, root, {"remote", "get-url", "origin"});
  if (!r) return fail(ErrorCode::not_found, "This repository has no remote named \"origin\", so it cannot be pushed.");
  return r;
}

std::vector<std::string> nonempty_lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = unicode::trim(line);
    if (!line.empty()) out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

Result<std::vector<std::string>> push_urls_for(const std::string& git, const fs::path& root) {
  // origin can have several push addresses and a push goes to each of them; without --all git
  // would name only the first.
  auto r = git_run(git, root, {"remote", "get-url", "--push", "--all", "origin"});
  if (!r) return std::move(r).take_error();
  auto urls = nonempty_lines(*r);
  if (urls.empty()) return fail(ErrorCode::not_found, "This repository has no push address for \"origin\".");
  return urls;
}

// Tries the sources from the most to the least telling: the remote's recorded default, a local
// main, a local master, the current branch, then the plain name "main". It therefore never fails
// and never returns an empty name.
std::string origin_default_branch(const std::string& git, const fs::path& root) {
  const std::string prefix = "refs/remotes/origin/";
  // "refs/remotes/origin/develop" gives "develop". This ref is a local record that may be absent,
  // and -q makes that a quiet failure.
  if (auto r = git_run(git, root, {"symbolic-ref", "-q", "refs/remotes/origin/HEAD"});
      r && r->size() > prefix.size() && r->rfind(prefix, 0) == 0)
    return r->substr(prefix.size());
  for (const char* b : {"main", "master"})
    if (git_succeeds(git, root, {"rev-parse", "--verify", "--quiet", std::string("refs/heads/") + b})) return b;
  // symbolic-ref also names a branch that has no commit yet; with a detached HEAD it fails and the
  // last fallback applies.
  if (auto r = git_run(git, root, {"symbolic-ref", "--short", "-q", "HEAD"}); r && !r->empty()) return *r;
  return "main";
}

std::optional<std::string> git_config_get(const std::string& git, const fs::path& root) {
  // Gives the address as it is written in the configuration, whereas `remote get-url` applies the
  // user's insteadOf rules first.
  auto r = git_run(git, root, {"config", "--get", "remote.origin.url"});
  if (!r || r->empty()) return std::nullopt;
  return *r;
}

std::string url_without_credentials(std::string_view input) {
  std::string_view url = unicode::trim(input);
  if (auto sep = url.find("://"); sep != std::string_view::npos) {
    std::string_view scheme = url.substr(0, sep);
    std::string_view rest = url.substr(sep + 3);
    auto slash = rest.find('/');
    // The login is looked for only before the first slash, so an @ inside the path survives.
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // The last @ counts because a password may contain one itself: "me:a@b@host" leaves "host".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string out = std::string(scheme) + "://" + std::string(authority);
    if (!path.empty()) out += "/" + std::string(path);
    return out;
  }
  auto colon = url.find(':');
  // A colon before any slash marks the scp form: "user@host:owner/repo.git" becomes
  // "host:owner/repo.git". In "./a:b" the slash comes first, so it is a path and stays as it is.
  if (colon != std::string_view::npos && url.substr(0, colon).find('/') == std::string_view::npos) {
    std::string_view host = url.substr(0, colon);
    if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    return std::string(host) + ":" + std::string(url.substr(colon + 1));
  }
  return std::string(url);
}

namespace {
// A folder on this computer rather than a server: a path, or a file:// address.
bool is_local_remote(std::string_view s) {
  // The last test catches plain relative paths such as "repos/x": a server address has a colon,
  // either in its scheme or after the host.
  return s.starts_with("file://") || s.starts_with('/') || s.starts_with('.') || s.starts_with('~') ||
         s.find(':') == std::string_view::npos;
}
}  // namespace

std::string remote_display(std::string_view url) {
  std::string s = url_without_credentials(url);
  // A folder on this computer is shown as the path it is: its ".git" is part of its name.
  if (s.starts_with("file://")) return s.substr(7);
  if (is_local_remote(s)) return s;
  const auto colon = s.find(':');
  if (auto sep = s.find("://"); sep != std::string::npos) {
    s = s.substr(sep + 3);
  } else if (s.substr(0, colon).find('/') == std::string::npos) {
    std::string path = s.substr(colon + 1);
    // Leading slashes go, so "host:/o/r" gives "host/o/r" and not "host//o/r", in which
    // github_repo_from_url would find an empty owner. A path of slashes alone becomes empty.
    path.erase(0, path.find_first_not_of('/') == std::string::npos ? path.size() : path.find_first_not_of('/'));
    s = s.substr(0, colon) + "/" + path;
  }
  while (!s.empty() && s.back() == '/') s.pop_back();
  while (s.size() >= 4 && s.compare(s.size() - 4, 4, ".git") == 0) s.resize(s.size() - 4);
  return s;
}

std::optional<std::string> github_repo_from_url(std::string_view url) {
  const std::string d = remote_display(url);
  auto slash = d.find('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string host = d.substr(0, slash);
  host = host.substr(0, host.find(':'));
  // A host without a dot gives no repository: an ssh alias, or the empty text before the first
  // slash of an absolute path. The name is not compared with github.com, so other GitHub hosts
  // pass.
  if (host.find('.') == std::string::npos) return std::nullopt;
  const std::string rest = d.substr(slash + 1);
  auto mid = rest.find('/');
  if (mid == std::string::npos) return std::nullopt;
  const std::string owner = rest.substr(0, mid), repo = rest.substr(mid + 1);
  // Exactly two parts must follow the host; "host.tld/a/b/c" is refused.
  if (owner.empty() || repo.empty() || repo.find('/') != std::string::npos) return std::nullopt;
  return host + "/" + owner + "/" + repo;
}

std::string url_host(std::string_view url) {
  // Without this test a local "repos/x" would give "repos" as its host.
  if (is_local_remote(url_without_credentials(url))) return {};
  std::string d = remote_display(url);
  d = d.substr(0, d.find('/'));
  return d.substr(0, d.find(':'));
}

// Asks for the version first, so that a missing gh gives the install hint and not the login hint.
// A status call that fails or runs out of time counts as not logged in.
GhState gh_auth_state(const std::string& gh, const fs::path& folder, const std::optional<std::string>& host) {
  auto version = run_captured(gh, folder, {"--version"}, gh_env(), kGitLimit);
  if (!version || !version->success) return GhState{false, false, "sudo apt install gh"};
  std::vector<std::string> args = {"auth", "status"};
  const bool has_host = host && !host->empty();
  if (has_host) args.insert(args.end(), {"--hostname", *host});
  auto status = run_captured(gh, folder, args, gh_env(), 30);
  if (status && status->success) return GhState{true, true, std::nullopt};
  return GhState{true, false, has_host ? "gh auth login --hostname " + *host : std::string("gh auth login")};
}

std::string pr_origin_error() {
  return "Pull requests need origin to be an address like https://github.com/owner/repo, and it is not. "
         "Commit and push still work.";
}

// Checks branch and state again on each entry instead of relying on gh's filters, and takes the
// first that fits. Entries that are not objects or lack a head name are passed over.
Result<std::optional<PrInfo>> open_pr_from_reply(std::string_view reply, const std::string& branch) {
  auto parsed = json::parse(unicode::trim(reply));
  if (!parsed) return fail(ErrorCode::unavailable, "gh sent a reply that is not JSON.");
  if (!parsed->is_array()) return std::optional<PrInfo>();
  for (const auto& e : *parsed) {
    if (!e.is_object()) continue;
    auto head = e.find("headRefName");
    if (head == e.end() || !head->is_string() || head->get<std::string>() != branch) continue;
    auto state = e.find("state");
    // An entry without a state passes as open; the comparison ignores case because gh writes
    // "OPEN".
    if (state != e.end() && state->is_string() && unicode::to_lower(state->get<std::string>()) != "open") continue;
    PrInfo pr;
    auto n = e.find("number");
    pr.number = n != e.end() ? json::count_of(&*n).value_or(0) : 0;
    if (auto u = e.find("url"); u != e.end() && u->is_string()) pr.url = u->get<std::string>();
    if (auto d = e.find("isDraft"); d != e.end() && d->is_boolean()) pr.is_draft = d->get<bool>();
    pr.state = state != e.end() && state->is_string() ? state->get<std::string>() : "OPEN";
    if (auto b = e.find("baseRefName"); b != e.end() && b->is_string()) pr.base = b->get<std::string>();
    // Zero stands for a missing or unreadable number. Such a request could not be edited later, so
    // the answer is none.
    if (pr.number == 0) return std::optional<PrInfo>();
    return std::optional<PrInfo>(std::move(pr));
  }
  return std::optional<PrInfo>();
}

Result<std::optional<PrInfo>> find_open_pr(const GitPrograms& progs, const fs::path& folder, const std::string& repo,
                                           const std::string& branch) {
  // The --json list must name each field open_pr_from_reply reads; without headRefName no entry
  // would ever match.
  auto reply = gh_run(progs.gh, folder,
                      {"pr", "list", "--repo", repo, "--head", branch, "--state", "open", "--json",
                       "number,url,isDraft,state,headRefName,baseRefName"});
  if (!reply) return std::move(reply).take_error();
  return open_pr_from_reply(*reply, branch);
}

}  // namespace mv::ship
