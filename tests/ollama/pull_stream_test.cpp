// Model downloads: the streamed progress lines of the runtime become channel events and
// activity entries; cancel, refusals, stalls and cut connections end them with one error event.

#include "ollama/pull.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/activity.hpp"
#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "ollama/model_commands.hpp"
#include "support/command_driver.hpp"
#include "support/fake_runtime_admin.hpp"
#include "support/standin.hpp"
#include "support/app_test.hpp"
#include "support/temp_home.hpp"

namespace mv::ollama {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::StartsWith;
namespace t = mv::testing;

class PullTest : public mv::testing::AppTest {
 protected:
  void register_commands(app::CommandTable& table) override { register_model_commands(table); }
  // ASSERT_TRUE in a helper leaves only the helper: a refused setting marks the test as failed,
  // but the test goes on with the old endpoint.
  void set_endpoint(const std::string& v) { ASSERT_TRUE(state().settings_set("endpoint", v).ok()); }

  // Runs pull_model through the table on a fresh channel; its events as compact JSON texts.
  std::vector<std::string> pull(const std::string& name) {
    // A new number per call keeps the events of an earlier download in the same test out of the
    // returned list. Tests that start the command themselves pick their own numbers and don't mix
    // them with this counter.
    const std::uint64_t ch = next_channel_++;
    json::Ordered args = json::Ordered::object();
    args["name"] = name;
    args["onProgress"] = json::Ordered{{"__channel", ch}};
    const t::Answer a = driver().call_json("pull_model", args);
    // The command answers ok with null even when the download fails. Failures are seen only in the
    // events and the activity entries, so these checks hold for refused and broken downloads too.
    EXPECT_TRUE(a.ok) << a;
    EXPECT_TRUE(a.value.is_null()) << a;
    return texts(driver().channel(ch).data());
  }

  // Comparing written text rather than trees also pins the order of the keys, with "type" first.
  static std::vector<std::string> texts(const std::vector<json::Ordered>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(json::write(e));
    return out;
  }

  // Joins level and text with one space, as in "info Pulling m". The tests expect the start entry
  // before the outcome.
  std::vector<std::string> activity() {
    std::vector<std::string> out;
    for (const auto& e : activity_entries()) out.push_back(e.level + " " + e.text);
    return out;
  }
  // Deletes the rows straight from the database, since the tests expect exact lists of entries.
  void clear_activity() {
    state().db.with([](app::Connection& c) { c.exec("DELETE FROM activity"); });
  }
  std::uint64_t next_channel_ = 1;
};

// Expected when the body ends normally but held neither a success nor a complete error line.
constexpr const char* kEndedEarly = R"({"type":"error","message":"Download ended before Ollama reported success."})";
constexpr const char* kDone = R"({"type":"done"})";

TEST_F(PullTest, StreamedLinesBecomeEventsAndEntries) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    // False leaves the last text without its line feed. Such a rest still counts when it says
    // success, but an error in it is not reported.
    bool last_newline;
    std::vector<std::string> events;
    std::string outcome;  // the last activity entry
  };
  // The activity entry repeats the message of the error event behind "Pull of m failed: ".
  const std::string failed_early = "error Pull of m failed: Download ended before Ollama reported success.";
  // Counts pass through only as whole numbers that are not negative: 100 and 400 stay, 1.5 and -3
  // become null. The digest is not passed on. An error line beats a status in the same line and
  // ends the events, so the success after it adds no done. Success does not end the reading: an
  // error after it gives both events, and the activity entry reports the failure.
  const Case cases[] = {
      {"progress without success",
       {R"({"status":"pulling manifest"})", R"({"status":"pulling 6a0746a1ec1a","digest":"sha256:6a07","completed":100,"total":400})"},
       true,
       {R"({"type":"progress","status":"pulling manifest","completed":null,"total":null})",
        R"({"type":"progress","status":"pulling 6a0746a1ec1a","completed":100,"total":400})", kEndedEarly},
       failed_early},
      {"success as the last text without a line feed",
       {R"({"status":"verifying sha256 digest"})", R"({"status":"success"})"},
       false,
       {R"({"type":"progress","status":"verifying sha256 digest","completed":null,"total":null})", kDone},
       "info Pulled m"},
      {"an error as the last text without a line feed is dropped",
       {R"({"status":"writing manifest"})", R"({"error":"late"})"},
       false,
       {R"({"type":"progress","status":"writing manifest","completed":null,"total":null})", kEndedEarly},
       failed_early},
      {"fractional and negative counts are null",
       {R"({"status":"pulling x","completed":1.5,"total":-3})", R"({"status":"success"})"},
       true,
       {R"({"type":"progress","status":"pulling x","completed":null,"total":null})", kDone},
       "info Pulled m"},
      {"lines that say nothing send nothing",
       {"not json", R"({"digest":"sha256:1"})", R"(["status"])", R"({"status":7})", "   ", R"({"status":"success"})"},
       true,
       {kDone},
       "info Pulled m"},
      {"a line with an error and a status is an error",
       {R"({"status":"pulling","error":"pull model manifest: file does not exist"})", R"({"status":"success"})"},
       true,
       {R"({"type":"error","message":"Ollama: pull model manifest: file does not exist"})"},
       "error Pull of m failed: Ollama: pull model manifest: file does not exist"},
      {"an error after success still fails the download",
       {R"({"status":"success"})", R"({"error":"disk full"})"},
       true,
       {kDone, R"({"type":"error","message":"Ollama: disk full"})"},
       "error Pull of m failed: Ollama: disk full"},
      {"an empty stream",
       {},
       true,
       {kEndedEarly},
       failed_early},
  };
  t::Standin s;
  set_endpoint(s.base_url());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    s.set_script(t::script({t::pull(c.lines, c.last_newline)}));
    // Without this the second case would find four entries instead of two.
    clear_activity();
    EXPECT_THAT(pull("m"), ElementsAreArray(c.events));
    const auto entries = activity();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], "info Pulling m");
    EXPECT_EQ(entries[1], c.outcome);
  }
  // The first recorded request is enough, as each case asks for the same model. The "name"
  // argument of the command travels as "model" in the request body.
  const auto req = s.requests().at(0);
  EXPECT_EQ(req.at("method"), "POST");
  EXPECT_EQ(req.at("path"), "/api/pull");
  EXPECT_EQ(req.at("body"), R"({"model":"m","stream":true})");
}

TEST_F(PullTest, LinesSplitAcrossChunksAreReadWhole) {
  json::Ordered reply = json::Ordered::object();
  // The cuts fall inside the status text, and between a key and its colon. The first line ends in
  // CRLF, the second in a bare line feed. Joined, the three chunks hold two lines: one progress
  // and one success.
  reply["chunks"] = json::Ordered::array({R"({"status":"pull)", "ing ab\"}\r\n{\"status\"", ":\"success\"}\n"});
  t::Standin s(t::script({t::route("POST", "/api/pull", reply)}));
  set_endpoint(s.base_url());
  EXPECT_THAT(pull("m"), ElementsAre(R"({"type":"progress","status":"pulling ab","completed":null,"total":null})", kDone));
}

TEST_F(PullTest, RefusalAndUnreachableRuntime) {
  // A refusal with a status code gets that code and its reason appended to the runtime's text. An
  // error line within a stream has no such suffix.
  t::Standin s(t::script({t::route("POST", "/api/pull", t::json_reply(json::Ordered{{"error", "pull model manifest: file does not exist"}}, 500))}));
  set_endpoint(s.base_url());
  // The raw string needs the x delimiter because the message ends in a parenthesis followed by a
  // quote, which would close a plain one.
  EXPECT_THAT(pull("nope"),
              ElementsAre(R"x({"type":"error","message":"Ollama: pull model manifest: file does not exist (HTTP 500 Internal Server Error)"})x"));
  EXPECT_THAT(activity(), ElementsAre("info Pulling nope",
                                      "error Pull of nope failed: Ollama: pull model manifest: file does not exist (HTTP "
                                      "500 Internal Server Error)"));

  clear_activity();
  const std::string base = t::closed_address();
  // The start entry is written even when no connection can be made, so both entries are expected
  // here.
  set_endpoint(base);
  const std::string msg = "Could not connect to Ollama at " + base + ". Is it running?";
  EXPECT_THAT(pull("m"), ElementsAre(R"({"type":"error","message":")" + msg + R"("})"));
  EXPECT_THAT(activity(), ElementsAre("info Pulling m", "error Pull of m failed: " + msg));
}

TEST_F(PullTest, ARuntimeAddressPasswordIsShownNowhere) {
  t::Standin s(t::script({}));
  // Cuts off the scheme so that user name and password can be put in front of host and port.
  const std::string hostport = s.base_url().substr(std::string("http://").size());
  const std::string with_password = "http://runtime:s3cr3t@" + hostport;
  // Holds the password twice, once as a bare user and password pair and once inside the full
  // address. Masking only the address would leave the first one readable.
  const std::string echo = "unauthorized: runtime:s3cr3t at " + with_password;
  set_endpoint(with_password);
  struct Case {
    const char* what;
    std::string script;
  };
  // The two cases reach the message by different ways: the body of a 401 reply in plain text, and
  // a JSON error line in the stream.
  const Case cases[] = {
      {"a refusal that echoes the address", t::script({t::route("POST", "/api/pull", t::text_reply(echo, 401))})},
      {"an error line that echoes it", t::script({t::pull({json::write(json::Ordered{{"error", echo}})}, true)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    s.set_script(c.script);
    clear_activity();
    const auto events = pull("m");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].find("s3cr3t"), std::string::npos) << events[0];
    // The marker proves that the echoed text was masked and not simply left out.
    EXPECT_NE(events[0].find("[redacted]"), std::string::npos) << events[0];
    for (const auto& line : activity()) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
  }
  // The request itself still carries the credentials.
  EXPECT_FALSE(s.requests().empty());
}

TEST_F(PullTest, UnusableEndpointSendsTheErrorAndLogsNothing) {
  // The setting is accepted as it stands and refused only when the download starts. That happens
  // before the start entry is written, unlike a failed connection.
  set_endpoint("http://");
  EXPECT_THAT(pull("m"),
              ElementsAre(R"({"type":"error","message":"Invalid Ollama endpoint \"http://\": missing or malformed host"})"));
  EXPECT_THAT(activity(), IsEmpty());
}

TEST_F(PullTest, CancelBeforeTheRuntimeAnswers) {
  t::Standin s(t::script({t::pull_hang()}));
  set_endpoint(s.base_url());
  json::Ordered args = json::parse(R"({"name":"big:70b","onProgress":{"__channel":9}})").value();
  // Returns while the command is still running, which lets the test send the cancel from this
  // thread.
  t::PendingCall call = driver().start_json("pull_model", args);
  // Cancel once the request has reached the runtime.
  for (int i = 0; i < 400 && s.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  // The loop above gives up after 400 rounds of 25 ms, about ten seconds. Going on without a
  // request would test a cancel before the download had begun.
  ASSERT_FALSE(s.requests().empty());
  EXPECT_FALSE(call.answered());
  EXPECT_TRUE(driver().ok("cancel_pull", R"({"name":"big:70b"})").is_null());
  const t::Answer a = call.wait();
  // A cancelled download still answers ok with null, like a finished one.
  EXPECT_TRUE(a.ok && a.value.is_null()) << a;
  // The channel gets an error event, while the activity entry has the level warn and its own
  // wording.
  EXPECT_THAT(texts(driver().channel(9).data()), ElementsAre(R"({"type":"error","message":"Download cancelled."})"));
  EXPECT_THAT(activity(), ElementsAre("info Pulling big:70b", "warn Pull of big:70b cancelled"));
}

TEST_F(PullTest, CancelDuringTheStream) {
  json::Ordered reply = json::Ordered::object();
  reply["chunks"] = json::Ordered::array({"{\"status\":\"pulling manifest\"}\n"});
  // After its one line the reply stays open and silent, so only the cancel can end the download.
  reply["end"] = "hang";
  t::Standin s(t::script({t::route("POST", "/api/pull", reply)}));
  set_endpoint(s.base_url());
  json::Ordered args = json::parse(R"({"name":"m","onProgress":{"__channel":3}})").value();
  t::PendingCall call = driver().start_json("pull_model", args);
  // Waits for the progress event. A cancel sent earlier could arrive before the stream, and that
  // event would be missing from the list below.
  ASSERT_TRUE(driver().channel(3).wait_for(1));
  driver().ok("cancel_pull", R"({"name":"m"})");
  EXPECT_TRUE(call.wait().ok);
  EXPECT_THAT(texts(driver().channel(3).data()),
              ElementsAre(R"({"type":"progress","status":"pulling manifest","completed":null,"total":null})",
                          R"({"type":"error","message":"Download cancelled."})"));
}

// The two limits, shortened: a runtime that never answers, and one that goes quiet mid-stream.
TEST_F(PullTest, SilentRuntimeAndStalledStream) {
  // Both limits are equal, so the message alone tells which one ran out. pull_model is called
  // directly in order to pass them.
  const PullLimits quick{std::chrono::milliseconds(600), std::chrono::milliseconds(600)};
  t::Standin s(t::script({t::pull_hang()}));
  set_endpoint(s.base_url());
  auto ch = std::make_shared<t::RecordingChannel>();
  pull_model(state(), "m", ch, quick);
  EXPECT_THAT(texts(ch->data()), ElementsAre(R"({"type":"error","message":"Ollama did not start the download in time."})"));

  json::Ordered reply = json::Ordered::object();
  reply["chunks"] = json::Ordered::array({"{\"status\":\"pulling manifest\"}\n"});
  reply["end"] = "hang";
  s.set_script(t::script({t::route("POST", "/api/pull", reply)}));
  clear_activity();
  // A new recorder, since the first one still holds the event of the silent runtime.
  ch = std::make_shared<t::RecordingChannel>();
  pull_model(state(), "m", ch, quick);
  // The message is fixed text: it says 5 minutes although the limit here is 600 ms.
  EXPECT_THAT(texts(ch->data()),
              ElementsAre(R"({"type":"progress","status":"pulling manifest","completed":null,"total":null})",
                          R"({"type":"error","message":"Download stalled (no data for 5 minutes)."})"));
  EXPECT_THAT(activity(), ElementsAre("info Pulling m", "error Pull of m failed: Download stalled (no data for 5 minutes)."));
}

TEST_F(PullTest, CutConnectionInterruptsTheDownload) {
  json::Ordered reply = json::Ordered::object();
  reply["chunks"] = json::Ordered::array({"{\"status\":\"pulling manifest\"}\n"});
  // The connection is dropped before the body is complete. This gives a different message from a
  // body that ends normally without success.
  reply["end"] = "close";
  t::Standin s(t::script({t::route("POST", "/api/pull", reply)}));
  set_endpoint(s.base_url());
  const auto events = pull("m");
  ASSERT_EQ(events.size(), 2u);
  // Only the start is compared; the reason after the colon is left open.
  EXPECT_THAT(events[1], StartsWith(R"({"type":"error","message":"Download interrupted: )"));
}

TEST_F(PullTest, AClosedPageDoesNotStopTheDownload) {
  // Throws on each event. The download has to swallow that and read on to the success line.
  struct Throwing : app::Channel {
    void send(const json::Ordered&) override { throw std::runtime_error("page closed"); }
    void send_bytes(std::vector<std::uint8_t>) override {}
  };
  t::Standin s(t::script({t::pull({R"({"status":"pulling"})", R"({"status":"success"})"})}));
  set_endpoint(s.base_url());
  pull_model(state(), "m", std::make_shared<Throwing>());
  // With a channel that records nothing, the activity entries are the only proof that the download
  // ran to its end.
  EXPECT_THAT(activity(), ElementsAre("info Pulling m", "info Pulled m"));
}

}  // namespace
}  // namespace mv::ollama
