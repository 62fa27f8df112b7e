#pragma once
// Calls the command table in-process, the way a transport does, and collects what comes back:
// the answer of each call and the messages of each channel.
//
//   app::CommandTable table;
//   app::register_app_commands(table);
//   CommandDriver driver(table);
//   driver.manage(app_state);                                   // a managed state
//   json::Ordered v = driver.ok("get_setting", R"({"key":"theme"})");  // fails the test on error
//   std::string e = driver.err("get_setting", "{}");            // fails the test on success
//   Answer a = driver.call("list_activity", R"({"limit":5})");  // either way
//
//   // Channels: pass {"__channel": id}; the driver opens a recording channel under that id.
//   PendingCall c = driver.start("pull_model", R"({"name":"x","onProgress":{"__channel":1}})");
//   Answer a = c.wait();
//   driver.channel(1).data();                                   // JSON messages, in send order
//
// Waiting is bounded generously (kWait); a call that never answers fails the test instead of
// hanging it. A call answered twice fails the test too.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/command_table.hpp"
#include "app/runtime.hpp"
#include "app/states.hpp"
#include "base/json.hpp"

namespace mv::testing {

inline constexpr std::chrono::seconds kWait{30};

// One message of a channel: JSON, or bytes.
struct ChannelMessage {
  std::optional<json::Ordered> data;
  std::vector<std::uint8_t> bytes;
  std::optional<std::string> written;  // the text as the sender wrote it (send_written)
  bool is_bytes() const { return !data.has_value(); }
};

class RecordingChannel : public app::Channel {
 public:
  void send(const json::Ordered& message) override;
  void send_written(std::string_view text) override;
  void send_bytes(std::vector<std::uint8_t> frame) override;

  std::vector<ChannelMessage> messages() const;
  std::vector<json::Ordered> data() const;  // the JSON messages only
  std::size_t size() const;
  // Waits until at least n messages have arrived; false when the bound passed first.
  bool wait_for(std::size_t n, std::chrono::seconds limit = kWait) const;

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<ChannelMessage> messages_;
};

// The answer of one call.
struct Answer {
  bool handled = true;  // false: the table did not know the name
  bool ok = false;
  json::Ordered value;  // the success value, or the failure value
  // The failure text (the failure value when it is a string, else its JSON text); "" on success.
  std::string error() const;
};

std::ostream& operator<<(std::ostream& os, const Answer& a);

// An application handle for tests: its own run time and state registry; records the events.
class TestApp : public app::AppHandle {
 public:
  explicit TestApp(app::RuntimeOptions opts = {2, 2});
  ~TestApp() override;

  void emit(const std::string& event, const json::Ordered& payload) override;
  app::StateRegistry& states() override { return states_; }
  app::Runtime& runtime() override { return runtime_; }

  std::vector<std::pair<std::string, json::Ordered>> events() const;

 private:
  app::StateRegistry states_;
  app::Runtime runtime_;
  mutable std::mutex m_;
  std::vector<std::pair<std::string, json::Ordered>> events_;
};

namespace detail {
struct CallRecord;
}

// A call that was handed to the table; its answer may come later.
class PendingCall {
 public:
  bool handled() const { return handled_; }
  bool answered() const;
  // The answer, waiting up to `limit`; a call with no answer by then fails the test.
  Answer wait(std::chrono::seconds limit = kWait) const;

 private:
  friend class CommandDriver;
  PendingCall(bool handled, std::shared_ptr<detail::CallRecord> rec) : handled_(handled), rec_(std::move(rec)) {}
  bool handled_;
  std::shared_ptr<detail::CallRecord> rec_;
};

class CommandDriver {
 public:
  explicit CommandDriver(const app::CommandTable& table, std::shared_ptr<TestApp> app = nullptr);
  ~CommandDriver();  // stops the run time, so no call outlives the test
  CommandDriver(const CommandDriver&) = delete;
  CommandDriver& operator=(const CommandDriver&) = delete;

  TestApp& app() { return *app_; }
  const std::shared_ptr<TestApp>& app_ptr() const { return app_; }

  template <class T>
  void manage(std::shared_ptr<T> state) {
    app_->states().manage(std::move(state));
  }

  // Hands one call to the table. args_json must be valid JSON (usually an object).
  PendingCall start(std::string name, std::string_view args_json = "{}", std::string window = "main");
  PendingCall start_json(std::string name, json::Ordered args, std::string window = "main");
  // A call whose arguments are raw bytes.
  PendingCall start_bytes(std::string name, std::string window = "main");

  // start() and wait().
  Answer call(std::string name, std::string_view args_json = "{}", std::string window = "main");
  Answer call_json(std::string name, json::Ordered args, std::string window = "main");

  // The success value; a failed or unhandled call fails the test (and gives null).
  json::Ordered ok(std::string name, std::string_view args_json = "{}", std::string window = "main");
  // The failure text; a successful or unhandled call fails the test (and gives "").
  std::string err(std::string name, std::string_view args_json = "{}", std::string window = "main");

  // The channel under id (made on first use, by a call or here).
  RecordingChannel& channel(std::uint64_t id);
  // The same channel as the transport hands it to a command (for calling a body directly).
  app::ChannelPtr channel_ptr(std::uint64_t id) { return open(id); }
  // From now on the transport does not know this channel id.
  void refuse_channel(std::uint64_t id);

 private:
  PendingCall start_invocation(std::string name, std::optional<json::Ordered> args, std::string window);
  app::ChannelPtr open(std::uint64_t id);

  const app::CommandTable& table_;
  std::shared_ptr<TestApp> app_;
  std::mutex m_;
  std::map<std::uint64_t, std::shared_ptr<RecordingChannel>> channels_;
  std::set<std::uint64_t> refused_;
};

}  // namespace mv::testing
