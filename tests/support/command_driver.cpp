/*
 * Turns a call to the command table into something a test can wait on. Each call gets a shared
 * record: the reply object handed to the table fills it, possibly from another thread, and the
 * PendingCall returned to the test waits on it. Channels work alike, with messages appended under
 * a lock and waiters woken after each one. The driver's map ties a channel id to one recording
 * channel, whichever of the test or the command asks first. The run time must stop before the
 * driver's members go, because running calls may still reach them.
 */
#include "support/command_driver.hpp"

#include <ostream>

#include <gtest/gtest.h>

namespace mv::testing {

// ---- channels ---------------------------------------------------------------------------------

void RecordingChannel::send(const json::Ordered& message) {
  {
    std::lock_guard lk(m_);
    messages_.push_back(ChannelMessage{message, {}, std::nullopt});
  }
  // Notifying after the lock is released lets a woken waiter take the mutex at once.
  cv_.notify_all();
}

void RecordingChannel::send_written(std::string_view text) {
  {
    std::lock_guard lk(m_);
    // Keeps the parsed value for data() and also the exact text, so a test can check spacing and
    // key order as sent.
    messages_.push_back(ChannelMessage{json::Ordered::parse(text), {}, std::string(text)});
  }
  cv_.notify_all();
}

void RecordingChannel::send_bytes(std::vector<std::uint8_t> frame) {
  {
    std::lock_guard lk(m_);
    // The missing data marks the message as bytes, so even an empty frame counts as bytes and is
    // left out by data().
    messages_.push_back(ChannelMessage{std::nullopt, std::move(frame), std::nullopt});
  }
  cv_.notify_all();
}

std::vector<ChannelMessage> RecordingChannel::messages() const {
  std::lock_guard lk(m_);
  return messages_;
}

std::vector<json::Ordered> RecordingChannel::data() const {
  std::lock_guard lk(m_);
  std::vector<json::Ordered> out;
  for (const auto& msg : messages_)
    if (msg.data) out.push_back(*msg.data);
  return out;
}

std::size_t RecordingChannel::size() const {
  std::lock_guard lk(m_);
  return messages_.size();
}

bool RecordingChannel::wait_for(std::size_t n, std::chrono::seconds limit) const {
  std::unique_lock lk(m_);
  // The count is checked before sleeping, so messages that came earlier satisfy the wait. Running
  // out of time only returns false; failing the test is left to the caller.
  return cv_.wait_for(lk, limit, [&] { return messages_.size() >= n; });
}

// ---- answers ----------------------------------------------------------------------------------

std::string Answer::error() const {
  if (ok) return {};
  // A string is returned bare, without the quotes that json::write would put around it.
  if (value.is_string()) return value.get<std::string>();
  return json::write(value);
}

std::ostream& operator<<(std::ostream& os, const Answer& a) {
  if (!a.handled) return os << "(not handled)";
  return os << (a.ok ? "ok " : "err ") << json::write(a.value);
}

namespace detail {

// What the table answered for one call.
struct CallRecord {
  std::string command;
  mutable std::mutex m;
  mutable std::condition_variable cv;
  int answers = 0;
  Answer answer;
};

namespace {

class RecordingReply : public app::Reply {
 public:
  explicit RecordingReply(std::shared_ptr<CallRecord> rec) : rec_(std::move(rec)) {}
  void ok(const json::Ordered& value) override { record(true, value); }
  void err(const json::Ordered& value) override { record(false, value); }

 private:
  // The first answer stands: a second one only raises the count and fails the test, so a waiter
  // never sees the value change.
  void record(bool ok, const json::Ordered& value) {
    bool twice = false;
    {
      std::lock_guard lk(rec_->m);
      if (++rec_->answers > 1) {
        twice = true;
      } else {
        rec_->answer.ok = ok;
        // An answer given as written text (json::written) is read back, as a page would read it.
        rec_->answer.value = value;
        // Binary here marks pre-written JSON text. If reading it back fails, the value stored just
        // before stays.
        if (value.is_binary())
          if (auto back = json::parse(json::write(value))) rec_->answer.value = std::move(*back);
      }
    }
    rec_->cv.notify_all();
    if (twice) ADD_FAILURE() << "command " << rec_->command << " answered more than once";
  }
  std::shared_ptr<CallRecord> rec_;
};

}  // namespace
}  // namespace detail

bool PendingCall::answered() const {
  if (!handled_) return false;
  std::lock_guard lk(rec_->m);
  return rec_->answers > 0;
}

Answer PendingCall::wait(std::chrono::seconds limit) const {
  if (!handled_) {
    // No answer will come, so this returns at once. Since ok keeps its default of false, callers
    // must look at handled to tell this from a failed command.
    Answer a;
    a.handled = false;
    return a;
  }
  std::unique_lock lk(rec_->m);
  if (!rec_->cv.wait_for(lk, limit, [&] { return rec_->answers > 0; })) {
    ADD_FAILURE() << "command " << rec_->command << " gave no answer within " << limit.count() << " s";
    Answer a;
    a.ok = false;
    // The made-up failure value lets the caller go on, so err() would return "no answer" in a test
    // already marked failed.
    a.value = "no answer";
    return a;
  }
  return rec_->answer;
}

// ---- the application handle -------------------------------------------------------------------

TestApp::TestApp(app::RuntimeOptions opts) : runtime_(opts) {}

// Stops the run time here, before any member is destroyed: m_ and events_ are declared after
// runtime_ and so go first, yet a running command may still call emit().
TestApp::~TestApp() { runtime_.stop(); }

void TestApp::emit(const std::string& event, const json::Ordered& payload) {
  std::lock_guard lk(m_);
  events_.emplace_back(event, payload);
}

std::vector<std::pair<std::string, json::Ordered>> TestApp::events() const {
  std::lock_guard lk(m_);
  return events_;
}

// ---- the driver -------------------------------------------------------------------------------

CommandDriver::CommandDriver(const app::CommandTable& table, std::shared_ptr<TestApp> app)
    : table_(table), app_(app ? std::move(app) : std::make_shared<TestApp>()) {}

// The application handle is shared and may outlive the driver, so its own destructor is not
// enough. Stopping here also means stop() is called again when the handle goes.
CommandDriver::~CommandDriver() { app_->runtime().stop(); }

PendingCall CommandDriver::start_invocation(std::string name, std::optional<json::Ordered> args, std::string window) {
  auto rec = std::make_shared<detail::CallRecord>();
  rec->command = name;
  app::Invocation inv;
  inv.command = std::move(name);
  inv.args = std::move(args);
  inv.window = std::move(window);
  inv.reply = std::make_shared<detail::RecordingReply>(rec);
  // Captures the driver itself, so an invocation may open channels only while the driver lives.
  inv.open_channel = [this](std::uint64_t id) { return open(id); };
  const bool handled = table_.invoke(app_, std::move(inv));
  // The record is shared with the reply, so an answer arriving after the test dropped its
  // PendingCall still has somewhere to go.
  return PendingCall(handled, std::move(rec));
}

PendingCall CommandDriver::start(std::string name, std::string_view args_json, std::string window) {
  auto parsed = json::parse(args_json);
  if (!parsed) {
    ADD_FAILURE() << "the arguments of " << name << " are not JSON: " << parsed.error();
    // The failure is already recorded; the call still goes out with empty arguments so that the
    // caller gets a usable PendingCall.
    return start_invocation(std::move(name), json::Ordered::object(), std::move(window));
  }
  return start_invocation(std::move(name), std::move(*parsed), std::move(window));
}

PendingCall CommandDriver::start_json(std::string name, json::Ordered args, std::string window) {
  return start_invocation(std::move(name), std::move(args), std::move(window));
}

PendingCall CommandDriver::start_bytes(std::string name, std::string window) {
  // Absent arguments, unlike an empty object, tell the command that the call carries no JSON.
  return start_invocation(std::move(name), std::nullopt, std::move(window));
}

Answer CommandDriver::call(std::string name, std::string_view args_json, std::string window) {
  return start(std::move(name), args_json, std::move(window)).wait();
}

Answer CommandDriver::call_json(std::string name, json::Ordered args, std::string window) {
  return start_json(std::move(name), std::move(args), std::move(window)).wait();
}

json::Ordered CommandDriver::ok(std::string name, std::string_view args_json, std::string window) {
  // Copied because name is moved into the call before the message may need it.
  const std::string what = name;
  Answer a = call(std::move(name), args_json, std::move(window));
  if (!a.handled || !a.ok) {
    ADD_FAILURE() << what << " " << args_json << ": expected success, got " << a;
    return nullptr;
  }
  return a.value;
}

std::string CommandDriver::err(std::string name, std::string_view args_json, std::string window) {
  const std::string what = name;
  Answer a = call(std::move(name), args_json, std::move(window));
  if (!a.handled || a.ok) {
    ADD_FAILURE() << what << " " << args_json << ": expected a failure, got " << a;
    return {};
  }
  return a.error();
}

RecordingChannel& CommandDriver::channel(std::uint64_t id) {
  std::lock_guard lk(m_);
  auto& slot = channels_[id];
  if (!slot) slot = std::make_shared<RecordingChannel>();
  // The reference stays valid for the driver's life, as entries are never removed from the map.
  return *slot;
}

void CommandDriver::refuse_channel(std::uint64_t id) {
  std::lock_guard lk(m_);
  // Only later opens are refused; a channel already handed out keeps recording, and channel(id)
  // still returns it.
  refused_.insert(id);
}

app::ChannelPtr CommandDriver::open(std::uint64_t id) {
  std::lock_guard lk(m_);
  if (refused_.count(id)) return nullptr;
  auto& slot = channels_[id];
  if (!slot) slot = std::make_shared<RecordingChannel>();
  return slot;
}

}  // namespace mv::testing
