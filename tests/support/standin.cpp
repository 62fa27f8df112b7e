/*
 * Starts a Python HTTP server as a child and drives it over its control endpoints. The constructor
 * hands over the script in a temporary file, spawns the child in its own process group and learns
 * the ports from its standard output, so a constructed object is ready for requests. Later script
 * changes and record reads each go through control(), one connection per call. stop() serves both
 * the destructor and a failed start. The functions at the end build the JSON scripts that such a
 * server is started with.
 */
#include "support/standin.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_home.hpp"

extern char** environ;

namespace mv::testing {

namespace {

constexpr int kStartWaitMs = 30000;  // a generous bound for Python to start and bind
constexpr auto kStopWait = std::chrono::seconds(10);

[[noreturn]] void die(const std::string& what) { throw std::runtime_error("stand-in: " + what); }

// Reads errno, so call it before any cleanup that could overwrite the value.
std::string sys_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// Reads lines from the child's standard output until `count` lines arrived.
std::vector<std::string> read_lines(int fd, std::size_t count) {
  std::string buf;
  std::vector<std::string> lines;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartWaitMs);
  while (lines.size() < count) {
    // The time left is worked out anew each round, so interruptions and partial output cannot
    // stretch the total wait beyond the one deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) die("no port on its standard output within 30 s");
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) die(sys_error("poll"));
    // A timed-out poll goes round once more, and the deadline check above then throws.
    if (r == 0) continue;
    char chunk[256];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("it exited before giving its port (see its messages above)");
    buf.append(chunk, static_cast<std::size_t>(n));
    // A read can end anywhere: after "5000\n50" the line "5000" is taken and "50" stays in buf
    // until its newline arrives.
    for (auto nl = buf.find('\n'); nl != std::string::npos && lines.size() < count; nl = buf.find('\n')) {
      lines.push_back(buf.substr(0, nl));
      buf.erase(0, nl + 1);
    }
  }
  return lines;
}

// Throws when the line does not start with a number or the number is outside 1 to 65535, so port 0
// is refused too.
int parse_port(const std::string& line) {
  char* end = nullptr;
  long v = std::strtol(line.c_str(), &end, 10);
  if (end == line.c_str() || v <= 0 || v > 65535) die("bad port line \"" + line + "\"");
  return static_cast<int>(v);
}

}  // namespace

Standin::Standin(std::string script) : Standin(Options{std::move(script), {}, {}}) {}

Standin::Standin(Options options) {
  // The certificate alone decides on TLS; a key without one is ignored.
  tls_ = !options.cert.empty();
  const std::string program = (source_dir() / "tests" / "fakes" / "http_standin.py").string();
  const char* python_env = std::getenv("MV_PYTHON");
  const std::string python = python_env && *python_env ? python_env : "python3";

  // The starting script goes through a private file; the stand-in reads it before it binds.
  std::string tmpl = (std::filesystem::temp_directory_path() / "mv-standin-XXXXXX.json").string();
  // The 5 is the length of ".json", the suffix to keep. The X's are replaced in place, so tmpl
  // holds the real name only after this call.
  int sfd = ::mkstemps(tmpl.data(), 5);
  if (sfd < 0) die(sys_error("cannot create the script file"));
  const std::string script_path = tmpl;
  // A short write counts as failure, since the child would otherwise start with a truncated
  // script.
  bool written = ::write(sfd, options.script.data(), options.script.size()) ==
                 static_cast<ssize_t>(options.script.size());
  ::close(sfd);
  if (!written) {
    ::unlink(script_path.c_str());
    die("cannot write the script file");
  }

  int fds[2];
  // Close-on-exec keeps both ends out of the child; the copy that dup2 puts on its standard output
  // lacks the flag and stays open there.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ::unlink(script_path.c_str());
    die(sys_error("pipe"));
  }

  std::vector<std::string> args = {python, program, "--script", script_path};
  if (tls_) {
    args.insert(args.end(), {"--cert", options.cert.string(), "--key", options.key.string()});
  }
  // These pointers lead into the strings of args, so args must not change between here and the
  // spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so it can be ended as a whole.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group numbered like the child's own pid, which is why stop() can signal
  // -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  int rc = ::posix_spawnp(&pid_, python.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  // The parent's write end is closed by now, so a child that dies early shows up as end of file in
  // read_lines instead of using up the whole wait.
  out_fd_ = fds[0];
  if (rc != 0) {
    // posix_spawnp returns its error number rather than setting errno, and may leave pid_
    // unspecified; -1 marks that there is no child.
    pid_ = -1;
    ::close(out_fd_);
    out_fd_ = -1;
    ::unlink(script_path.c_str());
    die("cannot start " + python + ": " + std::strerror(rc));
  }

  try {
    // With TLS the child prints two ports, the HTTPS one first and the control one second; without
    // it a single port does both jobs.
    auto lines = read_lines(out_fd_, tls_ ? 2 : 1);
    port_ = parse_port(lines[0]);
    control_port_ = tls_ ? parse_port(lines[1]) : port_;
  } catch (...) {
    ::unlink(script_path.c_str());
    // The destructor does not run for an object whose constructor throws, so the child and the
    // pipe must be released here.
    stop();
    throw;
  }
  ::unlink(script_path.c_str());
}

Standin::~Standin() { stop(); }

// Asks the whole group to end, polls for up to 10 seconds, then kills it. Resetting pid_ and
// out_fd_ makes a second call do nothing and keeps a reused pid from being signalled.
void Standin::stop() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + kStopWait;
    bool reaped = false;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      // ECHILD means there is no such child left to wait for, so it counts as ended.
      if (r == pid_ || (r < 0 && errno == ECHILD)) {
        reaped = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!reaped) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      // SIGKILL cannot be caught or ignored, so this wait may block; only an interrupting signal
      // makes it repeat.
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
  }
  // The read end stays open for as long as the child lives, because closing it earlier would make
  // the child's later writes to standard output fail.
  if (out_fd_ >= 0) {
    ::close(out_fd_);
    out_fd_ = -1;
  }
}

std::string Standin::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string Standin::url(std::string_view path) const { return base_url() + std::string(path); }

// Uses the control port, so it stays on HTTP even when base_url() is HTTPS.
std::string Standin::plain_url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(control_port_) + std::string(path);
}

// One request to a control endpoint over a plain socket (not through the client under test).
std::string Standin::control(std::string_view method, std::string_view path, std::string_view body) const {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die(sys_error("socket"));
  // The limit holds for each single send or receive, not for the whole exchange.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(control_port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // The message is built before the close, which could change errno.
    std::string e = sys_error("cannot reach its control port");
    ::close(fd);
    die(e);
  }
  // "Connection: close" is what lets the reading loop below take end of file as the end of the
  // reply.
  std::string req = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                    "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + std::string(body);
  for (std::size_t sent = 0; sent < req.size();) {
    // send may take only part of the request, hence the loop. MSG_NOSIGNAL turns a connection
    // closed by the other side into an error return instead of a SIGPIPE that would end the test
    // program.
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string e = sys_error("cannot send to its control port");
      ::close(fd);
      die(e);
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string e = sys_error("no answer from its control port");
      ::close(fd);
      die(e);
    }
    if (n == 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // In "HTTP/1.1 200 OK" the first space stands before the status, and atoi stops at the next one,
  // giving 200. The body starts 4 bytes after head_end, past the blank line.
  auto space = reply.find(' ');
  auto head_end = reply.find("\r\n\r\n");
  if (space == std::string::npos || head_end == std::string::npos) die("a garbled control reply");
  int status = std::atoi(reply.c_str() + space + 1);
  std::string payload = reply.substr(head_end + 4);
  // Any status but 200 throws, with the body in the message, so callers that ignore the result
  // still notice a refused script.
  if (status != 200) die(std::string(method) + " " + std::string(path) + " answered " + std::to_string(status) + ": " + payload);
  return payload;
}

void Standin::set_script(std::string_view json) { control("POST", "/__standin/script", json); }

void Standin::extend_script(std::string_view json) { control("POST", "/__standin/extend", json); }

json::Ordered Standin::requests() const {
  auto parsed = json::parse(control("GET", "/__standin/requests", ""));
  if (!parsed) die("its request record is not JSON: " + parsed.error());
  return std::move(parsed).value();
}

void Standin::clear_requests() { control("DELETE", "/__standin/requests", ""); }

// ---- model service scripts ------------------------------------------------------------------------

json::Ordered text_block(std::string_view text) { return {{"text", std::string(text)}}; }
json::Ordered thinking_block(std::string_view text) { return {{"thinking", std::string(text)}}; }
json::Ordered tool_use_block(std::string_view name, json::Ordered input) {
  return {{"tool_use", {{"name", std::string(name)}, {"input", std::move(input)}}}};
}

namespace {

// One POST route with a reply per turn, in order. `kind` becomes the key of each reply and so
// names the wire format the turn is written in.
json::Ordered model_route(std::string_view path, std::string_view kind, const std::vector<ModelTurn>& turns) {
  json::Ordered replies = json::Ordered::array();
  for (const auto& t : turns)
    replies.push_back({{kind, {{"blocks", t.blocks}, {"input_tokens", t.input_tokens}, {"output_tokens", t.output_tokens}}}});
  return {{"method", "POST"}, {"path", std::string(path)}, {"repeat", true}, {"replies", replies}};
}

// A GET route giving the same JSON body each time; its headers are a list of [name, value] pairs.
json::Ordered json_route(std::string_view path, json::Ordered body) {
  return {{"method", "GET"},
          {"path", std::string(path)},
          {"repeat", true},
          {"reply", {{"headers", json::Ordered::array({json::Ordered::array({"Content-Type", "application/json"})})},
                     {"body_json", std::move(body)}}}};
}

}  // namespace

std::string messages_script(const std::vector<ModelTurn>& turns) {
  return json::write(json::Ordered{{"routes", json::Ordered::array({model_route("/v1/messages", "anthropic", turns)})}});
}

// The model's name goes into both listings, as name and model under /api/tags and as id under
// /v1/models, so the two agree whichever one is asked.
std::string codex_runtime_script(std::string_view model, const std::vector<ModelTurn>& turns) {
  const std::string name(model);
  json::Ordered tag = {{"name", name},
                       {"model", name},
                       {"modified_at", "2026-05-01T10:00:00Z"},
                       {"size", 5200000000LL},
                       {"digest", "sha256:0123"},
                       {"details", {{"format", "gguf"}, {"family", "qwen3"}, {"parameter_size", "8.2B"}, {"quantization_level", "Q4_K_M"}}}};
  json::Ordered routes = json::Ordered::array(
      {json_route("/api/version", {{"version", "0.13.4"}}), json_route("/api/tags", {{"models", json::Ordered::array({tag})}}),
       json_route("/v1/models", {{"object", "list"},
                                 {"data", json::Ordered::array({{{"id", name}, {"object", "model"}, {"created", 0}, {"owned_by", "library"}}})}}),
       model_route("/v1/responses", "responses", turns)});
  return json::write(json::Ordered{{"routes", routes}});
}

}  // namespace mv::testing
