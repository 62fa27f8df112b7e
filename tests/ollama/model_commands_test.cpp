// The local model commands through the command table, against the HTTP stand-in.

#include "ollama/model_commands.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/activity.hpp"
#include "app/app_state.hpp"
#include "app/command_catalogue.hpp"
#include "app/command_table.hpp"
#include "support/command_driver.hpp"
#include "support/fake_runtime_admin.hpp"
#include "support/standin.hpp"
#include "support/app_test.hpp"
#include "support/temp_home.hpp"

namespace mv::ollama {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace t = mv::testing;

// Drives the commands registered below through the base fixture's table and driver, and reads the
// activity log as flat strings, so that one comparison covers level, source, text and order.
class ModelCommandsTest : public mv::testing::AppTest {
 protected:
  void register_commands(app::CommandTable& table) override { register_model_commands(table); }
  void set_endpoint(const std::string& v) { ASSERT_TRUE(state().settings_set("endpoint", v).ok()); }

  // The activity entries, oldest first, as "level source text".
  std::vector<std::string> activity() {
    std::vector<std::string> out;
    for (const auto& e : activity_entries()) out.push_back(e.level + " " + e.source + " " + e.text);
    return out;
  }
};

TEST_F(ModelCommandsTest, RegisteredAsCatalogued) {
  EXPECT_THAT(app::catalogue_mismatches(table()), IsEmpty());
}

TEST_F(ModelCommandsTest, StatusOfAStoppedRuntime) {
  const std::string base = t::closed_address();
  set_endpoint(base);
  // A stopped runtime is a successful answer for this command, with the failure inside the record;
  // ok() would not do for list_models, which turns the same failure into a command error.
  const json::Ordered v = driver().ok("ollama_status");
  EXPECT_EQ(json::write(v), R"({"connected":false,"version":null,"endpoint":")" + base +
                                R"(","error":"Could not connect to Ollama at )" + base + R"(. Is it running?"})");
}

TEST_F(ModelCommandsTest, ListModelsAnswersTheArrayOrTheError) {
  t::Standin s(t::script({t::tags({})}));
  set_endpoint(s.base_url());
  EXPECT_EQ(json::write(driver().ok("list_models")), "[]");

  s.set_script(t::script({t::tags({t::tag("a:1b", 10), t::tag("b:2b", 20)})}));
  const json::Ordered v = driver().ok("list_models");
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0]["name"], "a:1b");
  EXPECT_EQ(v[1]["size"], 20);

  // The address now has nobody listening, so the list fails as a command error and not as an empty
  // array, which above means a running runtime without models.
  set_endpoint(t::closed_address());
  EXPECT_THAT(driver().err("list_models"), ::testing::HasSubstr("Is it running?"));
}

TEST_F(ModelCommandsTest, ModelDetailsAnswersTheRecordOrTheRuntimesRefusal) {
  t::Standin s(t::script({t::show(json::parse(R"({"capabilities":["completion","vision"]})").value())}));
  set_endpoint(s.base_url());
  EXPECT_EQ(json::write(driver().ok("model_details", R"({"name":"gemma3"})")),
            R"({"name":"gemma3","capabilities":["completion","vision"],"context_length":null,"license":null})");

  s.set_script(t::script({t::show(json::Ordered{{"error", "model 'gemma9' not found"}}, 404)}));
  EXPECT_EQ(driver().err("model_details", R"({"name":"gemma9"})"),
            "Ollama: model 'gemma9' not found (HTTP 404 Not Found)");
  // Looking up details leaves the log alone, even when the runtime refused, as in the second call.
  EXPECT_THAT(activity(), IsEmpty());
}

TEST_F(ModelCommandsTest, DeleteModelSendsTheNameAndLogsTheOutcome) {
  // Each later set_script changes the reply on the same address, so the endpoint is set just once.
  // The request at index 0 is the one from the first delete.
  t::Standin s(t::script({t::delete_model(200)}));
  set_endpoint(s.base_url());
  EXPECT_TRUE(driver().ok("delete_model", R"({"name":"old:7b"})").is_null());
  const auto req = s.requests().at(0);
  EXPECT_EQ(req.at("method"), "DELETE");
  EXPECT_EQ(req.at("path"), "/api/delete");
  EXPECT_EQ(req.at("body"), R"({"model":"old:7b"})");

  s.set_script(t::script({t::delete_model(404, "model 'gone:1b' not found")}));
  EXPECT_EQ(driver().err("delete_model", R"({"name":"gone:1b"})"),
            "Ollama: model 'gone:1b' not found (HTTP 404 Not Found)");

  // No message is given for this reply, so the error consists of the status alone.
  s.set_script(t::script({t::delete_model(500)}));
  EXPECT_EQ(driver().err("delete_model", R"({"name":"x"})"), "Ollama returned HTTP 500 Internal Server Error");

  // Each delete that got an HTTP reply leaves one entry: info for success, error for a refusal.
  // The error entry puts the model's name before the same sentence that the command answered.
  EXPECT_THAT(activity(), ElementsAre("info models Deleted old:7b",
                                      "error models Delete of gone:1b failed: Ollama: model 'gone:1b' not found (HTTP "
                                      "404 Not Found)",
                                      "error models Delete of x failed: Ollama returned HTTP 500 Internal Server Error"));
}

TEST_F(ModelCommandsTest, DeleteWithoutAReplyOrAUsableEndpointLogsNothing) {
  // The two failures here happen before there is an HTTP reply, first through a scheme that is not
  // accepted and then through a closed port. The caller gets the sentence, but the log stays
  // empty.
  set_endpoint("ftp://box");
  EXPECT_EQ(driver().err("delete_model", R"({"name":"x"})"),
            "Invalid Ollama endpoint \"ftp://box\": it must start with http:// or https://");
  const std::string base = t::closed_address();
  set_endpoint(base);
  EXPECT_EQ(driver().err("delete_model", R"({"name":"x"})"), "Could not connect to Ollama at " + base + ". Is it running?");
  EXPECT_THAT(activity(), IsEmpty());
}

TEST_F(ModelCommandsTest, ARuntimeAddressPasswordIsShownNowhere) {
  // Started with no routes because the replies have to contain the server's own address, which is
  // known only once it is running.
  t::Standin s(t::script({}));
  const std::string hostport = s.base_url().substr(std::string("http://").size());
  const std::string with_password = "http://runtime:s3cr3t@" + hostport;
  // The credentials occur twice, once as a bare user:password pair and once inside an address, so
  // hiding just one of the two forms is not enough.
  const std::string echo = "unauthorized: runtime:s3cr3t at " + with_password;
  s.set_script(t::script({t::route("GET", "/api/version", t::text_reply(echo, 401)),
                          t::route("GET", "/api/tags", t::text_reply(echo, 401)),
                          t::delete_model(401, echo)}));
  set_endpoint(with_password);
  // The elements are evaluated from left to right, so the first answer is the status record, which
  // the endpoint check after the loop relies on.
  const std::string answers[] = {json::write(driver().ok("ollama_status")), driver().err("list_models"),
                                 driver().err("delete_model", R"({"name":"x"})")};
  for (const auto& a : answers) {
    EXPECT_EQ(a.find("s3cr3t"), std::string::npos) << a;
    // The mark must be present too. An answer that dropped the runtime's text altogether would
    // pass the check above it but fail here.
    EXPECT_NE(a.find("[redacted]"), std::string::npos) << a;
  }
  // The endpoint field shows the address with the user part removed, not replaced by a mark.
  EXPECT_NE(answers[0].find(R"("endpoint":"http://)" + hostport + "\""), std::string::npos) << answers[0];
  for (const auto& line : activity()) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
  // The request itself still carries the credentials.
  EXPECT_FALSE(s.requests().empty());
}

TEST_F(ModelCommandsTest, CancelPullOfANameNotDownloadingChangesNothing) {
  // Stands for a running download: the test holds the guard under "pull:" and the name, the key
  // that cancel_pull looks for. Cancelling "idle" must not touch it, while cancelling "other" sets
  // it.
  const app::CancelGuard other = state().cancels.register_key("pull:other");
  EXPECT_TRUE(driver().ok("cancel_pull", R"({"name":"idle"})").is_null());
  EXPECT_FALSE(other.cancelled());
  EXPECT_TRUE(driver().ok("cancel_pull", R"({"name":"other"})").is_null());
  EXPECT_TRUE(other.cancelled());
}

TEST_F(ModelCommandsTest, MissingArgumentsFailBeforeTheBody) {
  // No endpoint or server is set up in this test, so the errors must come from reading the
  // arguments. In the second call the name is there, and the missing progress channel is reported.
  EXPECT_EQ(driver().err("delete_model", "{}"), "command delete_model missing required key name");
  EXPECT_EQ(driver().err("pull_model", R"({"name":"x"})"), "command pull_model missing required key onProgress");
}

}  // namespace
}  // namespace mv::ollama
