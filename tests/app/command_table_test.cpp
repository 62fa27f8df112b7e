// Dispatch through the command table: name matching, argument decoding and its failure texts,
// answering, with the application core's real commands over a real database plus a few
// test-only commands for the shapes the core does not have.

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/activity.hpp"
#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/runtime.hpp"
#include "support/command_driver.hpp"
#include "support/temp_home.hpp"

namespace mv::app {
namespace {

using mv::testing::Answer;
using mv::testing::CommandDriver;

// Runs commands by name through one table and checks what comes back: whether the name was
// handled, whether the call succeeded, and the exact JSON or failure text. The fixture registers
// the core's commands and the test-only ones in one table, opens state over a database in a
// temporary home, and hands both to a driver that plays the calling page. Most tests are rows of
// input and expected output fed through that driver. Others call from several threads or hold the
// workers to fix the timing, and the last few check the table's declarations, the state registry
// and the JSON conversion without the fixture.
struct NotRegistered {};

// Test-only commands for shapes that the core's commands do not have.
void register_test_commands(CommandTable& t) {
  // Null and a missing key both reach the body as an empty optional, so both answer "not given".
  t.sync("test_optional", [](const std::optional<std::string>& path) { return path.value_or("not given"); },
         opt<std::string>("path"));
  t.sync("test_no_result", [](std::uint32_t) {}, arg<std::uint32_t>("n"));
  t.sync("test_throws", [](const std::string& what) -> Status { throw std::runtime_error(what); },
         arg<std::string>("what"));
  // Two arguments of the same type, so a call with both wrong shows which one is reported:
  // {"a":"x","b":"y"} must name only a.
  t.sync("test_first_failure", [](std::uint32_t a, std::uint32_t b) { return a + b; }, arg<std::uint32_t>("a"),
         arg<std::uint32_t>("b"));
  // The fixture never manages a NotRegistered, so the body cannot run: the lookup of its state
  // parameter has to fail first.
  t.sync("test_unmanaged", [](NotRegistered&) { return true; }, state<NotRegistered>("missing"));
  t.sync("test_raw_failure",
         [] { return RawAnswer::failure(json::Ordered{{"kind", "failed"}, {"message", "no device"}}); });
  // A failure the body returns is passed on word for word, while the exception from test_throws
  // gets the command's name put in front of it.
  t.sync("test_body_error", []() -> Result<std::string> { return fail("That collection no longer exists."); });
  t.sync("test_channel_arg", [](const ChannelPtr& ch) { return ch != nullptr; }, channel("onEvent"));
  t.sync("test_window", [](const CallingWindow& w) { return w.label; }, window());
  t.async("test_async_echo", [](const std::string& text) { return text; }, arg<std::string>("text"));
  // The body returns a result that is still pending. The call must be answered with the number the
  // blocking job gives later (21 gives 42), not with the pending object.
  t.async("test_later",
          [](AppHandle& app, std::uint32_t n) { return app.runtime().on_blocking([n] { return n * 2; }); },
          app_handle(), arg<std::uint32_t>("n"));
  t.async("test_later_failed",
          [](AppHandle& app) {
            return app.runtime().on_blocking([]() -> Result<int> { return fail("The model is not installed."); });
          },
          app_handle());
  // Only the receiving half of the pair is returned. The other half dies with the temporary pair,
  // without a value, and the caller must still get an answer instead of waiting for ever.
  t.async("test_abandoned", [] { return make_later<int>().first; });
  // A list of texts has two limits: 4 KiB for each item and 1 MiB for the whole list.
  t.sync("test_names", [](const std::vector<std::string>& ids) { return ids.size(); },
         arg<std::vector<std::string>>("ids"));
  // The body ignores its input because only the decoding matters here. The json::Value type is
  // what gives the argument the 1 MiB limit of a record instead of the 4 KiB of a name.
  t.sync("test_record", [](const json::Value&, std::optional<std::uint32_t>) { return true; }, arg<json::Value>("record"),
         opt<std::uint32_t>("count"));
}

// Gives each test a fresh table, an open state with one known setting (theme is "dark") and a
// driver joined to both. Tests that read theme rely on that row.
class CommandTableTest : public mv::testing::TempHomeTest {
 protected:
  // Both sets of commands are registered before the driver is made from the table. If opening the
  // state fails, the ASSERT leaves SetUp early with driver_ still null, and TearDown copes with
  // that because resetting an empty pointer does nothing.
  void SetUp() override {
    TempHomeTest::SetUp();
    register_app_commands(table_);
    register_test_commands(table_);
    auto s = AppState::open(data_dir());
    ASSERT_TRUE(s.ok()) << s.error();
    state_ = *s;
    ASSERT_TRUE(state_->settings_set("theme", "dark").ok());
    driver_ = std::make_unique<CommandDriver>(table_);
    driver_->manage(state_);
  }
  // Runs in the reverse order of SetUp: the driver was given the shared state, so it goes first,
  // then the fixture's own reference, and the temporary home is torn down last, after the users of
  // its database.
  void TearDown() override {
    driver_.reset();
    state_.reset();
    TempHomeTest::TearDown();
  }

  CommandTable table_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<CommandDriver> driver_;
};

struct DispatchCase {
  const char* what;
  const char* name;
  const char* args;  // nullptr: the call carries bytes
  // False means that no command has this name. The test then goes on to the next row, so ok and
  // expect are not read in such rows.
  bool handled;
  bool ok;
  // ok: the answer's JSON text; failure: the failure text.
  const char* expect;
};

// The rows share one fixture and run from top to bottom, so a row sees what earlier ones stored.
// The set_setting rows write only key k, which keeps theme at "dark", and list_chats answers []
// because the one save_chat row before it is refused.
const DispatchCase kDispatchCases[] = {
    {"a name of 6 bytes", "abcdef", "{}", false, false, ""},
    {"a name of 27 bytes", "get_setting_get_setting_abc", "{}", false, false, ""},
    {"a capital letter", "Get_setting", R"({"key":"theme"})", false, false, ""},
    {"a trailing space", "get_setting ", R"({"key":"theme"})", false, false, ""},
    {"a prefix of a name", "get_settin", R"({"key":"theme"})", false, false, ""},
    {"the exact name", "get_setting", R"({"key":"theme"})", true, true, R"("dark")"},
    {"a key with no row", "get_setting", R"({"key":"nothing"})", true, true, "null"},
    {"a missing key", "get_setting", "{}", true, false, "command get_setting missing required key key"},
    {"a number for a text", "get_setting", R"({"key":5})", true, false,
     "invalid args `key` for command `get_setting`: invalid type: integer `5`, expected a string"},
    {"null for a required argument", "list_activity", R"({"limit":null})", true, false,
     "invalid args `limit` for command `list_activity`: invalid type: null, expected u32"},
    {"a negative width", "list_activity", R"({"limit":-1})", true, false,
     "invalid args `limit` for command `list_activity`: invalid value: integer `-1`, expected u32"},
    {"null for an optional argument", "test_optional", R"({"path":null})", true, true, R"("not given")"},
    {"an optional argument left out", "test_optional", "{}", true, true, R"("not given")"},
    {"an optional argument given", "test_optional", R"({"path":"/x"})", true, true, R"("/x")"},
    {"extra members are ignored", "get_setting", R"({"key":"theme","other":[1,2],"id":"x"})", true, true,
     R"("dark")"},
    {"a body with no result answers null", "set_setting", R"({"key":"k","value":{"b":1}})", true, true, "null"},
    {"a void body answers null", "test_no_result", R"({"n":1})", true, true, "null"},
    {"null as a free JSON value", "set_setting", R"({"key":"k","value":null})", true, true, "null"},
    {"a free JSON value left out", "set_setting", R"({"key":"k"})", true, false,
     "command set_setting missing required key value"},
    {"a record with a field missing", "save_chat", R"({"chat":{"id":"c1"}})", true, false,
     "invalid args `chat` for command `save_chat`: missing field `title`"},
    {"a bytes payload", "get_setting", nullptr, true, false,
     "invalid args `key` for command `get_setting`: the call carried a bytes payload, not an argument object"},
    {"no argument is read from bytes", "list_chats", nullptr, true, true, "[]"},
    {"arguments that are not an object", "get_setting", "[1]", true, false,
     "invalid args `key` for command `get_setting`: invalid type: a sequence, expected an argument object"},
    {"the first failure stops decoding", "test_first_failure", R"({"a":"x","b":"y"})", true, false,
     "invalid args `a` for command `test_first_failure`: invalid type: string \"x\", expected u32"},
    {"a state that is not managed", "test_unmanaged", "{}", true, false,
     "state not managed for field `missing` on command `test_unmanaged`: the state `NotRegistered` is not managed"},
    {"a body's error text", "test_body_error", "{}", true, false, "That collection no longer exists."},
    {"a body that throws", "test_throws", R"({"what":"disk on fire"})", true, false,
     "command `test_throws` failed: disk on fire"},
    {"a failure given as an object", "test_raw_failure", "{}", true, false,
     R"({"kind":"failed","message":"no device"})"},
    {"a channel that is not a reference", "test_channel_arg", R"({"onEvent":5})", true, false,
     "invalid args `onEvent` for command `test_channel_arg`: invalid type: integer `5`, expected a channel reference"},
    {"a channel reference without its id", "test_channel_arg", R"({"onEvent":{}})", true, false,
     "invalid args `onEvent` for command `test_channel_arg`: missing field `__channel`"},
    {"a channel the transport does not know", "test_channel_arg", R"({"onEvent":{"__channel":99}})", true, false,
     "invalid args `onEvent` for command `test_channel_arg`: no channel 99 was made for this call"},
    {"a channel reference", "test_channel_arg", R"({"onEvent":{"__channel":1}})", true, true, "true"},
    {"the calling window", "test_window", "{}", true, true, R"("main")"},
    {"an async command's value", "test_async_echo", R"({"text":"hi"})", true, true, R"("hi")"},
    {"an async command's missing argument", "test_async_echo", "{}", true, false,
     "command test_async_echo missing required key text"},
    {"a later value", "test_later", R"({"n":21})", true, true, "42"},
    {"a later failure", "test_later_failed", "{}", true, false, "The model is not installed."},
    {"a promise nobody kept", "test_abandoned", "{}", true, false, "The work ended without giving an answer."},
};

TEST_F(CommandTableTest, DispatchCases) {
  // Must come before the loop: the row that passes channel 99 expects the driver to deny knowing
  // it, while channel 1 is accepted.
  driver_->refuse_channel(99);
  for (const auto& c : kDispatchCases) {
    SCOPED_TRACE(c.what);
    // A null args pointer selects the call that carries bytes. Both branches wait for the answer,
    // so sync and async commands are checked alike.
    Answer a = c.args ? driver_->call(c.name, c.args) : driver_->start_bytes(c.name).wait();
    ASSERT_EQ(a.handled, c.handled) << c.name;
    if (!c.handled) continue;
    ASSERT_EQ(a.ok, c.ok) << a;
    if (c.ok) EXPECT_EQ(json::write(a.value), c.expect);
    else EXPECT_EQ(a.error(), c.expect);
  }
}

// Each argument is held to its limit before anything is decoded: a name to 4 KiB, a text to what
// its command's catalogue entry states, a record to 1 MiB. One byte under works; one over is
// refused with a sentence naming the key, and nothing is stored.
TEST_F(CommandTableTest, ArgumentsAreHeldToTheirLimitsByKind) {
  // Counts the characters of the text alone, without the JSON quotes: text(4096) is exactly 4 KiB
  // and passes, text(4097) does not.
  const auto text = [](std::size_t n) { return json::Ordered(std::string(n, 'x')); };
  // Sizes both limits of a list. 200 names of 4096 bytes make 819,200 bytes and pass; 300 names of
  // 4000 bytes each fit the name limit but make 1,200,000, over the 1,048,576 of 1 MiB.
  const auto names = [](std::size_t count, std::size_t each) {
    json::Ordered a = json::Ordered::array();
    for (std::size_t i = 0; i < count; ++i) a.push_back(std::string(each, 'n'));
    return a;
  };
  // A record of about n bytes as written: {"t":"xx..."}.
  const auto record = [](std::size_t n) { return json::Ordered{{"t", std::string(n - 8, 'r')}}; };
  struct Case {
    const char* what;
    const char* command;
    json::Ordered args;
    const char* refusal;  // nullptr: answered as usual
  } cases[] = {
      {"a name at its limit", "get_setting", {{"key", text(4096)}}, nullptr},
      {"a name past it", "get_setting", {{"key", text(4097)}}, "key is longer than 4 KiB."},
      {"a name that is not a text is measured too", "get_setting", {{"key", names(1, 5000)}},
       "key is longer than 4 KiB."},
      {"a number given as a long text", "list_activity", {{"limit", text(5000)}}, "limit is longer than 4 KiB."},
      {"an optional name past its limit", "test_optional", {{"path", text(4097)}}, "path is longer than 4 KiB."},
      {"a text at its stated limit", "log_activity",
       {{"level", "info"}, {"source", "t"}, {"text", text(64 * 1024)}}, nullptr},
      {"a text past it", "log_activity", {{"level", "info"}, {"source", "t"}, {"text", text(64 * 1024 + 1)}},
       "text is longer than 64 KiB."},
      {"a name beside a long text keeps its own limit", "log_activity",
       {{"level", "info"}, {"source", text(4097)}, {"text", "x"}}, "source is longer than 4 KiB."},
      {"a list of names", "test_names", {{"ids", names(200, 4096)}}, nullptr},
      {"a list with one name too long", "test_names", {{"ids", names(2, 4097)}}, "ids is longer than 4 KiB."},
      {"a list of names past its whole limit", "test_names", {{"ids", names(300, 4000)}},
       "ids is longer than 1 MiB."},
      {"a record under its limit", "test_record", {{"record", record(1024 * 1024 - 64)}}, nullptr},
      {"a record past it", "test_record", {{"record", record(1024 * 1024 + 64)}}, "record is longer than 1 MiB."},
      {"a channel reference padded out", "test_channel_arg",
       {{"onEvent", {{"__channel", 1}, {"pad", text(5000)}}}}, "onEvent is longer than 4 KiB."},
      {"a long member that is no argument is not looked at", "get_setting",
       {{"key", "theme"}, {"other", text(5u << 20)}}, nullptr},
  };
  // A refused row must fail with exactly its sentence; for the others only success counts, not the
  // value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer a = driver_->call_json(c.command, c.args);
    ASSERT_TRUE(a.handled);
    if (c.refusal) {
      ASSERT_FALSE(a.ok);
      EXPECT_EQ(a.error(), c.refusal);
    } else {
      EXPECT_TRUE(a.ok) << a;
    }
  }
  // Only the text within its limit was logged.
  auto listed = list_activity(*state_, 10);
  ASSERT_TRUE(listed.ok());
  // Three rows call log_activity, and two of them are refused, one for text and one for source. A
  // second entry here would mean that a refused call still reached the body.
  EXPECT_EQ(listed->size(), 1u);
}

// The unit is the largest that divides the limit evenly: 4096 is 4 KiB and 64u << 20 is 64 MiB,
// but 1536 would be one and a half KiB and so is given in bytes.
TEST(CommandTableSizes, TheRefusalWordsItsLimit) {
  EXPECT_EQ(detail::too_long_text("name", 4096), "name is longer than 4 KiB.");
  EXPECT_EQ(detail::too_long_text("messages", 64u << 20), "messages is longer than 64 MiB.");
  EXPECT_EQ(detail::too_long_text("id", 100), "id is longer than 100 bytes.");
  EXPECT_EQ(detail::too_long_text("id", 1536), "id is longer than 1536 bytes.");
}

TEST_F(CommandTableTest, FailedDecodingChangesNothing) {
  // set_setting with a bad key type must not store anything; the value stays as it was.
  EXPECT_FALSE(driver_->call("set_setting", R"({"key":7,"value":"light"})").ok);
  // Here the key is missing instead of having the wrong type. The value is valid in both calls, so
  // a body run too early would have something to store.
  EXPECT_FALSE(driver_->call("set_setting", R"({"value":"light"})").ok);
  EXPECT_EQ(json::write(driver_->ok("get_setting", R"({"key":"theme"})")), R"("dark")");
}

TEST_F(CommandTableTest, SettingsRoundTripThroughTheTable) {
  driver_->ok("set_setting", R"({"key":"layout","value":{"z":1,"a":[true,null]}})");
  // Stored in sorted form, whatever order the page sent.
  EXPECT_EQ(json::write(driver_->ok("get_setting", R"({"key":"layout"})")), R"({"a":[true,null],"z":1})");
}

// On a thread that may run them (a browser request thread), the read-only commands read through
// the database's read connections: each sees the write whose answer came just before it, also
// while other such threads write and read at once.
TEST_F(CommandTableTest, ReadOnlyCommandsOnRequestThreadsSeeTheWriteAnsweredBefore) {
  const std::string project = (data_dir() / "proj").string();
  std::filesystem::create_directories(project);
  // Each row is a write followed by the read that must show it. Order matters for the two
  // save_chat rows: both use id c1, so the second replaces the title, and list_chats must show the
  // new one.
  struct Case {
    const char* write;
    std::string write_args;
    const char* read;
    std::string read_args;
    std::string expect;  // a text the read's answer must hold
  } cases[] = {
      {"set_setting", R"({"key":"k","value":"new"})", "get_setting", R"({"key":"k"})", R"("new")"},
      {"save_chat",
       R"({"chat":{"id":"c1","title":"T","model":"m","messages":[],"created_at":"a","updated_at":"b"}})",
       "get_chat", R"({"id":"c1"})", R"("id":"c1")"},
      {"save_chat",
       R"({"chat":{"id":"c1","title":"Renamed","model":"m","messages":[],"created_at":"a","updated_at":"c"}})",
       "list_chats", "{}", R"("title":"Renamed")"},
      {"add_project", R"({"path":")" + project + R"("})", "list_projects", "{}", project},
      {"log_activity", R"({"level":"info","source":"test","text":"just now"})", "list_activity",
       R"({"limit":1})", R"("text":"just now")"},
  };
  // Counted across threads and checked once after the joins.
  std::atomic<int> wrong{0};
  std::vector<std::thread> others;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads start. Each thread has
    // its own key, so the only value it may read back is the one it has just written.
    others.emplace_back([&, t] {
      // Permission belongs to the calling thread, so each thread asks for itself. Without it,
      // every read would go to the serial command thread and the read connections would not be
      // tried. A read may still go there while another thread's write is queued.
      Runtime::allow_commands_here();
      const std::string key = "thread" + std::to_string(t);
      for (int i = 0; i < 40; ++i) {
        driver_->ok("set_setting", R"({"key":")" + key + R"(","value":)" + std::to_string(i) + "}");
        // The value was sent as a bare number, so the answer's JSON is the same digits: after
        // writing 17 the read must give 17, and 16 would be a stale read.
        if (json::write(driver_->ok("get_setting", R"({"key":")" + key + R"("})")) != std::to_string(i)) ++wrong;
      }
    });
  }
  std::thread caller([&] {
    Runtime::allow_commands_here();
    for (const auto& c : cases) {
      driver_->ok(c.write, c.write_args);
      const std::string got = json::write(driver_->ok(c.read, c.read_args));
      EXPECT_NE(got.find(c.expect), std::string::npos) << c.read << " after " << c.write << ": " << got;
    }
  });
  caller.join();
  // The threads use driver_ and wrong by reference, so they must end before the count is read and
  // the test returns.
  for (auto& o : others) o.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(CommandTableTest, AsyncMissingArgumentIsAnsweredFromItsTask) {
  // Hold every worker so no task can start, then call: the table has taken the call and
  // answered nothing yet; the failure comes once the task runs.
  // The hold lives as long as the tasks that use it, and the call is made only once both
  // workers are inside it.
  struct Hold {
    std::mutex m;
    // One condition variable serves both directions: the test waits for holding to reach 2, the
    // workers wait for release. That is why notify_all is used, as notify_one could wake a thread
    // whose condition is still false.
    std::condition_variable cv;
    int holding = 0;
    bool release = false;
  };
  auto hold = std::make_shared<Hold>();
  // Must equal the number of workers. With fewer holds a free worker could run the call at once,
  // and the check that nothing is answered yet would fail by chance.
  for (int i = 0; i < 2; ++i) {  // the test app's worker count
    driver_->app().runtime().spawn([hold] {
      std::unique_lock lk(hold->m);
      ++hold->holding;
      hold->cv.notify_all();
      // Waiting gives up the mutex, which lets the second worker in to count itself. The time
      // limit frees the workers even if the test stops early and never sets release.
      hold->cv.wait_for(lk, mv::testing::kWait, [&] { return hold->release; });
    });
  }
  {
    std::unique_lock lk(hold->m);
    ASSERT_TRUE(hold->cv.wait_for(lk, mv::testing::kWait, [&] { return hold->holding == 2; }));
  }
  auto call = driver_->start("test_async_echo", "{}");
  EXPECT_TRUE(call.handled());
  // Certain, not a matter of timing: both workers are held, so the task that would find the
  // missing argument cannot have started.
  EXPECT_FALSE(call.answered());
  {
    std::lock_guard lk(hold->m);
    hold->release = true;
  }
  hold->cv.notify_all();
  Answer a = call.wait();
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.error(), "command test_async_echo missing required key text");
}

// A bad declaration throws when it is made, not when it is called. The names refused for their
// length have 5 and 28 bytes, and the duplicate is refused although its body differs. The final
// size of 1 shows that no refused declaration left an entry behind.
TEST(CommandTableDeclaration, RefusesBadDeclarations) {
  CommandTable t;
  t.sync("get_setting", [] { return 1; });
  EXPECT_THROW(t.sync("get_setting", [] { return 2; }), std::logic_error);
  EXPECT_THROW(t.async("short", [] { return 1; }), std::logic_error);
  EXPECT_THROW(t.sync("a_name_that_is_much_too_long", [] { return 1; }), std::logic_error);
  EXPECT_EQ(t.size(), 1u);
}

// A second object of the same type is turned down with false and the first stays in place, so get
// still gives 1.
TEST(StateRegistry, FirstRegistrationWins) {
  StateRegistry r;
  EXPECT_FALSE(r.has<int>());
  EXPECT_TRUE(r.manage(std::make_shared<int>(1)));
  EXPECT_FALSE(r.manage(std::make_shared<int>(2)));
  EXPECT_EQ(*r.get<int>(), 1);
}

TEST(ResultJson, ValuesBecomeJson) {
  // Its keys are deliberately out of alphabetical order: json::Ordered must keep b before a, while
  // the json::Value checked at the end of the test comes out sorted.
  struct Rec {
    json::Ordered to_json() const { return json::Ordered{{"b", 1}, {"a", 2}}; }
  };
  EXPECT_EQ(json::write(to_json_value(std::vector<Rec>{Rec{}})), R"([{"b":1,"a":2}])");
  EXPECT_EQ(json::write(to_json_value(std::optional<Rec>{})), "null");
  EXPECT_EQ(json::write(to_json_value(std::map<std::string, std::optional<int>>{{"x", 1}, {"y", {}}})),
            R"({"x":1,"y":null})");
  // The float must be written with its own shortest digits. Widened to double first, 0.1f would
  // come out as 0.10000000149011612.
  EXPECT_EQ(json::write(to_json_value(0.1f)), "0.1");
  // A whole double keeps its ".0", so it still reads as a floating-point number and not as an
  // integer.
  EXPECT_EQ(json::write(to_json_value(40.0)), "40.0");
  EXPECT_EQ(json::write(to_json_value(json::Value{{"z", 1}, {"a", 2}})), R"({"a":2,"z":1})");
}

}  // namespace
}  // namespace mv::app
