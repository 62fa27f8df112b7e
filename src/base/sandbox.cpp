#include "base/sandbox.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "base/paths.hpp"
#include "base/result.hpp"
#include "base/unicode.hpp"

namespace mv::sandbox {

namespace fs = std::filesystem;

namespace {

struct ProbeState {
  std::mutex mu;
  std::optional<bool> answer;
  std::string reason;  // why the probe failed
  // Whether sandboxes get a user namespace of their own (else the probe passed without one,
  // which it allows only to an ordinary user).
  bool user_namespace = true;
  // Whether bwrap forbids the command namespaces of its own (--disable-userns, bwrap 0.8 on).
  bool disable_userns = true;
  std::string program = "bwrap";
};

// Every sandbox leaves the host's capabilities, IPC and host name behind, and lives in its
// own session, pid namespace and (where the kernel allows) user namespace. Root inside a
// sandbox without a user namespace keeps every capability of the host: CAP_DAC_READ_SEARCH
// alone opens any host file by handle through a bound folder, so that is refused to root.
void isolation(std::vector<std::string>& out, bool user_namespace) {
  if (user_namespace) out.push_back("--unshare-user");
  out.insert(out.end(), {"--cap-drop", "ALL", "--unshare-ipc", "--unshare-uts"});
}

// What a confined command is inside its user namespace: nobody, not the program's user (0 when
// the program runs as root), and unable to make namespaces of its own, in which it would be
// root again over its own mounts (unshare -Ur, then a mount over /usr).
void confinement(std::vector<std::string>& out, bool user_namespace, bool disable_userns) {
  isolation(out, user_namespace);
  if (!user_namespace) return;
  out.insert(out.end(), {"--uid", "65534", "--gid", "65534"});
  if (disable_userns) out.push_back("--disable-userns");
}

ProbeState& probe_state() {
  static ProbeState s;
  return s;
}

// What a confined command may read: programs, libraries and the system's settings. /usr holds
// /usr/local; /opt is where packages outside the distribution install themselves.
constexpr const char* kSystemFolders[] = {"/usr",   "/bin",    "/sbin", "/lib", "/lib32",
                                          "/lib64", "/libx32", "/opt",  "/etc"};
// Password hashes: only root may read them, and the program may run as root.
constexpr const char* kEtcSecrets[] = {"/etc/shadow", "/etc/shadow-", "/etc/gshadow", "/etc/gshadow-"};
// Private keys of the system's certificates.
constexpr const char* kEtcSecretFolders[] = {"/etc/ssl/private"};

bool below(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i)
    if (i == inner.end() || *i != *o) return false;
  return i != inner.end();
}

void hide_etc_secrets(std::vector<std::string>& out) {
  std::error_code ec;
  for (const char* f : kEtcSecrets)
    if (fs::is_regular_file(fs::symlink_status(f, ec))) out.insert(out.end(), {"--ro-bind", "/dev/null", f});
  for (const char* d : kEtcSecretFolders)
    if (fs::is_directory(fs::symlink_status(d, ec))) out.insert(out.end(), {"--tmpfs", d});
}

// At most this many entries of /etc are looked at; past it /etc is not shown at all.
constexpr std::size_t kEtcEntryCap = 50000;

// Run as root, the command's user namespace maps it to the host's root: it holds no capability,
// yet the owner's bits of root's files are its own. So what in /etc only root may read (host
// keys, sudoers, a service's credentials, the password hashes) is hidden by name: a folder others
// may not enter becomes an empty one, a file others may not read /dev/null. An ordinary user's
// sandbox needs none of it: the host refuses it those files.
// /etc is made a folder of the sandbox's own, each of its entries bound in (`-try`: an entry that
// went between this look and bwrap's start is left out, where a mask over a file that is gone
// would fail the start), the masks of entries further down laid over those, and then made
// read-only as a whole. Past kEtcEntryCap entries it stays empty.
void root_etc(std::vector<std::string>& out) {
  std::vector<std::string> top, below;
  std::error_code ec;
  std::size_t seen = 0;
  fs::recursive_directory_iterator it("/etc", fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (++seen > kEtcEntryCap) {
      top.clear();
      below.clear();
      break;
    }
    std::error_code e2;
    const fs::file_status st = it->symlink_status(e2);
    if (e2) continue;
    const std::string path = it->path().string();
    const fs::perms p = st.permissions();
    const bool closed_folder = fs::is_directory(st) && (p & fs::perms::others_exec) == fs::perms::none;
    const bool closed_file = fs::is_regular_file(st) && (p & fs::perms::others_read) == fs::perms::none;
    if (closed_folder) it.disable_recursion_pending();
    if (it.depth() == 0) {
      if (fs::is_symlink(st)) {
        const fs::path target = fs::read_symlink(it->path(), e2);
        if (!e2) top.insert(top.end(), {"--symlink", target.string(), path});
      } else if (closed_folder) {
        top.insert(top.end(), {"--dir", path});
      } else if (closed_file) {
        top.insert(top.end(), {"--ro-bind", "/dev/null", path});
      } else {
        top.insert(top.end(), {"--ro-bind-try", path, path});
      }
    } else if (closed_folder) {
      below.insert(below.end(), {"--tmpfs", path});
    } else if (closed_file) {
      below.insert(below.end(), {"--ro-bind", "/dev/null", path});
    }
  }
  out.insert(out.end(), {"--tmpfs", "/etc"});
  out.insert(out.end(), top.begin(), top.end());
  out.insert(out.end(), below.begin(), below.end());
  out.insert(out.end(), {"--remount-ro", "/etc"});
}

// The system folders read-only (a merged-/usr link such as /bin -> usr/bin as the same link),
// and the home folder and the data folder hidden when they lie inside one of those folders.
std::vector<std::string> system_mounts() {
  std::vector<std::string> out;
  std::vector<fs::path> bound;
  std::error_code ec;
  for (const char* p : kSystemFolders) {
    const auto st = fs::symlink_status(p, ec);
    if (fs::is_symlink(st)) {
      const fs::path target = fs::read_symlink(p, ec);
      if (!ec) out.insert(out.end(), {"--symlink", target.string(), p});
    } else if (fs::is_directory(st)) {
      if (std::string_view(p) == "/etc" && ::geteuid() == 0) root_etc(out);
      else out.insert(out.end(), {"--ro-bind", p, p});
      bound.emplace_back(p);
    }
  }
  if (::geteuid() != 0) hide_etc_secrets(out);
  for (const fs::path& own : {paths::home_dir(), paths::data_dir()}) {
    const fs::path real = fs::weakly_canonical(own, ec);
    if (ec) continue;
    for (const auto& b : bound)
      if (below(real, b)) {
        out.insert(out.end(), {"--tmpfs", real.string()});
        break;
      }
  }
  return out;
}

struct ProbeFailure {
  std::string reason;
  bool refused = false;  // bwrap ran and refused (not missing, not hanging)
};

// Nothing when bwrap ran `true` confined as every profile is; otherwise why it did not.
std::optional<ProbeFailure> run_probe(const std::string& program, bool user_namespace, bool disable_userns) {
  process::Command cmd;
  cmd.argv = {program};
  for (auto& a : system_mounts()) cmd.argv.push_back(std::move(a));
  cmd.argv.insert(cmd.argv.end(), {"--dev", "/dev", "--proc", "/proc", "--unshare-net", "--unshare-pid"});
  confinement(cmd.argv, user_namespace, disable_userns);
  cmd.argv.insert(cmd.argv.end(), {"--die-with-parent", "--new-session", "--", "true"});
  cmd.out = process::Stdout::null;
  cmd.err = process::Stderr::pipe;
  process::RunLimits limits;
  limits.timeout = std::chrono::milliseconds(10000);
  limits.max_output = 4096;
  auto out = process::run(cmd, limits);
  if (!out) {
    if (out.code() == ErrorCode::not_found) return ProbeFailure{"bwrap is not installed"};
    return ProbeFailure{"bwrap could not be started: " + out.error()};
  }
  if (out->timed_out) return ProbeFailure{"bwrap did not answer within 10 s"};
  if (out->status.success()) return std::nullopt;
  // bwrap's own complaint, such as "No permissions to create a new namespace".
  const std::string first_line = out->err.substr(0, out->err.find('\n'));
  std::string_view said = unicode::trim(first_line);
  if (said.starts_with("bwrap: ")) said.remove_prefix(7);
  if (said.empty()) return ProbeFailure{"bwrap failed with " + out->status.describe(), true};
  return ProbeFailure{"bwrap failed: " + unicode::truncate(unicode::lossy(said), 200), true};
}

// The probe: with a user namespace; where bwrap refuses one, an ordinary user's sandbox goes
// without (it holds no capability to keep), while root's is refused and the reason says why.
void probe(ProbeState& s) {
  auto failed = run_probe(s.program, true, true);
  s.user_namespace = true;
  s.disable_userns = true;
  // An older bwrap without --disable-userns: the command may then make a namespace of its own,
  // where it holds capabilities over that namespace's mounts alone, never over the host's.
  if (failed && failed->refused && !run_probe(s.program, true, false)) {
    s.disable_userns = false;
    failed.reset();
  }
  if (failed && failed->refused) {
    if (!run_probe(s.program, false, false)) {
      if (::geteuid() == 0) {
        failed->reason += "; run as root without a user namespace, a sandbox would keep root's power over the host";
      } else {
        s.user_namespace = false;
        failed.reset();
      }
    }
  }
  s.answer = !failed;
  s.reason = failed ? failed->reason : "";
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !unicode::is_valid(v)) return std::nullopt;
  return std::string(v);
}

fs::path system_temp() {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : temp;
}

std::string program_path() { return env_text("PATH").value_or("/usr/bin:/bin:/usr/sbin:/sbin"); }

std::string task_tmpdir() { return env_text("TMPDIR").value_or(unicode::lossy(system_temp().string())); }

bool user_namespace() {
  ProbeState& s = probe_state();
  std::lock_guard lock(s.mu);
  return s.user_namespace;
}

bool disable_userns() {
  ProbeState& s = probe_state();
  std::lock_guard lock(s.mu);
  return s.disable_userns;
}

}  // namespace

bool available() {
  ProbeState& s = probe_state();
  std::lock_guard lock(s.mu);
  if (!s.answer) probe(s);
  return *s.answer;
}

std::string unavailable_reason() {
  if (available()) return {};
  ProbeState& s = probe_state();
  std::lock_guard lock(s.mu);
  return s.reason;
}

std::string refusal(std::string_view what) {
  return std::string(what) + " run only inside bubblewrap, and it cannot run here (" + unavailable_reason() +
         "). Install the bubblewrap package, or allow unprivileged user namespaces, and try again.";
}

void set_probe_program_for_tests(std::optional<std::string> program) {
  ProbeState& s = probe_state();
  std::lock_guard lock(s.mu);
  s.program = program && !program->empty() ? *program : "bwrap";
  s.answer.reset();
  s.user_namespace = true;
  s.disable_userns = true;
}

std::vector<std::string> read_only_folder(const fs::path& folder, const std::vector<std::string>& argv) {
  std::vector<std::string> out = {"bwrap", "--dev-bind", "/", "/"};
  hide_etc_secrets(out);
  out.insert(out.end(), {"--ro-bind", folder.string(), folder.string()});
  isolation(out, user_namespace());
  out.insert(out.end(), {"--die-with-parent", "--new-session", "--"});
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::vector<std::string> wrap(const Profile& profile, const std::vector<std::string>& argv) {
  std::vector<std::string> out = {"bwrap"};
  for (auto& a : system_mounts()) out.push_back(std::move(a));
  out.insert(out.end(), {"--dev", "/dev", "--proc", "/proc"});
  // The private temporary folders first: the work folder may lie inside one of them, and a
  // tmpfs mounted after its bind would hide it.
  for (const auto& t : profile.private_tmp) { out.insert(out.end(), {"--tmpfs", t.string()}); }
  const std::string work = profile.work.string();
  out.insert(out.end(), {"--bind", work, work});
  for (const auto& w : profile.writable) out.insert(out.end(), {"--bind", w.string(), w.string()});
  for (const auto& r : profile.read_only) out.insert(out.end(), {"--ro-bind", r.string(), r.string()});
  out.insert(out.end(), {"--chdir", work});
  if (!profile.network) out.push_back("--unshare-net");
  out.push_back("--unshare-pid");
  confinement(out, user_namespace(), disable_userns());
  out.insert(out.end(), {"--die-with-parent", "--new-session"});
  if (profile.clear_env) out.push_back("--clearenv");
  for (const auto& [k, v] : profile.env) out.insert(out.end(), {"--setenv", k, v});
  out.push_back("--");
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::vector<std::pair<std::string, std::string>> task_env(const fs::path& work) {
  return {{"PATH", program_path()}, {"HOME", work.string()},   {"TMPDIR", task_tmpdir()},
          {"LANG", "en_US.UTF-8"},  {"LC_ALL", "en_US.UTF-8"}, {"PYTHONDONTWRITEBYTECODE", "1"}};
}

process::Command task_command(const fs::path& work, const std::vector<std::string>& argv,
                              const std::vector<fs::path>& reads) {
  process::Command cmd;
  cmd.cwd = work;
  cmd.clear_env = true;
  // The program's session keyring stays with the program (bwrap's --new-session keeps it).
  cmd.new_session_keyring = true;
  auto env = task_env(work);
  if (!available()) {
    cmd.argv = argv;
    for (auto& [k, v] : env) cmd.env[k] = std::move(v);
    return cmd;
  }
  Profile profile;
  profile.work = work;
  // The task's temporary folder is private: the system's, /tmp and TMPDIR when elsewhere.
  std::vector<fs::path> tmps = {system_temp()};
  for (const fs::path& t : {fs::path("/tmp"), fs::path(task_tmpdir())})
    if (t.is_absolute() && std::find(tmps.begin(), tmps.end(), t) == tmps.end()) tmps.push_back(t);
  // Parents before the folders inside them, or a later tmpfs would hide an earlier one.
  std::sort(tmps.begin(), tmps.end());
  profile.private_tmp = std::move(tmps);
  profile.read_only = reads;
  profile.env = std::move(env);
  cmd.argv = wrap(profile, argv);
  // bwrap itself is found on the program's own PATH; the task's PATH is set inside.
  cmd.env = {{"PATH", program_path()}};
  return cmd;
}

}  // namespace mv::sandbox
