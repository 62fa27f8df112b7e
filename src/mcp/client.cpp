#include "mcp/client.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/cancel.hpp"
#include "base/json_scan.hpp"
#include "base/process.hpp"
#include "base/redact.hpp"
#include "base/unicode.hpp"

namespace mv::mcp {

namespace {

constexpr std::size_t kLogLines = 300;
constexpr std::size_t kLogChars = 2000;
// A reply line carries a whole tool result (a file, an image in base64), so it may be far longer
// than a model stream's line; past this it is dropped, as a model stream drops an over-long line.
constexpr std::size_t kMaxLine = std::size_t{16} << 20;
constexpr char kMaxLineText[] = "16 MiB";
// The log keeps 2,000 characters of a line; the rest of a long error line is never held.
constexpr std::size_t kMaxErrorLine = std::size_t{64} << 10;
// The text of one tool result handed on to the page or a model.
constexpr std::size_t kMaxResultText = std::size_t{8} << 20;
constexpr char kMaxResultTextText[] = "8 MiB";

// A reply slot: one answer, or closed without one.
struct Slot {
  std::mutex m;
  std::condition_variable cv;
  std::optional<Result<json::Value>> value;
  bool woken = false;

  void put(Result<json::Value> v) {
    {
      std::lock_guard lk(m);
      if (!value) value.emplace(std::move(v));
    }
    cv.notify_all();
  }
  void wake() {
    {
      std::lock_guard lk(m);
      woken = true;
    }
    cv.notify_all();
  }
};

// The server's input. One line is written at a time, by whoever holds `busy`: a caller that
// finds nothing queued and nothing being written writes its own line at once; everything else
// (and every answer of the output reader, which must never wait) is queued for the writer thread.
struct WriteItem {
  std::string bytes;
  std::shared_ptr<Slot> done;  // told the outcome; none for answers nobody waits for
};

struct Writer {
  std::mutex m;
  std::condition_variable cv;
  std::deque<WriteItem> queue;
  bool closing = false;
  bool busy = false;
  std::optional<process::StdinPipe> pipe;  // used only by the holder of `busy`
  std::optional<std::string> broken;       // the failure of an earlier write: the pipe is gone

  explicit Writer(process::StdinPipe p) : pipe(std::move(p)) {}

  // Called by the holder of `busy`, without the lock.
  Status put(const std::string& bytes) {
    if (broken) return fail(*broken);
    Status st = pipe->write(bytes);
    if (!st) broken = "Could not write to server: " + st.error();
    return st ? Status{} : fail(*broken);
  }

  void release() {
    std::lock_guard lk(m);
    busy = false;
    cv.notify_all();
  }

  // Writes the line now when the way is free, else queues it; waits for the outcome when asked.
  Status write(std::string bytes, bool wait) {
    std::shared_ptr<Slot> done;
    {
      std::lock_guard lk(m);
      if (closing) return fail("Server is not running.");
      if (wait && !busy && queue.empty()) {
        busy = true;
      } else {
        if (wait) done = std::make_shared<Slot>();
        queue.push_back({std::move(bytes), done});
        cv.notify_all();
        if (!done) return {};
      }
    }
    if (!done) {
      Status st = put(bytes);  // NOLINT(bugprone-use-after-move): moved only on the way that set `done`
      release();
      return st;
    }
    std::unique_lock lk(done->m);
    done->cv.wait(lk, [&] { return done->value.has_value(); });
    if (!*done->value) return fail(done->value->error());
    return {};
  }

  // No new lines; what was queued (answers to the server among it) is still written, then the
  // input is closed.
  void close() {
    std::lock_guard lk(m);
    closing = true;
    cv.notify_all();
  }
};

void writer_loop(std::shared_ptr<Writer> w) {
  std::unique_lock lk(w->m);
  for (;;) {
    w->cv.wait(lk, [&] { return !w->busy && (w->closing || !w->queue.empty()); });
    if (w->queue.empty()) break;  // closing, everything queued is written, and nobody writes any more
    WriteItem item = std::move(w->queue.front());
    w->queue.pop_front();
    w->busy = true;
    lk.unlock();
    Status st = w->put(item.bytes);
    if (item.done) item.done->put(st ? Result<json::Value>(json::Value()) : Result<json::Value>(fail(st.error())));
    lk.lock();
    w->busy = false;
  }
  w->pipe.reset();  // the server reads the end of its input
}

std::string status_text(const std::optional<process::ExitStatus>& st) {
  if (!st) return "unknown";
  if (st->code) return std::to_string(*st->code);
  if (st->signal) return "signal";
  return "unknown";
}

// What a waiting call is told when the server's process has ended.
std::string exited_text(const std::optional<process::ExitStatus>& st) {
  if (st && st->code) return "The server exited (code " + std::to_string(*st->code) + ").";
  if (st && st->signal) return "The server exited (signal " + std::to_string(*st->signal) + ").";
  return "The server exited.";
}

std::string text_member(const json::Value& v, const char* key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string whole_seconds(Millis d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// The top-level "id" of a line that json::parse refused or that was cut: read from the line's
// start, member by member, skipping other values with a count of brackets (no recursion, so a
// value nested however deep costs nothing), up to the id or the first thing that does not fit.
// Nothing when the line is no object or its id cannot be read before the line breaks off.
std::optional<std::uint64_t> refused_line_id(std::string_view s) {
  std::size_t i = 0;
  auto skip_space = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  };
  // A string at s[i] (escapes left as written); i moves past its closing quote.
  auto string_at = [&]() -> std::optional<std::string_view> {
    const std::size_t from = ++i;
    while (i < s.size()) {
      if (s[i] == '\\') {
        i += 2;
        continue;
      }
      if (s[i] == '"') return s.substr(from, i++ - from);
      ++i;
    }
    return std::nullopt;
  };
  skip_space();
  if (i >= s.size() || s[i++] != '{') return std::nullopt;
  for (;;) {
    skip_space();
    if (i >= s.size() || s[i] != '"') return std::nullopt;
    const auto key = string_at();
    skip_space();
    if (!key || i >= s.size() || s[i++] != ':') return std::nullopt;
    skip_space();
    if (*key == "id") {
      std::string digits;
      if (i < s.size() && s[i] == '"') {
        const auto v = string_at();
        if (!v) return std::nullopt;
        digits = *v;
      } else {
        const std::size_t from = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        // A number must end inside the line: one cut off may have been longer.
        if (i == from || i >= s.size() || std::string_view(" \t\r\n,}").find(s[i]) == std::string_view::npos)
          return std::nullopt;
        digits = s.substr(from, i - from);
      }
      return reply_id(json::Value{{"id", std::move(digits)}});
    }
    for (int depth = 0;;) {
      if (i >= s.size()) return std::nullopt;
      const char ch = s[i];
      if (ch == '"') {
        if (!string_at()) return std::nullopt;
        continue;
      }
      ++i;
      if (ch == '{' || ch == '[') ++depth;
      else if ((ch == '}' || ch == ']') && depth-- == 0) return std::nullopt;
      else if (ch == ',' && depth == 0) break;
    }
  }
}

}  // namespace

class McpConnection {
 public:
  std::vector<std::string> mask_values;
  std::optional<pid_t> pid;
  std::shared_ptr<Writer> writer;
  std::mutex child_m;
  // Shared with the exit watcher, which waits on it while the rest of the connection runs.
  std::shared_ptr<process::Child> child;
  CancelToken watch_stop;  // ends the exit watcher
  std::mutex pending_m;
  std::unordered_map<std::uint64_t, std::shared_ptr<Slot>> pending;
  // Once the server has ended (or was shut down), why: a call made from then on fails with it at
  // once instead of waiting for an answer that cannot come. Guarded by pending_m.
  std::optional<std::string> ended;
  std::atomic<std::uint64_t> next_id{1};
  mutable std::mutex log_m;
  std::deque<std::string> log;
  std::atomic<bool> closed{false};

  ~McpConnection() {
    if (writer) writer->close();
    watch_stop.cancel();
    // The Child's own destructor (its last owner's) kills its group and reaps it.
  }

  // Every log line passes the one redaction; the server's own environment values are known
  // secrets of this connection and show as the mask.
  std::string masked(std::string_view line) const {
    return redact::secrets(line, {.values = mask_values, .marker = kMask});
  }

  // The form of a reader that hands its stream over line by line, so that a private key printed
  // one line at a time goes whole.
  redact::Lines masked_lines() const { return redact::Lines({.values = mask_values, .marker = kMask}); }

  void log_line(std::string_view line) { log_masked(masked(line)); }

  void log_masked(std::string_view masked_line) {
    std::string l = unicode::truncate(masked_line, kLogChars);
    std::lock_guard lk(log_m);
    log.push_back(std::move(l));
    while (log.size() > kLogLines) log.pop_front();
  }

  std::vector<std::string> snapshot() const {
    std::lock_guard lk(log_m);
    return {log.begin(), log.end()};
  }

  // Fails every waiting call; with `for_good` (the server ended) every later one too.
  void fail_pending(const std::string& message, bool for_good = false) {
    std::unordered_map<std::uint64_t, std::shared_ptr<Slot>> taken;
    {
      std::lock_guard lk(pending_m);
      if (for_good && !ended) ended = message;
      taken.swap(pending);
    }
    for (auto& [id, slot] : taken) slot->put(fail(message));
  }

  // The server's process ended (seen by the exit watcher or at the end of its output, whichever
  // comes first): said once, in the log and to every waiting call.
  void exited(const std::optional<process::ExitStatus>& status) {
    if (closed.exchange(true)) return;
    log_line("[exited] status " + status_text(status));
    fail_pending(exited_text(status), true);
  }

  // A line meant as a message that cannot be read (too long, nested too deep, not JSON). When
  // its id can be read, the call it answers fails with `sentence`; otherwise every waiting call
  // does, since one of them will never get its answer and there is no telling which.
  void refused_message(std::string_view line, const std::string& sentence) {
    // The reader's message may quote the line, and so a configured secret.
    const std::string shown = masked(sentence);
    log_line("[stdout] " + shown);
    if (auto id = refused_line_id(line)) complete_pending(*id, fail(ErrorCode::invalid, shown));
    else fail_pending(shown);
  }

  void complete_pending(std::uint64_t id, Result<json::Value> reply) {
    std::lock_guard lk(pending_m);
    auto it = pending.find(id);
    if (it == pending.end()) return;
    auto slot = std::move(it->second);
    pending.erase(it);
    slot->put(std::move(reply));
  }

  // Writes a line (`wait`) or queues it for the writer thread.
  Status write(const json::Value& message, bool wait) {
    std::string bytes = json::write(message);
    bytes += '\n';
    if (!writer) return fail("Server is not running.");
    return writer->write(std::move(bytes), wait);
  }
};

std::optional<std::uint64_t> reply_id(const json::Value& msg) {
  auto it = msg.find("id");
  if (it == msg.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
    return std::nullopt;
  }
  if (!it->is_string()) return std::nullopt;
  std::string_view s = it->get_ref<const std::string&>();
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

namespace {

void handle_message(McpConnection& c, const json::Value& msg) {
  if (!msg.is_object()) return;
  if (auto m = msg.find("method"); m != msg.end() && m->is_string()) {
    auto id = msg.find("id");
    if (id == msg.end() || id->is_null()) return;  // a notification
    const std::string& method = m->get_ref<const std::string&>();
    json::Value answer = {{"id", *id}, {"jsonrpc", "2.0"}};
    if (method == "ping") answer["result"] = json::Value::object();
    else answer["error"] = {{"code", -32601}, {"message", "Morrowvane does not support " + method}};
    (void)c.write(answer, false);
    return;
  }
  auto id = reply_id(msg);
  if (!id) return;
  if (auto e = msg.find("error"); e != msg.end() && e->is_object()) {
    auto text = e->find("message");
    if (text != e->end() && text->is_string()) {
      c.complete_pending(*id, fail(text->get<std::string>()));
    } else {
      auto code = e->find("code");
      c.complete_pending(*id, fail("MCP error " + (code == e->end() ? std::string("null") : json::write(*code))));
    }
    return;
  }
  auto r = msg.find("result");
  c.complete_pending(*id, r != msg.end() && r->is_object() ? *r : json::Value::object());
}

// Lines this long are first read for a reply of one text part (a file's contents, a page) in one
// pass, without building the whole tree; anything else is parsed as usual.
constexpr std::size_t kLargeLine = 1 << 20;

std::optional<std::pair<std::uint64_t, json::Value>> large_text_reply(std::string_view line) {
  using K = json::Scanned::Kind;
  static constexpr json::ScanPath kPaths[] = {
      {-1, ""}, {0, "method"}, {0, "id"},   {0, "error"}, {0, "result"},  {4, "content"},
      {5, "0"}, {5, "1"},      {6, "type"}, {6, "text"},  {4, "isError"},
  };
  json::Scanned f[std::size(kPaths)];
  if (!json::scan(line, kPaths, f)) return std::nullopt;
  if (!f[0].is(K::object) || !f[1].is(K::absent) || !f[3].is(K::absent) || !f[4].is(K::object) || !f[5].is(K::array) ||
      !f[6].is(K::object) || !f[7].is(K::absent) || !f[8].is(K::string) || f[8].text != "text" || !f[9].is(K::string))
    return std::nullopt;
  std::optional<std::uint64_t> id;
  if (auto n = f[2].as_count()) id = n;
  else if (f[2].is(K::string)) id = reply_id(json::Value{{"id", f[2].text}});
  if (!id) return std::nullopt;
  json::Value part = json::Value::object();
  part["type"] = "text";
  part["text"] = std::move(f[9].text);
  json::Value result = {{"content", json::Value::array({std::move(part)})}};
  if (f[10].is(K::boolean)) result["isError"] = f[10].boolean;
  return std::pair<std::uint64_t, json::Value>{*id, std::move(result)};
}

void stdout_reader(std::weak_ptr<McpConnection> weak, process::LineReader reader) {
  std::optional<redact::Lines> text_lines;  // the lines that are only logged
  for (;;) {
    auto line = reader.next();
    if (!line) break;
    auto c = weak.lock();
    if (!c) return;
    if (line->cut) {
      c->refused_message(line->text,
                         std::string("The server sent a line longer than ") + kMaxLineText + "; it was dropped.");
      continue;
    }
    std::string_view t = unicode::trim(line->text);
    if (t.size() >= kLargeLine) {
      // The scan checks the UTF-8 of the whole line on the way.
      if (auto reply = large_text_reply(t)) {
        c->complete_pending(reply->first, std::move(reply->second));
        continue;
      }
    }
    // Bytes that are not UTF-8 (a tool that passed a binary file on) are replaced, so the rest
    // of the message still counts.
    std::string repaired;
    if (!unicode::is_valid(line->text)) {
      repaired = unicode::lossy(line->text);
      t = unicode::trim(repaired);
      c->log_line("[stdout] The server sent a line that is not valid UTF-8; its bad bytes were replaced.");
    }
    if (t.empty()) continue;
    auto msg = json::parse_sorted(t);
    if (!msg) {
      // A reply that is too deep, or any refused line with an id, ends the call it answers. Other
      // text (a banner, a logged object) is only logged, as servers print such things.
      if (t.front() == '{' && (msg.error() == json::kTooDeepText || refused_line_id(t))) {
        c->refused_message(t, "The server sent a message that could not be read: " + msg.error());
        continue;
      }
      if (!text_lines) text_lines = c->masked_lines();
      if (auto shown = text_lines->line(t)) c->log_masked("[stdout] " + unicode::truncate(*shown, 400));
      continue;
    }
    handle_message(*c, *msg);
  }
  auto c = weak.lock();
  if (!c) return;
  std::shared_ptr<process::Child> child;
  {
    std::lock_guard lk(c->child_m);
    child = c->child;
  }
  c->exited(child ? child->wait(Millis(1000)) : std::nullopt);
}

// Waits for the server's process to end and says so at once: its output may stay open long after
// (a child it started holds it), and no call should wait out its time limit for that.
void exit_watcher(std::weak_ptr<McpConnection> weak, std::shared_ptr<process::Child> child, CancelToken stop) {
  auto status = child->wait(std::nullopt, &stop);
  child.reset();
  if (!status) return;
  if (auto c = weak.lock()) c->exited(status);
}

void stderr_reader(std::weak_ptr<McpConnection> weak, process::LineReader reader) {
  std::optional<redact::Lines> lines;
  for (;;) {
    auto line = reader.next();
    if (!line) return;
    auto c = weak.lock();
    if (!c) return;
    // Kept reading whatever it holds: a server whose error output is not drained blocks.
    if (!lines) lines = c->masked_lines();
    if (auto shown = lines->line(unicode::lossy(line->text))) c->log_masked(*shown);
    if (line->cut) c->log_line("[stderr] The line above was longer than 64 KiB; the rest was dropped.");
  }
}

std::string system_error_of(const std::string& start_error) {
  // "Cannot start `prog`: reason" -> "reason".
  auto at = start_error.find("`: ");
  return at == std::string::npos ? start_error : start_error.substr(at + 3);
}

}  // namespace

std::variant<McpClient, McpStartError> McpClient::start(const McpServer& server, Millis init_timeout,
                                                        const CancelToken* cancel,
                                                        const std::function<void(const McpClient&)>& on_started) {
  if (cancel && cancel->cancelled()) return McpStartError{"Stopped.", {}};
  auto program = process::find_on_path(server.command);
  if (!program)
    return McpStartError{"Could not find \"" + server.command +
                             "\". Install it (for example Node.js for npx) or use the full path to the program.",
                         {}};
  process::Command cmd = process::spawn_tool(program->string());
  for (const auto& a : server.args) cmd.argv.push_back(a);
  for (const auto& [k, v] : server.env) cmd.env[k] = v;
  if (auto home = home_folder()) cmd.cwd = *home;
  cmd.in = process::Stdin::pipe;
  cmd.out = process::Stdout::pipe;
  cmd.err = process::Stderr::pipe;
  auto child = process::Child::start(cmd);
  if (!child) return McpStartError{"Could not launch " + server.command + ": " + system_error_of(child.error()), {}};

  auto c = std::make_shared<McpConnection>();
  for (const auto& [k, v] : server.env)
    if (unicode::count(v) >= 4) c->mask_values.push_back(v);
  c->pid = child->pid();
  auto out = child->take_stdout(kMaxLine);
  auto err = child->take_stderr(kMaxErrorLine);
  auto in = child->take_stdin();
  const std::size_t n = server.args.size();
  c->log_line("[launched] " + program->string() + " (" + std::to_string(n) + " arg" + (n == 1 ? "" : "s") + ")");
  c->writer = std::make_shared<Writer>(std::move(*in));
  std::thread(writer_loop, c->writer).detach();
  std::thread(stdout_reader, std::weak_ptr<McpConnection>(c), std::move(*out)).detach();
  std::thread(stderr_reader, std::weak_ptr<McpConnection>(c), std::move(*err)).detach();
  {
    std::lock_guard lk(c->child_m);
    c->child = std::make_shared<process::Child>(std::move(*child));
  }
  std::thread(exit_watcher, std::weak_ptr<McpConnection>(c), c->child, c->watch_stop).detach();

  McpClient client(c, {});
  if (on_started) on_started(client);
  auto abort_start = [&](const std::string& message) {
    std::this_thread::sleep_for(Millis(150));
    auto log = client.log_snapshot();
    client.shutdown();
    return McpStartError{message, std::move(log)};
  };
  json::Value params = {{"capabilities", json::Value::object()},
                        {"clientInfo", {{"name", "Morrowvane"}, {"version", kClientVersion}}},
                        {"protocolVersion", kProtocolVersion}};
  auto init = client.request("initialize", std::move(params), init_timeout, cancel);
  if (!init) return abort_start(init.error());
  if (auto st = client.write_line({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}); !st)
    return abort_start(st.error());
  std::string info;
  if (auto si = init->find("serverInfo"); si != init->end() && si->is_object()) {
    auto name = si->find("name");
    auto version = si->find("version");
    if (name != si->end() && name->is_string()) info = name->get<std::string>();
    if (version != si->end() && version->is_string()) info += (info.empty() ? "" : " ") + version->get<std::string>();
  }
  client.info_ = std::move(info);
  return client;
}

Result<json::Value> McpClient::request(const std::string& method, json::Value params, Millis timeout,
                                       const CancelToken* cancel) const {
  auto& c = *connection_;
  if (c.closed.load()) return fail("Server is not running.");
  const std::uint64_t id = c.next_id.fetch_add(1);
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard lk(c.pending_m);
    if (c.ended) return fail(*c.ended);
    c.pending[id] = slot;
  }
  json::Value msg = {{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
  if (auto st = c.write(msg, true); !st) {
    std::lock_guard lk(c.pending_m);
    c.pending.erase(id);
    return std::move(st).take_error();
  }
  CancelToken::Subscription sub;
  if (cancel) sub = cancel->subscribe([slot] { slot->wake(); });
  std::unique_lock lk(slot->m);
  const bool answered = slot->cv.wait_for(lk, timeout, [&] { return slot->value.has_value() || slot->woken; });
  if (answered && slot->value) return std::move(*slot->value);
  lk.unlock();
  {
    std::lock_guard plk(c.pending_m);
    c.pending.erase(id);
  }
  if (answered) return fail(ErrorCode::cancelled, "Stopped.");
  c.log_line("[timeout] " + method + " after " + whole_seconds(timeout) + "s");
  (void)c.write({{"jsonrpc", "2.0"},
                 {"method", "notifications/cancelled"},
                 {"params", {{"reason", "timeout"}, {"requestId", id}}}},
                false);
  return fail(ErrorCode::timed_out, method + " timed out after " + whole_seconds(timeout) + "s.");
}

Status McpClient::write_line(const json::Value& message) const { return connection_->write(message, true); }

std::vector<std::string> McpClient::log_snapshot() const { return connection_->snapshot(); }
void McpClient::log_line(std::string_view line) const { connection_->log_line(line); }
bool McpClient::closed() const { return connection_->closed.load(); }
std::optional<pid_t> McpClient::pid() const { return connection_->pid; }

void McpClient::shutdown() const {
  auto& c = *connection_;
  c.closed.store(true);
  c.fail_pending("Server was shut down.", true);
  if (c.writer) c.writer->close();
  c.watch_stop.cancel();
  std::shared_ptr<process::Child> child;
  {
    std::lock_guard lk(c.child_m);
    child.swap(c.child);
  }
  if (!child) return;
  if (!child->wait(Millis(800))) {
    child->kill();
    (void)child->wait(Millis(2000));
  }
  // Whatever the server started and left behind goes with its group before the reap, which is
  // done here although the exit watcher may hold the child a moment longer.
  child->kill();
  (void)child->reap();
  child.reset();
}

Result<std::vector<McpTool>> McpClient::list_tools(Millis timeout, const CancelToken* cancel) const {
  std::vector<McpTool> tools;
  std::optional<std::string> cursor;
  for (int page = 1;; ++page) {
    json::Value params = json::Value::object();
    if (cursor) params["cursor"] = *cursor;
    auto r = request("tools/list", std::move(params), timeout, cancel);
    if (!r) return std::move(r).take_error();
    if (auto t = r->find("tools"); t != r->end() && t->is_array()) {
      for (const auto& e : *t) {
        if (!e.is_object()) continue;
        auto name = e.find("name");
        if (name == e.end() || !name->is_string()) continue;
        McpTool tool;
        tool.name = name->get<std::string>();
        tool.description = text_member(e, "description");
        auto schema = e.find("inputSchema");
        tool.input_schema = schema != e.end() && schema->is_object() ? *schema : json::Value{{"type", "object"}};
        tools.push_back(std::move(tool));
      }
    }
    std::string next = text_member(*r, "nextCursor");
    if (next.empty() || page >= 50) break;
    cursor = std::move(next);
  }
  return tools;
}

McpCallResult call_result_of(const json::Value& result) {
  std::vector<std::string> parts;
  if (auto content = result.find("content"); content != result.end() && content->is_array()) {
    for (const auto& e : *content) {
      const std::string type = text_member(e, "type");
      const bool typed = e.is_object() && e.contains("type") && e["type"].is_string();
      if (!typed) {
        parts.push_back("[unsupported content type: ?]");
      } else if (type == "text") {
        parts.push_back(text_member(e, "text"));
      } else if (type == "image" || type == "audio") {
        std::string mime = text_member(e, "mimeType");
        if (!(e.contains("mimeType") && e["mimeType"].is_string())) mime = "unknown type";
        std::size_t size =
            e.contains("data") && e["data"].is_string() ? e["data"].get_ref<const std::string&>().size() : 0;
        parts.push_back("[" + type + " content omitted: " + mime + ", " + std::to_string(size) + " base64 chars]");
      } else if (type == "resource") {
        const json::Value* res = e.contains("resource") && e["resource"].is_object() ? &e["resource"] : nullptr;
        if (res && res->contains("text") && (*res)["text"].is_string()) {
          parts.push_back((*res)["text"].get<std::string>());
        } else {
          std::string uri =
              res && res->contains("uri") && (*res)["uri"].is_string() ? (*res)["uri"].get<std::string>() : "unknown";
          parts.push_back("[binary resource omitted: " + uri + "]");
        }
      } else if (type == "resource_link") {
        std::string uri = e.contains("uri") && e["uri"].is_string() ? e["uri"].get<std::string>() : "?";
        parts.push_back("[resource link: " + uri + "]");
      } else {
        parts.push_back("[unsupported content type: " + type + "]");
      }
    }
  }
  if (parts.empty()) {
    if (auto sc = result.find("structuredContent"); sc != result.end() && !sc->is_null())
      parts.push_back(json::write(*sc));
  }
  McpCallResult out;
  for (std::size_t i = 0; i < parts.size(); ++i) out.text += (i ? "\n" : "") + parts[i];
  auto ie = result.find("isError");
  out.is_error = ie != result.end() && ie->is_boolean() && ie->get<bool>();
  return out;
}

Result<McpCallResult> McpClient::call_tool(const std::string& tool, const json::Value& arguments, Millis timeout,
                                           const CancelToken* cancel) const {
  json::Value params = {{"arguments", arguments.is_object() ? arguments : json::Value::object()}, {"name", tool}};
  auto r = request("tools/call", std::move(params), timeout, cancel);
  if (!r) return fail(r.code(), connection_->masked(r.error()));
  McpCallResult out = call_result_of(*r);
  if (out.text.size() > kMaxResultText) {
    const std::string sentence =
        "The result of " + tool + " is larger than " + kMaxResultTextText + "; it was not used.";
    connection_->log_line("[result] " + sentence);
    return fail(ErrorCode::invalid, sentence);
  }
  // A result reaches a model or the tool-server page; the server may echo what it was given or
  // holds (its own environment among it).
  out.text = connection_->masked(out.text);
  return out;
}

}  // namespace mv::mcp
