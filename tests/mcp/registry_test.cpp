// The registry of connected servers through its commands: connect, views, calls, a server that
// ends, disconnect, restart, and the shut-down of everything at exit.

#include <sys/stat.h>

#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "mcp/commands.hpp"
#include "mcp/registry.hpp"
#include "support/app_test.hpp"
#include "support/proc_scan.hpp"
#include "fixture.hpp"

namespace mv::mcp {
namespace {

using namespace mv::testing;
using namespace std::chrono_literals;

class McpRegistryTest : public AppTest {
 protected:
  void register_commands(app::CommandTable& t) override { register_mcp_commands(t); }
  void SetUp() override {
    AppTest::SetUp();
    registry = std::make_shared<McpRegistry>();
    driver().manage(registry);
    // The command table registered here also holds the commands that reveal files and open
    // folders, and those work through an Opener.
    driver().manage(std::make_shared<Opener>());
  }
  void configure(const std::vector<McpServer>& servers) {
    ASSERT_TRUE(update_mcp_servers([&](std::vector<McpServer>& list) -> Result<bool> {
      list = servers;
      return true;
    }));
  }
  McpServer named(McpServer s, const std::string& name) {
    s.name = name;
    return s;
  }
  std::shared_ptr<McpRegistry> registry;
};

// Arguments come out in name order: head precedes path although the schema writes path first. A
// list of types is joined with a bar, a missing type or a property that is no object becomes any,
// and a star marks a required one. In the row with "required":[1,"z"] the number is skipped and z
// still gets its star; a required that is no array marks nothing.
TEST(McpSchemaSummary, Forms) {
  struct Case {
    const char* schema;
    const char* summary;
  };
  const Case cases[] = {
      {R"({"type":"object","properties":{"path":{"type":"string"},"head":{"type":"number"},"tail":{"type":"number"}},"required":["path"]})",
       "head:number, path:string*, tail:number"},
      {R"({"type":"object"})", "(no arguments)"},
      {R"({"type":"object","properties":{}})", "(no arguments)"},
      {R"({"properties":{"x":{"type":["string","null"]},"y":{},"z":5},"required":[1,"z"]})", "x:string|null, y:any, z:any*"},
      {R"({"properties":{"x":{"type":"string"}},"required":"x"})", "x:string"},
      {R"("string")", "(no arguments)"},
  };
  for (const auto& c : cases) EXPECT_EQ(schema_summary(*json::parse_sorted(c.schema)), c.summary) << c.schema;
}

TEST_F(McpRegistryTest, ConnectCallDisconnectAndRestart) {
  configure({named(standin_server(), "standin"), named(standin_server({"--exit-on-call", "3"}), "brittle")});
  auto view = driver().ok("mcp_connect", R"({"name":"standin"})");
  EXPECT_EQ(view["status"], "ok");
  EXPECT_EQ(view["info"], "standin 1.0");
  EXPECT_TRUE(view["error"].is_null());
  ASSERT_EQ(view["tools"].size(), 3u);
  EXPECT_EQ(view["tools"][0]["schema_summary"], "message:string*");
  EXPECT_EQ(view["tools"][2]["schema_summary"], "(no arguments)");
  auto call = driver().ok("mcp_call_tool", R"({"server":"standin","tool":"echo","arguments":{"message":"hi"}})");
  EXPECT_EQ(json::write(call), R"({"text":"hi","is_error":false})");
  // Kept so that the next step can tell that this very process ended, not merely that the registry
  // has a newer entry.
  const pid_t first = *registry->running_client("standin")->pid();

  // Connecting again restarts it.
  driver().ok("mcp_connect", R"({"name":"standin"})");
  EXPECT_TRUE(group_empty_within(first, 3s));
  const pid_t second = *registry->running_client("standin")->pid();
  EXPECT_NE(first, second);

  driver().ok("mcp_disconnect", R"({"name":"standin"})");
  EXPECT_TRUE(group_empty_within(second, 3s));
  auto list = driver().ok("mcp_list");
  // The listing is ordered by name and not as configured: brittle is at 0 and standin at 1,
  // although standin was written first.
  EXPECT_EQ(list[1]["name"], "standin");
  EXPECT_EQ(list[1]["status"], "idle");
  EXPECT_EQ(list[1]["tools"].size(), 0u);
  // A disconnect drops the tools but keeps the log, so it can still be read while the server is
  // idle.
  EXPECT_GT(list[1]["log"].size(), 0u);
  EXPECT_EQ(driver().err("mcp_call_tool", R"({"server":"standin","tool":"echo","arguments":{}})"),
            "Connect the server first.");

  // A server whose process ends shows as failed.
  EXPECT_EQ(driver().ok("mcp_connect", R"({"name":"brittle"})")["status"], "ok");
  // The call that meets the exit reports the code. The listing afterwards has the general text
  // that points to the log, and a further call is turned down as not connected.
  EXPECT_EQ(driver().err("mcp_call_tool", R"({"server":"brittle","tool":"echo","arguments":{}})"),
            "The server exited (code 3).");
  list = driver().ok("mcp_list");
  EXPECT_EQ(list[0]["status"], "failed");
  EXPECT_EQ(list[0]["error"], "The server exited. See its log.");
  EXPECT_EQ(driver().err("mcp_call_tool", R"({"server":"brittle","tool":"echo","arguments":{}})"),
            "Connect the server first.");
  EXPECT_EQ(driver().err("mcp_connect", R"({"name":"nobody"})"), "No server named nobody.");
}

TEST_F(McpRegistryTest, AFailedStartIsAViewNotAnError) {
  McpServer missing;
  missing.name = "missing";
  missing.command = "no-such-server-program";
  configure({missing});
  auto view = driver().ok("mcp_connect", R"({"name":"missing"})");
  EXPECT_EQ(view["status"], "failed");
  // rfind with position 0 matches only at the start, so this pins the beginning of the message and
  // leaves its ending open.
  EXPECT_EQ(view["error"].get<std::string>().rfind("Could not find \"no-such-server-program\"", 0), 0u);
  // Disconnecting also works on a server that never ran: it clears the failure, and the status
  // returns to idle.
  driver().ok("mcp_disconnect", R"({"name":"missing"})");
  EXPECT_EQ(driver().ok("mcp_list")[0]["status"], "idle");
}

// A server that exits while its tools are listed (a helper it started holding its output) fails
// the connect with its exit status, not with the listing's time limit.
TEST_F(McpRegistryTest, AServerThatExitsWhileItsToolsAreListedSaysSo) {
  // While the helper holds the output open, the reader sees no end of file, so the connect has to
  // notice the exit of the process itself.
  configure({named(standin_server({"--exit-on-list", "5", "--keep-output-open"}), "quitter")});
  auto view = driver().ok("mcp_connect", R"({"name":"quitter"})");
  EXPECT_EQ(view["status"], "failed");
  EXPECT_EQ(view["error"], "The server exited (code 5).");
  driver().ok("mcp_disconnect", R"({"name":"quitter"})");
}

// The list the page shows says why mcp.json cannot be read instead of showing no servers, and
// so does a connect (not "No server named …"); the file is left as it is.
TEST_F(McpRegistryTest, AnUnreadableConfigIsSaidByTheListing) {
  const fs::path file = home() / ".morrowvane" / "mcp.json";
  fs::create_directories(file.parent_path());
  struct Case {
    const char* what;
    std::function<void()> make;
    // Compared as a prefix. The first row stops at the opening bracket, because the detail after
    // it comes from the parser.
    std::string said;
  } cases[] = {
      {"cut short", [&] { write_file(file, R"({"mcpServers":{)"); },
       "The MCP config " + file.string() + " is not a JSON object ("},
      {"not UTF-8", [&] { write_file(file, "{\"mcpServers\":\"\xff\"}"); },
       "The MCP config " + file.string() + " is not UTF-8 text; fix or remove it."},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       "The MCP config " + file.string() + " cannot be read (it is not a regular file)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a free path: mkfifo fails on an existing name, and opening a leftover FIFO
    // for writing would block until somebody reads it.
    fs::remove(file);
    c.make();
    const std::string said = driver().err("mcp_list");
    EXPECT_EQ(said.substr(0, c.said.size()), c.said) << said;
    // No server called probe is configured, so this also shows that the config error is reported
    // ahead of the unknown name.
    const std::string connect = driver().err("mcp_connect", R"({"name":"probe"})");
    EXPECT_EQ(connect.substr(0, c.said.size()), c.said) << connect;
  }
  // A config that does not exist is no error: the listing is then simply empty.
  fs::remove(file);
  EXPECT_EQ(driver().ok("mcp_list"), json::Ordered::array());
}

TEST_F(McpRegistryTest, EditingOrDeletingDisconnectsAndExitEndsTheRest) {
  configure({named(standin_server(), "one"), named(standin_server({"--ignore-stdin-end"}), "two")});
  driver().ok("mcp_connect", R"({"name":"one"})");
  driver().ok("mcp_connect", R"({"name":"two"})");
  const pid_t one = *registry->running_client("one")->pid();
  const pid_t two = *registry->running_client("two")->pid();
  auto servers = load_mcp_servers();
  // Command, args and the empty env are the ones already stored, so even a save that changes
  // nothing ends the running server.
  json::Value input = {{"name", "one"}, {"command", servers[0].command}, {"args", servers[0].args}, {"env", json::Value::object()}};
  driver().ok("mcp_save_server", json::write(json::Value{{"server", input}, {"original", "one"}}));
  EXPECT_TRUE(group_empty_within(one, 3s));
  auto list = driver().ok("mcp_list");
  EXPECT_EQ(list[0]["status"], "idle");
  // Unlike a disconnect, a save also empties the log.
  EXPECT_EQ(list[0]["log"].size(), 0u);

  const auto t0 = std::chrono::steady_clock::now();
  // Server two ignores the end of its input, so closing the pipe is not enough to end it, and the
  // time limit below covers whatever stronger step follows.
  registry->shutdown_all();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_TRUE(group_empty_within(two, 1s));
}

// A run's servers are held from the moment each starts: its stop ends a connect under way, the
// exit ends the servers it connected and those it is still connecting, and after the exit
// nothing more is started.
TEST_F(McpRegistryTest, TheServersOfRunsEndWithTheirStopAndWithTheExit) {
  // Answers initialize only after a minute and ignores the end of its input.
  const auto slow = [&](const std::string& name) {
    // A connect that is still waiting has no client to ask for a pid, so the server writes it to a
    // file named after itself. The file also tells whether a process was started at all.
    return named(standin_server({"--init-delay", "60", "--ignore-stdin-end", "--pid-file", (scratch() / name).string()}),
                 name);
  };
  const auto connect_in_background = [&](const std::string& run, const McpServer& s, const CancelToken& stop) {
    // Everything is captured by copy because the thread may outlast the arguments. The copied
    // token still answers to the caller's cancel(), which the first case depends on. The returned
    // future must be kept, since destroying a future from std::async waits for the task.
    return std::async(std::launch::async, [=, this] { return registry->connect_for_run(run, s, stop); });
  };
  const auto error_of = [](std::variant<hub::Connected, std::string> r) {
    auto* e = std::get_if<std::string>(&r);
    // A success becomes the word connected, so comparing it with an expected error fails with a
    // readable text.
    return e ? *e : std::string("connected");
  };

  CancelToken stop;
  auto stopped = connect_in_background("run-1", slow("stopped"), stop);
  // Waiting for the pid makes sure the process is running, so the cancel meets a connect under way
  // and not one that has yet to start.
  const pid_t stopped_pid = pid_written_within(scratch() / "stopped");
  ASSERT_GT(stopped_pid, 0);
  stop.cancel();
  EXPECT_EQ(error_of(stopped.get()), "Stopped.");
  EXPECT_TRUE(group_empty_within(stopped_pid, 3s));

  auto connected = registry->connect_for_run("run-2", named(standin_server({"--ignore-stdin-end"}), "connected"), {});
  ASSERT_TRUE(std::holds_alternative<hub::Connected>(connected));
  const pid_t connected_pid = *std::get<hub::Connected>(connected).client.pid();
  auto pending = connect_in_background("run-3", slow("pending"), {});
  const pid_t pending_pid = pid_written_within(scratch() / "pending");
  ASSERT_GT(pending_pid, 0);

  // At this point run-2 has a finished connection and run-3 is still waiting for its initialize
  // answer, so one shutdown has to cover both states within the limit.
  const auto t0 = std::chrono::steady_clock::now();
  registry->shutdown_all();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_TRUE(group_empty_within(connected_pid, 1s));
  EXPECT_TRUE(group_empty_within(pending_pid, 1s));
  EXPECT_EQ(error_of(pending.get()), "Server was shut down.");
  // The test holds this client, yet the registry has closed it: handing out a connection does not
  // take it out of the registry's reach.
  EXPECT_TRUE(std::get<hub::Connected>(connected).client.closed());

  EXPECT_EQ(error_of(registry->connect_for_run("run-4", slow("late"), {})), "The program is closing.");
  EXPECT_FALSE(std::filesystem::exists(scratch() / "late"));
}

}  // namespace
}  // namespace mv::mcp
