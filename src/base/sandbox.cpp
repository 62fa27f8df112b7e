#include "base/sandbox.hpp"

#include <chrono>
#include <mutex>

#include "base/process.hpp"

namespace mv::sandbox {

namespace {

struct ProbeState {
  std::mutex mu;
  std::optional<bool> answer;
  std::string program = "bwrap";
};

ProbeState& probe_state() {
  static ProbeState s;
  return s;
}

bool run_probe(const std::string& program) {
  process::Command cmd;
  cmd.argv = {program, "--ro-bind", "/", "/", "--unshare-net", "--unshare-pid", "true"};
  cmd.out = process::Stdout::null;
  cmd.err = process::Stderr::null;
  process::RunLimits limits;
  limits.timeout = std::chrono::milliseconds(10000);
  auto out = process::run(cmd, limits);
  return out && !out->timed_out && out->status.success();
}

}  // namespace

bool available() {
  ProbeState& s = probe_state();
  std::lock_guard lock(s.mu);
  if (!s.answer) s.answer = run_probe(s.program);
  return *s.answer;
}

void set_probe_program_for_tests(std::optional<std::string> program) {
  ProbeState& s = probe_state();
  std::lock_guard lock(s.mu);
  s.program = program && !program->empty() ? *program : "bwrap";
  s.answer.reset();
}

std::vector<std::string> read_only_folder(const std::filesystem::path& folder, const std::vector<std::string>& argv) {
  std::vector<std::string> out = {"bwrap", "--dev-bind", "/", "/", "--ro-bind", folder.string(), folder.string(), "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::vector<std::string> wrap(const Profile& profile, const std::vector<std::string>& argv) {
  std::vector<std::string> out = {"bwrap", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc"};
  // The private temporary folders first: the work folder may lie inside one of them, and a
  // tmpfs mounted after its bind would hide it.
  for (const auto& t : profile.private_tmp) {
    out.insert(out.end(), {"--tmpfs", t.string()});
  }
  const std::string work = profile.work.string();
  out.insert(out.end(), {"--bind", work, work});
  for (const auto& w : profile.writable) out.insert(out.end(), {"--bind", w.string(), w.string()});
  for (const auto& r : profile.read_only) out.insert(out.end(), {"--ro-bind", r.string(), r.string()});
  out.insert(out.end(), {"--chdir", work});
  if (!profile.network) out.push_back("--unshare-net");
  out.insert(out.end(), {"--unshare-pid", "--die-with-parent", "--new-session"});
  if (profile.clear_env) out.push_back("--clearenv");
  for (const auto& [k, v] : profile.env) out.insert(out.end(), {"--setenv", k, v});
  out.push_back("--");
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace mv::sandbox
