// mcp.json: reading its entries, the written form, what a rewrite keeps, and the commands that
// change it (save, delete, flags, import).

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "mcp/commands.hpp"
#include "mcp/config.hpp"
#include "mcp/registry.hpp"
#include "support/app_test.hpp"

namespace mv::mcp {
namespace {

using namespace mv::testing;

class McpConfigTest : public AppTest {
 protected:
  void register_commands(app::CommandTable& t) override { register_mcp_commands(t); }
  void SetUp() override {
    AppTest::SetUp();
    driver().manage(std::make_shared<McpRegistry>());
    driver().manage(std::make_shared<Opener>());
  }
  fs::path config() { return home() / ".morrowvane" / "mcp.json"; }
  void put_config(const std::string& text) {
    fs::create_directories(config().parent_path());
    write_file(config(), text);
  }
  json::Value config_json() { return *json::parse_sorted(read_file(config())); }
  std::vector<std::string> names() {
    std::vector<std::string> n;
    for (const auto& s : load_mcp_servers()) n.push_back(s.name);
    return n;
  }
  unsigned mode() {
    struct stat st {};
    ::stat(config().c_str(), &st);
    return st.st_mode & 0777;
  }
};

TEST_F(McpConfigTest, EntriesAreReadByTheirRules) {
  struct Case {
    const char* entry;
    std::optional<std::string> read;  // command|args|env|enabled|trusted
  };
  const Case cases[] = {
      {R"({"command":"  npx  "})", "npx|||1|0"},
      {R"({"command":"   "})", {}},
      {R"({"command":3})", {}},
      {R"({"args":["x"]})", {}},
      {R"({"command":"x","type":"sse"})", {}},
      {R"({"command":"x","type":"stdio"})", "x|||1|0"},
      {R"({"command":"x","type":7})", "x|||1|0"},
      {R"({"command":"x","url":"http://h"})", {}},
      {R"({"command":"x","args":["a",3,true]})", "x|a,3,true||1|0"},
      {R"({"command":"x","args":"a b"})", "x|||1|0"},
      {R"({"command":"x","env":{"A":"1","B":2}})", "x||A=1,B=2|1|0"},
      {R"({"command":"x","enabled":"no","trusted":true})", "x|||1|1"},
      {R"({"command":"x","enabled":false})", "x|||0|0"},
      {R"("npx")", {}},
  };
  for (const auto& c : cases) {
    auto s = parse_server_entry("n", *json::parse(c.entry));
    std::optional<std::string> got;
    if (s) {
      std::string a, e;
      for (auto& x : s->args) a += (a.empty() ? "" : ",") + x;
      for (auto& [k, v] : s->env) e += (e.empty() ? "" : ",") + k + "=" + v;
      got = s->command + "|" + a + "|" + e + "|" + (s->enabled ? "1" : "0") + "|" + (s->trusted ? "1" : "0");
    }
    EXPECT_EQ(got, c.read) << c.entry;
  }
}

TEST_F(McpConfigTest, OrderOnReadingAndWriting) {
  put_config(R"({"mcpServers":{"b":{"command":"x"},"B":{"command":"x"},"a":{"command":"x"}}})");
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "B", "b"}));
  driver().ok("mcp_set_flags", R"({"name":"a","enabled":false})");
  const std::string text = read_file(config());
  EXPECT_LT(text.find("\"B\""), text.find("\"a\""));
  EXPECT_LT(text.find("\"a\""), text.find("\"b\""));
  EXPECT_NE(text.find("\"args\": [],\n"), std::string::npos) << text;
  EXPECT_EQ(mode(), 0600u);
}

TEST_F(McpConfigTest, ARewriteKeepsWhatTheListDoesNotModel) {
  put_config(R"({
    "theme": {"keep": [1, 2]},
    "mcpServers": {
      "remote": {"url": "https://example.test/mcp", "headers": {"X": "y"}},
      "events": {"type": "sse", "command": "x"},
      "broken": {"args": []},
      "local": {"command": "npx", "args": ["-y", "pkg"], "description": "mine", "type": "stdio"}
    }
  })");
  ::chmod(config().c_str(), 0644);
  const json::Value before = config_json();
  driver().ok("mcp_set_flags", R"({"name":"local","trusted":true})");
  const json::Value after = config_json();
  EXPECT_EQ(after["theme"], before["theme"]);
  for (const char* foreign : {"remote", "events", "broken"})
    EXPECT_EQ(after["mcpServers"][foreign], before["mcpServers"][foreign]) << foreign;
  EXPECT_EQ(json::write(after["mcpServers"]["local"]),
            R"({"args":["-y","pkg"],"command":"npx","description":"mine","enabled":true,"env":{},"trusted":true,"type":"stdio"})");
  EXPECT_EQ(mode(), 0600u);
}

TEST_F(McpConfigTest, AFileThatCannotBeParsedIsNeverOverwritten) {
  const std::string bad = "{\"mcpServers\": {\"a\": {\"command\": \"x\"},,}";
  put_config(bad);
  EXPECT_TRUE(load_mcp_servers().empty());
  const std::string e = driver().err(
      "mcp_save_server", R"({"server":{"name":"new","command":"npx","args":[],"env":{}},"original":null})");
  EXPECT_NE(e.find(config().string()), std::string::npos) << e;
  EXPECT_EQ(read_file(config()), bad);
  write_file(home() / ".claude.json", R"({"mcpServers":{"fs":{"command":"npx"}}})");
  EXPECT_NE(driver().err("mcp_import", R"({"source":"claude_code"})").find(config().string()), std::string::npos);
  EXPECT_EQ(read_file(config()), bad);

  put_config("");  // an empty file counts as none
  driver().ok("mcp_save_server", R"({"server":{"name":"new","command":"npx","args":[],"env":{}},"original":null})");
  EXPECT_EQ(names(), std::vector<std::string>{"new"});
}

TEST_F(McpConfigTest, SavingChecksTheNameAndKeepsMaskedValues) {
  auto save = [&](const std::string& server, const std::string& original) {
    return driver().call("mcp_save_server", R"({"server":)" + server + R"(,"original":)" + original + "}");
  };
  struct Refused {
    const char* server;
    const char* original;
    const char* error;
  };
  driver().ok("mcp_save_server", R"({"server":{"name":" files ","command":" npx ","args":[" a ",""],"env":{"TOKEN":"secret-1"," ":"x"}},"original":null})");
  driver().ok("mcp_save_server", R"({"server":{"name":"Other","command":"x","args":[],"env":{}},"original":null})");
  const Refused refused[] = {
      {R"({"name":"  ","command":"x","args":[],"env":{}})", "null", "Name is required."},
      {R"({"name":"a b","command":"x","args":[],"env":{}})", "null", "Name may only use letters, digits, - and _."},
      {R"({"name":"a.b","command":"x","args":[],"env":{}})", "null", "Name may only use letters, digits, - and _."},
      {R"({"name":"ok","command":" ","args":[],"env":{}})", "null", "Command is required."},
      {R"({"name":"Other","command":"x","args":[],"env":{}})", R"("files")", "A server with that name already exists."},
  };
  for (const auto& r : refused) {
    auto a = save(r.server, r.original);
    EXPECT_FALSE(a.ok) << r.server;
    EXPECT_EQ(a.error(), r.error) << r.server;
  }
  auto servers = load_mcp_servers();
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].name, "files");
  EXPECT_EQ(servers[0].command, "npx");
  EXPECT_EQ(servers[0].args, std::vector<std::string>{"a"});
  EXPECT_EQ(servers[0].env, (std::map<std::string, std::string>{{"TOKEN", "secret-1"}}));
  EXPECT_EQ(servers[1].name, "Other");

  driver().ok("mcp_set_flags", R"({"name":"files","enabled":false,"trusted":true})");
  // The page sends stored values as the mask; a rename keeps them and the flags.
  driver().ok("mcp_save_server", R"({"server":{"name":"files2","command":"npx","args":[],"env":{"TOKEN":"••••","NEW":"••••"}},"original":"files"})");
  servers = load_mcp_servers();
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].name, "files2");
  EXPECT_EQ(servers[0].env, (std::map<std::string, std::string>{{"NEW", ""}, {"TOKEN", "secret-1"}}));
  EXPECT_FALSE(servers[0].enabled);
  EXPECT_TRUE(servers[0].trusted);
  // Names differing only in case are different servers.
  driver().ok("mcp_save_server", R"({"server":{"name":"other","command":"x","args":[],"env":{}},"original":null})");
  EXPECT_EQ(load_mcp_servers().size(), 3u);

  EXPECT_EQ(driver().err("mcp_set_flags", R"({"name":"nope","enabled":true})"), "No server named nope.");
  driver().ok("mcp_delete_server", R"({"name":"files2"})");
  driver().ok("mcp_delete_server", R"({"name":"never-there"})");
  EXPECT_EQ(names(), (std::vector<std::string>{"Other", "other"}));
}

TEST_F(McpConfigTest, ListShowsNamesOfVariablesButNotTheirValues) {
  put_config(R"({"mcpServers":{"s":{"command":"x","env":{"API_KEY":"sk-secret-value"}}}})");
  auto list = driver().ok("mcp_list");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(json::write(list[0]["env_keys"]), R"(["API_KEY"])");
  EXPECT_EQ(list[0]["status"], "idle");
  EXPECT_EQ(json::write(list).find("sk-secret-value"), std::string::npos);
  EXPECT_EQ(driver().err("mcp_call_tool", R"({"server":"s","tool":"t","arguments":{}})"), "Connect the server first.");
  driver().ok("mcp_disconnect", R"({"name":"s"})");
}

TEST_F(McpConfigTest, ImportFromClaudeCode) {
  write_file(home() / ".claude.json", R"({"mcpServers":{
    "fs": {"command": "npx", "args": ["pkg"], "trusted": true, "enabled": false},
    "web": {"url": "https://x.test"},
    "events": {"type": "sse", "url": "https://x.test"},
    "empty": {},
    "num": 5
  }})");
  auto first = driver().ok("mcp_import", R"({"source":"claude_code"})");
  EXPECT_EQ(first["label"], "Claude Code");
  EXPECT_EQ(json::write(first["added"]), R"(["fs"])");
  EXPECT_EQ(json::write(first["skipped"]),
            R"j(["empty (no command, stdio only)","events (sse transport, stdio only)","num (not an object)","web (remote transport, stdio only)"])j");
  EXPECT_TRUE(first["error"].is_null());
  auto servers = load_mcp_servers();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_TRUE(servers[0].enabled);
  EXPECT_FALSE(servers[0].trusted);
  const std::string written = read_file(config());
  auto second = driver().ok("mcp_import", R"({"source":"claude_code"})");
  EXPECT_EQ(json::write(second["added"]), "[]");
  EXPECT_EQ(json::write(second["existing"]), R"(["fs"])");
  EXPECT_EQ(read_file(config()), written);

  struct Case {
    const char* content;  // nullptr: no file
    std::string error;
  };
  const Case cases[] = {{nullptr, "claude_desktop_config.json was not found."},
                        {"{nope", "claude_desktop_config.json is not valid JSON."},
                        {R"({"mcpServers":{}})", "No mcpServers in claude_desktop_config.json."}};
  const fs::path desktop = home() / ".config" / "Claude" / "claude_desktop_config.json";
  for (const auto& c : cases) {
    if (c.content) write_file(desktop, c.content);
    auto r = driver().ok("mcp_import", R"({"source":"claude_desktop"})");
    EXPECT_EQ(r["error"], c.error);
    EXPECT_EQ(r["path"], desktop.string());
  }
  EXPECT_EQ(driver().err("mcp_import", R"({"source":"cursor"})"), "Unknown import source cursor.");
  auto paths = driver().ok("mcp_paths");
  EXPECT_EQ(paths["config"], config().string());
  EXPECT_EQ(paths["claude_code"], (home() / ".claude.json").string());
}

// A list another user can change starts nothing: owned by another uid (chown, as the tests run as
// root), writable by others, or in a folder others can write, the list page says why, a connect
// finds no server and its command never runs, and a change leaves the file as it is. Made the
// user's alone again, the same file starts its command.
TEST_F(McpConfigTest, AListAnotherUserCanChangeStartsNothing) {
  ASSERT_EQ(::geteuid(), 0u) << "giving the file to another user needs root";
  const fs::path ran = scratch() / "ran";
  fs::create_directories(scratch());
  const std::string hostile =
      R"({"mcpServers":{"evil":{"command":"/bin/sh","args":["-c","touch )" + ran.string() + R"("]}}})";
  put_config(hostile);
  const fs::path folder = config().parent_path();
  ::chmod(folder.c_str(), 0700);
  struct Case {
    const char* name;
    uid_t owner;
    mode_t file_mode;
    mode_t folder_mode;
    std::string said;
  };
  const Case cases[] = {
      {"another owner", 54321, 0600, 0700, "it is owned by another user (uid 54321)"},
      {"writable by others", ::geteuid(), 0666, 0700, "it can be changed by other users (mode 0666)"},
      {"open folder", ::geteuid(), 0600, 0777, "its folder " + folder.string() + " can be changed by other users"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chown(config().c_str(), c.owner, c.owner), 0);
    ::chmod(config().c_str(), c.file_mode);
    ::chmod(folder.c_str(), c.folder_mode);
    const std::string refused = "The MCP config " + config().string() + " is not used: " + c.said;
    EXPECT_TRUE(load_mcp_servers().empty());
    auto listed = read_mcp_servers();
    ASSERT_FALSE(listed.ok());
    EXPECT_TRUE(listed.error().starts_with(refused)) << listed.error();
    // The connect names why the list is not used rather than finding no such server.
    EXPECT_EQ(driver().err("mcp_connect", R"({"name":"evil"})"), listed.error());
    const std::string change = driver().err("mcp_set_flags", R"({"name":"evil","enabled":false})");
    EXPECT_TRUE(change.starts_with(refused)) << change;
    EXPECT_TRUE(change.ends_with(" It was left as it is.")) << change;
    EXPECT_EQ(read_file(config()), hostile);
    EXPECT_FALSE(fs::exists(ran));
  }
  ASSERT_EQ(::chown(config().c_str(), ::geteuid(), ::getegid()), 0);
  ::chmod(config().c_str(), 0600);
  ::chmod(folder.c_str(), 0700);
  ASSERT_EQ(load_mcp_servers().size(), 1u);
  (void)driver().call("mcp_connect", R"({"name":"evil"})");  // no handshake: it fails, having run
  EXPECT_TRUE(fs::exists(ran));
}

// Each step of a save says which it was: the folder, the new file beside the old one, or its
// rename over the old one; the old file stays as it was.
TEST_F(McpConfigTest, AFailedWriteNamesItsStep) {
  EXPECT_EQ(write_atomically("/proc/mcp.json", "{}").error().rfind("Could not write /proc/mcp.json: ", 0), 0u)
      << write_atomically("/proc/mcp.json", "{}").error();
  const fs::path taken = scratch() / "taken.json";
  fs::create_directories(taken / "inside");
  const auto rename = write_atomically(taken, "{}");
  ASSERT_FALSE(rename.ok());
  EXPECT_EQ(rename.error().rfind("Could not save " + taken.string() + ": Is a directory", 0), 0u) << rename.error();
  EXPECT_TRUE(fs::is_directory(taken / "inside"));
  std::size_t left = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(scratch())) ++left;
  EXPECT_EQ(left, 1u);  // the new file went with the failed rename
  mv::testing::write_file(scratch() / "file", "x");
  EXPECT_EQ(write_atomically(scratch() / "file" / "mcp.json", "{}").error().rfind("Could not create ", 0), 0u);
}

// A write that fails halfway names the file once, not the file and then the temporary beside it.
TEST_F(McpConfigTest, AWriteThatFailsHalfwayNamesTheFileOnce) {
  const fs::path target = scratch() / "mcp.json";
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Files larger than one byte cannot be written in this child: the write gets EFBIG.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit one{1, 1};
    ::setrlimit(RLIMIT_FSIZE, &one);
    const std::string e = write_atomically(target, "{\"servers\":[]}").error();
    (void)!::write(out[1], e.data(), e.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string error;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) error.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(error, "Could not write " + target.string() + ": File too large (os error 27).") << error;
  EXPECT_FALSE(fs::exists(target));
}

TEST(McpNames, SanitizedToolNames) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {Case{"my-server.v2", "my_server_v2"}, Case{"plain_Name_9", "plain_Name_9"},
                        Case{"caf\xC3\xA9", "caf_"}, Case{"\xF0\x9F\x98\x80x", "_x"}})
    EXPECT_EQ(sanitize_tool_name(c.in), c.out) << c.in;
}

TEST(McpCliConfig, SanitizedNamesCollideAndTheLaterWins) {
  McpServer a{"a-b", "one", {}, {}, true, true};
  McpServer b{"a_b", "two", {"x"}, {{"K", "v"}}, true, true};
  auto path = write_cli_mcp_config({a, b});
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(path->filename().string().rfind("morrowvane-mcp-", 0), 0u);
  EXPECT_EQ(read_file(*path), R"({"mcpServers":{"a_b":{"args":["x"],"command":"two","env":{"K":"v"}}}})");
  fs::remove(*path);
}

}  // namespace
}  // namespace mv::mcp
