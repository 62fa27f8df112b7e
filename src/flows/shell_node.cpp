// The shell node: asks before it runs, then runs the command line through /bin/sh -c in a
// process group of its own, with the node's input in FLOW_INPUT (and whole in the file named by
// FLOW_INPUT_FILE), previews the output's tail as it comes and turns the exit status into the
// node's outcome.
//
// Everything the command starts ends with the node: on a stop or at the time limit the whole
// group gets TERM, then KILL after 2 s; after sh exits, the pipes are read 2 s more (for a
// grandchild that still writes), then closed, and what is left of the group is killed.

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/unicode.hpp"
#include "flows/runner.hpp"

namespace mv::flows::runner {

namespace {

constexpr std::size_t kInputChars = 100000;
// Linux refuses one environment string longer than 128 KiB (MAX_ARG_STRLEN): FLOW_INPUT is cut
// to fit, on a character boundary; the whole input is in the file.
constexpr std::size_t kEnvBytes = 131000;
constexpr std::size_t kTailBytes = 64 * 1024;
constexpr std::size_t kPreviewChars = 1500;
constexpr std::size_t kResultChars = 6000;
constexpr std::chrono::milliseconds kGrace{2000};
constexpr std::chrono::milliseconds kDrain{2000};

// The last 64 KiB of the output, starting at a character's first byte. It is redacted whole and
// then cut, so that a private key whose first line the cut drops is still found whole.
class OutputTail {
 public:
  void append(std::string_view bytes) {
    std::lock_guard lk(m_);
    buf_.append(bytes);
    if (buf_.size() > 2 * kTailBytes) trim();
  }
  std::string text() {
    std::lock_guard lk(m_);
    trim();
    return unicode::lossy(buf_);
  }

 private:
  void trim() {
    if (buf_.size() <= kTailBytes) return;
    std::size_t cut = buf_.size() - kTailBytes;
    for (int i = 0; i < 3 && cut < buf_.size() && (static_cast<unsigned char>(buf_[cut]) & 0xC0) == 0x80; ++i) ++cut;
    buf_.erase(0, cut);
  }
  std::mutex m_;
  std::string buf_;
};

std::string cut_bytes_at_char(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

std::string resolve_cwd(const std::string& setting) {
  std::string cwd(unicode::trim(setting));
  if (!cwd.empty()) return cwd;
  for (const char* var : {"HOME", "USERPROFILE"}) {
    const char* v = std::getenv(var);
    if (v && *v && unicode::is_valid(v)) return v;
  }
  return ".";
}

}  // namespace

NodeOutcome run_shell(FlowRunContext& ctx, const FlowNode& node, const std::string& input) {
  const std::string command = node_setting(node, "command");
  if (unicode::trim(command).empty()) return NodeOutcome::failure("Enter a command.");
  const std::string folder = resolve_cwd(node_setting(node, "cwd"));
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return NodeOutcome::failure("The working folder " + folder + " does not exist.");

  const std::string passed = unicode::truncate(input, kInputChars);
  const std::string env_value = cut_bytes_at_char(passed, kEnvBytes);
  const std::string approval = "$ " + command + "\nin " + folder +
                               "\n\nFLOW_INPUT: " + std::to_string(unicode::count(env_value)) +
                               " characters from the previous node";
  if (!register_decision(ctx, node, "shell", "Run this command?", approval))
    return NodeOutcome::failure("The command was not approved.");
  json::Ordered running{{"type", "node_state"}, {"node_id", node.id}, {"state", "running"}};
  ctx.emit(running);

  // The whole input, for what FLOW_INPUT cannot hold; private to the user, removed with the node.
  auto input_file = mv::files::TempFile::create(std::filesystem::temp_directory_path(), "mv-flow-input-");
  if (!input_file) return NodeOutcome::failure("Could not start the command: " + input_file.error());
  if (auto w = input_file->write(passed); !w) return NodeOutcome::failure("Could not start the command: " + w.error());
  (void)input_file->close();

  process::Command cmd;
  cmd.argv = {"/bin/sh", "-c", command};
  cmd.cwd = folder;
  cmd.env["FLOW_INPUT"] = env_value;
  cmd.env["FLOW_INPUT_FILE"] = input_file->path().string();
  cmd.in = process::Stdin::null;
  auto child = process::Child::start(cmd);
  if (!child) return NodeOutcome::failure("Could not start the command: " + child.error());

  OutputTail tail;
  PreviewThrottle throttle;
  CancelToken close_pipes;
  auto reader = [&](std::optional<process::LineReader> pipe) {
    if (!pipe) return;
    pipe->cancel_on(close_pipes);
    std::string chunk;
    for (;;) {
      chunk.clear();
      if (pipe->read_some(chunk, 4096) != process::ReadStatus::line) return;
      tail.append(chunk);
      if (throttle.allow()) {
        json::Ordered e{
            {"type", "node_output"}, {"node_id", node.id}, {"text", tail_chars(shown(tail.text()), kPreviewChars)}};
        ctx.emit(e);
      }
    }
  };
  std::thread out_reader(reader, child->take_stdout());
  std::thread err_reader(reader, child->take_stderr());
  auto finish_readers = [&](std::chrono::milliseconds drain) {
    // Readers get `drain` to reach the end of their pipes; then the pipes are closed.
    std::thread closer([&, drain] {
      (void)close_pipes.wait_for(drain);
      close_pipes.cancel();
    });
    out_reader.join();
    err_reader.join();
    close_pipes.cancel();
    closer.join();
  };
  auto end_group = [&] {
    child->signal(SIGTERM);
    if (!child->wait(kGrace, &ctx.exiting)) child->kill();
  };

  auto status = child->wait(ctx.shell_limit, &ctx.stop);
  if (!status) {
    const bool timed_out = !ctx.stop.cancelled();
    end_group();
    child->kill();
    child->reap();
    finish_readers(std::chrono::milliseconds(0));
    if (!timed_out) return NodeOutcome::failure(kStopped);
    return NodeOutcome::failure("The command timed out after 15 minutes and was stopped.");
  }
  // sh has ended; a grandchild may still hold the pipes.
  finish_readers(kDrain);
  child->kill();  // what is left of the group
  child->reap();
  const int code = status->code ? *status->code : 128 + status->signal.value_or(0);
  const std::string kept = tail_chars(shown(tail.text()), kResultChars);
  if (code == 0 || node_setting(node, "continueOnError") == "1")
    return NodeOutcome::success("exit " + std::to_string(code) + "\n" + kept);
  return NodeOutcome::failure("Command exited with status " + std::to_string(code) + ".\n" + kept);
}

}  // namespace mv::flows::runner
