// The client against the reference servers from npm, started from their installed bin.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "mcp/registry.hpp"
#include "support/peers.hpp"
#include "support/proc_scan.hpp"
#include "support/temp_home.hpp"
#include "fixture.hpp"

namespace mv::mcp {
namespace {

using namespace mv::testing;
using namespace std::chrono_literals;

// Runs the client against three npm servers as real child processes and checks what comes back:
// server info, tools, call texts, error flags, log lines and files on disk. The first test
// connects through hub::connect_server, which yields the client together with its tools or an
// error string; the other two use started() and call tools directly. A call result has two layers:
// the outer one fails when no usable answer came, while is_error marks an answer that itself
// reports an error. Tests end with shutdown, after which the process group or the written file is
// checked.
class McpPeersTest : public TempHomeTest {};

// The result points into the given vector, so it holds only as long as that vector lives
// unchanged. It is null when no name matches, which the caller asserts before it reads the schema.
const McpTool* tool_named(const std::vector<McpTool>& tools, const std::string& name) {
  for (const auto& t : tools)
    if (t.name == name) return &t;
  return nullptr;
}

TEST_F(McpPeersTest, EverythingConnectsListsAndCalls) {
  MV_NEED_PEER(everything, "mcp-server-everything");
  McpServer s = program_server("everything", everything);
  s.env = {{"MV_PEER_MARK", "marked-value"}};
  ::setenv("OPENAI_API_KEY", "sk-not-for-servers", 1);
  // A child gets its environment when it starts, so the key needs to be set only around this call.
  // The get-env answer further down then shows that the key was not handed on.
  auto connected = hub::connect_server(s);
  ::unsetenv("OPENAI_API_KEY");
  ASSERT_TRUE(std::holds_alternative<hub::Connected>(connected)) << std::get<std::string>(connected);
  auto& [client, tools] = std::get<hub::Connected>(connected);
  EXPECT_EQ(client.info(), "mcp-servers/everything 2.0.0");
  EXPECT_EQ(tools.size(), 13u);
  const McpTool* sum = tool_named(tools, "get-sum");
  ASSERT_NE(sum, nullptr);
  EXPECT_EQ(schema_summary(sum->input_schema), "a:number*, b:number*");

  struct Call {
    const char* tool;
    const char* args;
    // Looked up with find, so an empty string matches at position 0 of every text: the
    // simulate-research-query row therefore checks nothing but the error flag.
    std::string contains;
    bool is_error;
  };
  const Call calls[] = {
      {"echo", R"({"message":"hi"})", "Echo: hi", false},
      {"get-sum", R"({"a":1,"b":2})", "The sum of 1 and 2 is 3.", false},
      {"get-tiny-image", "{}", "[image content omitted: image/png, ", false},
      {"get-resource-reference", R"({"resourceType":"Blob","resourceId":2})", "[binary resource omitted: ", false},
      {"get-resource-links", R"({"count":2})", "[resource link: demo://resource/", false},
      {"simulate-research-query", R"({"topic":"x"})", "", true},
  };
  for (const auto& c : calls) {
    auto r = client.call_tool(c.tool, *json::parse_sorted(c.args), 20s);
    ASSERT_TRUE(r) << c.tool << ": " << r.error();
    EXPECT_NE(r->text.find(c.contains), std::string::npos) << c.tool << ": " << r->text.substr(0, 300);
    EXPECT_EQ(r->is_error, c.is_error) << c.tool;
  }
  auto env = client.call_tool("get-env", json::Value::object(), 20s);
  ASSERT_TRUE(env);
  // The server has its own variable; the answer shows its value as the mask, like the log does.
  EXPECT_NE(env->text.find("\"MV_PEER_MARK\": \"" + std::string(kMask) + "\""), std::string::npos) << env->text;
  EXPECT_EQ(env->text.find("marked-value"), std::string::npos);
  EXPECT_EQ(env->text.find("OPENAI_API_KEY"), std::string::npos);

  // A long operation past a short time-out: the time-out text, then the next call works.
  auto slow = client.call_tool("trigger-long-running-operation", json::Value{{"duration", 5}, {"steps", 5}}, 1s);
  // The operation was asked to run 5 s against a limit of 1 s, so the outer result fails. The echo
  // after it proves that a late answer to the abandoned call is not taken for the next one.
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "tools/call timed out after 1s.");
  auto after = client.call_tool("echo", json::Value{{"message", "again"}}, 20s);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->text, "Echo: again");

  // With simulated logging on it keeps running when its input closes; the disconnect ends
  // its whole group within about a second anyway.
  ASSERT_TRUE(client.call_tool("toggle-simulated-logging", json::Value::object(), 20s));
  // The pid is taken before the shutdown because the group check afterwards needs it.
  const pid_t pid = *client.pid();
  const auto t0 = std::chrono::steady_clock::now();
  client.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_TRUE(group_empty_within(pid, 1s));
}

TEST_F(McpPeersTest, FilesystemLogsItsStderrAndRefusesReadsOutsideItsRoot) {
  MV_NEED_PEER(filesystem, "mcp-server-filesystem");
  const fs::path root = scratch() / "root";
  fs::create_directories(root);
  write_file(root / "inside.txt", "inside");
  // This file really exists beside the root, so the error below cannot come from a missing file.
  write_file(scratch() / "outside.txt", "outside");
  auto client = started(program_server("fs", filesystem, {root.string()}));
  auto inside = client.call_tool("read_text_file", json::Value{{"path", (root / "inside.txt").string()}}, 20s);
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_EQ(inside->text, "inside");
  EXPECT_FALSE(inside->is_error);
  auto outside = client.call_tool("read_text_file", json::Value{{"path", (scratch() / "outside.txt").string()}}, 20s);
  // The refusal is a normal answer from the server: the call succeeds and only is_error is set.
  ASSERT_TRUE(outside) << outside.error();
  EXPECT_TRUE(outside->is_error) << outside->text;
  // Its stderr reaches the log (it says where it serves from).
  auto log = client.log_snapshot();
  EXPECT_GE(log.size(), 2u);
  client.shutdown();
}

TEST_F(McpPeersTest, MemoryWritesTheFileItsEnvNames) {
  MV_NEED_PEER(memory, "mcp-server-memory");
  const fs::path file = scratch() / "memory.jsonl";
  McpServer s = program_server("memory", memory);
  s.env = {{"MEMORY_FILE_PATH", file.string()}};
  auto client = started(s);
  auto r = client.call_tool(
      "create_entities",
      *json::parse_sorted(R"({"entities":[{"name":"Ada","entityType":"person","observations":["wrote notes"]}]})"), 20s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->is_error) << r->text;
  // The server is ended before the file is read, so the check sees what is left on disk once it is
  // gone.
  client.shutdown();
  EXPECT_NE(read_file(file).find("Ada"), std::string::npos);
}

}  // namespace
}  // namespace mv::mcp
