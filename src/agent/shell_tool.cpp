#include "agent/shell_tool.hpp"

#include <algorithm>
#include <system_error>

#include "app/work_dirs.hpp"
#include "base/process.hpp"
#include "base/redact.hpp"
#include "base/sandbox.hpp"
#include "base/unicode.hpp"

namespace mv::agent {

namespace {

constexpr std::size_t kHead = 3072;
constexpr std::size_t kTail = 5120;
constexpr std::size_t kWhole = 8192;
constexpr std::size_t kChunk = 4096;

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

void OutputKeeper::add(std::string_view bytes) {
  total_ += bytes.size();
  if (head_.size() < kWhole) {
    const std::size_t take = std::min(bytes.size(), kWhole - head_.size());
    head_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
  }
  if (bytes.empty()) return;
  tail_.append(bytes);
  if (tail_.size() > 2 * kTail) tail_.erase(0, tail_.size() - kTail);
}

std::string OutputKeeper::text() const {
  if (total_ <= kWhole) return unicode::lossy(head_);
  // The whole output as far as it is kept: the first 8192 bytes, then the recent bytes.
  std::string_view h(head_);
  std::size_t hcut = kHead;
  // A character has at most three continuation bytes; a longer run is binary and is cut as it is.
  while (hcut > kHead - 3 && continuation(static_cast<unsigned char>(h[hcut]))) --hcut;
  if (continuation(static_cast<unsigned char>(h[hcut]))) hcut = kHead;
  std::string last;
  if (tail_.size() >= kTail) {
    last = tail_.substr(tail_.size() - kTail);
  } else {
    // Fewer recent bytes than the tail needs: the rest comes from the end of the head.
    const std::size_t from_head = kTail - tail_.size();
    last = head_.substr(head_.size() - from_head) + tail_;
  }
  std::size_t tcut = 0;
  while (tcut < 3 && continuation(static_cast<unsigned char>(last[tcut]))) ++tcut;
  if (continuation(static_cast<unsigned char>(last[tcut]))) tcut = 0;
  const std::size_t omitted = total_ - hcut - (last.size() - tcut);
  return unicode::lossy(h.substr(0, hcut)) + "\n… output truncated (" + std::to_string(omitted) +
         " bytes omitted) …\n" + unicode::lossy(std::string_view(last).substr(tcut));
}

std::string redact_output(std::string text, const std::vector<std::string>& secrets) {
  return redact::secrets(text, {.values = secrets, .marker = redact::kLowerMarker});
}

ShellOutcome run_command_tool(const std::filesystem::path& project, const std::string& command,
                              const ShellOptions& options, const CancelToken& stop) {
  using namespace std::chrono;
  process::Command cmd;
  if (auto reads = app::work_dir_reads(project)) {
    // A throwaway eval or arena folder: every approval is granted there and the objective may
    // come from an imported suite, so the command runs as a check does (writes only there and
    // in a private /tmp, no network, the cleared environment) or not at all.
    if (!sandbox::available())
      return {false, false, "Error: " + sandbox::refusal("Commands in an eval or arena folder")};
    cmd = sandbox::task_command(project, {"/bin/sh", "-c", command}, *reads);
  } else {
    cmd.argv = {"/bin/sh", "-c", command};
    cmd.cwd = project;
  }
  cmd.in = process::Stdin::null;
  cmd.out = process::Stdout::pipe;
  cmd.err = process::Stderr::merge;
  auto started = process::Child::start(cmd);
  if (!started) return {false, false, "Error: could not start the shell: " + started.error()};
  process::Child child = std::move(*started);  // dropping it kills the whole group
  // The stop kills the group at once, on the thread that stops: the program's exit cancels the
  // run and goes on ending, and must not leave the command to this loop's next look at the token.
  CancelToken::Subscription kill_on_stop = stop.subscribe([&child] { child.kill(); });
  auto reader = child.take_stdout();
  OutputKeeper out;
  const auto deadline = steady_clock::now() + options.limit;
  std::optional<steady_clock::time_point> drain_until;
  bool timed_out = false;
  std::optional<process::ExitStatus> status;
  while (reader) {
    if (stop.cancelled()) {
      child.kill();
      return {true, false, {}};
    }
    auto now = steady_clock::now();
    if (!status) status = child.try_wait();
    if (status && !drain_until) drain_until = now + (timed_out ? milliseconds(500) : milliseconds(5000));
    if (!timed_out && !status && now >= deadline) {
      // The limit ends the shell and everything it started.
      child.kill();
      timed_out = true;
      status = child.wait(milliseconds(2000));
      drain_until = steady_clock::now() + milliseconds(500);
    }
    if (drain_until && now >= *drain_until) break;
    // Raw reads, not lines: the output is kept byte for byte as the command printed it.
    std::string chunk;
    const auto r = reader->read_some(chunk, kChunk, milliseconds(100));
    if (r == process::ReadStatus::line) out.add(chunk);
    else if (r == process::ReadStatus::end) break;
  }
  if (!status && !timed_out) {
    // The output closed first: wait for the shell up to the limit.
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    status = child.wait(std::max(left, milliseconds(0)), &stop);
    if (stop.cancelled()) {
      child.kill();
      return {true, false, {}};
    }
    if (!status) {
      child.kill();
      timed_out = true;
    }
  }
  child.kill();  // whatever the shell left behind in its group
  child.reap();
  std::string text = redact_output(out.text(), options.secrets);
  if (timed_out)
    return {false, false,
            "Command timed out after " + std::to_string(duration_cast<seconds>(options.limit).count()) +
                "s and was killed.\n" + text};
  const int code = status && status->code ? *status->code : -1;
  return {false, code == 0, "exit " + std::to_string(code) + "\n" + text};
}

}  // namespace mv::agent
