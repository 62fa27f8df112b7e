// The output reader's shared rules and each dialect's corner cases, as tables of lines and the
// events they give.
#include <gtest/gtest.h>

#include "cli/stream.hpp"
#include "runs/internal/event_text.hpp"
#include "stream_support.hpp"
#include "support/temp_home.hpp"

namespace mv::cli {
namespace {

using runs::Harness;
using testing::feed;

struct Case {
  const char* what;
  Harness harness;
  std::vector<std::string> lines;
  std::string want;
};

void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(feed(c.harness, c.lines), c.want) << c.what;
}

TEST(CliStream, SharedRules) {
  const std::string long_line(600, 'x');
  check({
      {"blank line", Harness::claude, {"   "}, "[]"},
      {"plain text", Harness::claude, {"hello there"}, R"([{"type":"note","text":"hello there"}])"},
      {"array and number are plain", Harness::codex, {"[1,2]", "42"},
       R"([{"type":"note","text":"[1,2]"},{"type":"note","text":"42"}])"},
      {"long plain line cut to 500", Harness::claude, {long_line},
       R"([{"type":"note","text":")" + std::string(500, 'x') + R"("}])"},
      {"antigravity refusal", Harness::antigravity, {"Write PERMISSION Denied here"},
       R"([{"type":"note","text":"Antigravity refused an action: Write PERMISSION Denied here"}])"},
      {"other harness: ordinary note", Harness::grok, {"permission denied"}, R"([{"type":"note","text":"permission denied"}])"},
      {"codex rules under claude", Harness::claude, {R"({"type":"turn.completed","usage":{"input_tokens":3,"output_tokens":4}})"},
       R"([{"type":"note","text":"Turn 1 · 3 tokens in, 4 out"}])"},
      {"gemini text under claude", Harness::claude,
       {R"({"type":"message","role":"assistant","content":"hi"})"}, R"([{"type":"assistant_text","text":"hi"}])"},
      {"same error twice, then another, then the first", Harness::claude,
       {R"({"type":"error","message":"boom"})", R"({"type":"error","message":"boom"})",
        R"({"type":"error","message":"other"})", R"({"type":"error","message":"boom"})"},
       R"([{"type":"error","message":"boom"},{"type":"error","message":"other"},{"type":"error","message":"boom"}])"},
      {"warning error is a note", Harness::gemini, {R"({"type":"error","severity":"warning","message":"slow"})"},
       R"([{"type":"note","text":"slow"}])"},
      {"error without message uses error", Harness::gemini, {R"({"type":"error","message":null,"error":{"code":1}})"},
       R"([{"type":"error","message":"{\"code\":1}"}])"},
      {"bytes that are not UTF-8", Harness::claude, {"bad \xff\xfe end"}, "[{\"type\":\"note\",\"text\":\"bad \xEF\xBF\xBD\xEF\xBF\xBD end\"}]"},
      {"unknown type", Harness::claude, {R"({"type":"surprise"})", R"({"type":3})", R"({"no":"type"})"}, "[]"},
  });
}

TEST(CliStream, RecentLinesKeepTheLastEightCut) {
  CliStreamState s;
  for (int i = 1; i <= 9; ++i) parse_stream(s, "line " + std::to_string(i));
  ASSERT_EQ(s.recent_lines.size(), 8u);
  EXPECT_EQ(s.recent_lines.front(), "line 2");
  parse_stream(s, std::string(600, 'y'));
  EXPECT_EQ(s.recent_lines.back(), std::string(300, 'y'));
  parse_stream(s, "  ");
  EXPECT_EQ(s.recent_lines.back(), std::string(300, 'y'));
}

TEST(CliStream, ErrorsFlushAndFileChanges) {
  CliStreamState s;
  Events out;
  report_error(s, "", out);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(s.error_reported);

  s.last_text = "kept";
  s.text_buffer = "  \n\t\n";
  flush_text(s, out);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(s.text_buffer.empty());
  EXPECT_EQ(s.last_text, "kept");

  s.harness = Harness::cursor;
  s.project_root = "/work/proj/";
  report_file_change(s, "../up.txt", "modified", out);
  report_file_change(s, "/elsewhere/x.txt", "modified", out);
  report_file_change(s, "/work/proj/a/../../x", "modified", out);
  report_file_change(s, "/work/project/x", "created", out);
  report_file_change(s, "/work/proj/src/a.ts", "created", out);
  report_file_change(s, "src/b.ts", "modified", out);
  EXPECT_EQ(testing::events_json(out),
            R"([{"type":"note","text":"Cursor wrote a file outside the project: ../up.txt"},)"
            R"({"type":"note","text":"Cursor wrote a file outside the project: /elsewhere/x.txt"},)"
            R"({"type":"note","text":"Cursor wrote a file outside the project: /work/proj/a/../../x"},)"
            R"({"type":"note","text":"Cursor wrote a file outside the project: /work/project/x"},)"
            R"({"type":"file_changed","path":"src/a.ts","kind":"created"},)"
            R"({"type":"file_changed","path":"src/b.ts","kind":"modified"}])");
}

TEST(CliStream, FirstLine) {
  EXPECT_EQ(first_line("\n\r\n   A sentence.  \r\nnext"), "A sentence.");
  EXPECT_EQ(first_line(" \n\t\n"), "");
  EXPECT_EQ(first_line(std::string(130, 'z')), std::string(120, 'z'));
}

// What a line says is redacted once it has been read; paths and words that merely hold the
// letters of a key or the word bearer stay whole.
TEST(CliStream, RedactsParsedText) {
  check({
      {"key in a JSON string with escapes", Harness::claude,
       {R"({"type":"assistant","message":{"content":[{"type":"text","text":"use \u0073k-ABCDEFGHIJKLMNOPQRST"}]}})"},
       R"([{"type":"assistant_text","text":"use [REDACTED]"}])"},
      {"path with key-like words", Harness::opencode,
       {R"({"type":"tool_use","part":{"callID":"c","tool":"edit","state":{"status":"completed","input":{"filePath":"/work/proj/desk-organizer-component-v2/a.ts"},"output":"ok"}}})"},
       R"([{"type":"tool_call","call_id":"c","name":"edit","args":{"filePath":"/work/proj/desk-organizer-component-v2/a.ts"},"summary":"/work/proj/desk-organizer-component-v2/a.ts"},)"
       R"({"type":"tool_result","call_id":"c","ok":true,"summary":"ok","output":"ok"},)"
       R"({"type":"file_changed","path":"desk-organizer-component-v2/a.ts","kind":"modified"}])"},
      {"bearer token in a plain line", Harness::codex, {"curl -H 'Authorization: Bearer abcdefgh12345'"},
       R"([{"type":"note","text":"curl -H 'Authorization: Bearer [REDACTED]'"}])"},
      {"key split across streamed pieces", Harness::grok,
       {R"({"type":"text","data":"key sk-ABCDEFGH"})", R"({"type":"text","data":"IJKLMNOPQR done"})"},
       R"([{"type":"assistant_text","text":"key [REDACTED] done"}])"},
      {"private key printed line by line", Harness::codex,
       {"reading key", "-----BEGIN RSA PRIVATE KEY-----", "Qm9ndXMga2V5IG1hZGUgdXAgZm9yIHRoaXMgdGVzdCBvbmx5LCBub3QgYSBrZXk",
        "ZXZlcnkgbGluZSBvZiBpdCBpcyBiYXNlNjQgYW5kIG5vdGhpbmcgbW9yZSB0aGFu", "-----END RSA PRIVATE KEY-----", "key read"},
       R"([{"type":"note","text":"reading key"},{"type":"note","text":"[REDACTED]"},{"type":"note","text":"key read"}])"},
      {"tool arguments", Harness::claude,
       {R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t","name":"Bash","input":{"command":"gh auth login --with-token ghp_abcDEF123456789012345678901234567890"}}]}})"},
       R"([{"type":"tool_call","call_id":"t","name":"Bash","args":{"command":"gh auth login --with-token [REDACTED]"},"summary":"$ gh auth login --with-token [REDACTED]"}])"},
  });
}

TEST(ClaudeStream, Lines) {
  check({
      {"start with tools, skills and servers", Harness::claude,
       {R"({"type":"system","subtype":"init","model":"m","tools":["Bash","Read"],"skills":["a","b","c"],"mcp_servers":[{"name":"db","status":"connected"},{"status":""}]})"},
       R"([{"type":"note","text":"Session ready · model m · tools Bash, Read · 3 skills"},)"
       R"({"type":"note","text":"MCP server db: connected"},{"type":"note","text":"MCP server ?: unknown"}])"},
      {"start without tools or skills", Harness::claude, {R"({"type":"system","subtype":"init"})"},
       R"([{"type":"note","text":"Session ready · model default · tools none"}])"},
      {"other system line", Harness::claude, {R"({"type":"system","subtype":"compact"})"}, "[]"},
      {"text, thinking, bash in order", Harness::claude,
       {R"({"type":"assistant","message":{"content":[{"type":"text","text":" "},{"type":"thinking","thinking":"hm"},{"type":"tool_use","id":"1","name":"Bash","input":{"command":"ls"}},{"type":"image"}]}})"},
       R"([{"type":"assistant_text","text":" "},{"type":"thinking","text":"hm"},)"
       R"({"type":"tool_call","call_id":"1","name":"Bash","args":{"command":"ls"},"summary":"$ ls"}])"},
      {"Read without file_path: whole input uncut", Harness::claude,
       {R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Read","input":{"path":"x"}}]}})"},
       R"([{"type":"tool_call","call_id":"","name":"Read","args":{"path":"x"},"summary":"{\"path\":\"x\"}"}])"},
      {"tool results: parts joined, is_error string is success", Harness::claude,
       {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"1","is_error":"yes","content":[{"type":"text","text":"a"},{"type":"image"},{"text":"b"}]},{"type":"tool_result","tool_use_id":"2","is_error":true,"content":"  "}]}})"},
       R"([{"type":"tool_result","call_id":"1","ok":true,"summary":"a","output":"a\nb"},)"
       R"({"type":"tool_result","call_id":"2","ok":false,"summary":"","output":"  "}])"},
      // The lines read in one scan, and the ones that need the whole tree.
      {"text and thinking blocks only", Harness::claude,
       {R"({"type":"assistant","message":{"content":[{"type":"text","text":""},{"type":"text","text":7},"odd",{"type":"image"},{"type":"thinking","thinking":"hm"},{"type":"text","text":"key sk-ABCDEFGHIJKLMNOPQRST \u00e9"}]}})"},
       R"([{"type":"thinking","text":"hm"},{"type":"assistant_text","text":"key [REDACTED] é"}])"},
      {"ten blocks", Harness::claude,
       {R"({"type":"assistant","message":{"content":[{"type":"text","text":"t0"},{"type":"text","text":"t1"},{"type":"text","text":"t2"},{"type":"text","text":"t3"},{"type":"text","text":"t4"},{"type":"text","text":"t5"},{"type":"text","text":"t6"},{"type":"text","text":"t7"},{"type":"text","text":"t8"},{"type":"text","text":"t9"}]}})"},
       R"([{"type":"assistant_text","text":"t0"},{"type":"assistant_text","text":"t1"},{"type":"assistant_text","text":"t2"},{"type":"assistant_text","text":"t3"},{"type":"assistant_text","text":"t4"},{"type":"assistant_text","text":"t5"},{"type":"assistant_text","text":"t6"},{"type":"assistant_text","text":"t7"},{"type":"assistant_text","text":"t8"},{"type":"assistant_text","text":"t9"}])"},
      {"tool results with text content", Harness::codex,
       {R"({"type":"user","message":{"content":[{"type":"text","text":"x"},{"type":"tool_result","tool_use_id":"9","is_error":true,"content":"Bearer abcdefgh1234\nmore"},{"type":"tool_result","content":{"a":1}}]}})"},
       R"([{"type":"tool_result","call_id":"9","ok":false,"summary":"Bearer [REDACTED]","output":"Bearer [REDACTED]\nmore"},)"
       R"({"type":"tool_result","call_id":"","ok":true,"summary":"","output":""}])"},
      // Calls read in the scan: the input parsed alone, its members sorted in the arguments and in
      // their written order in the summary; the last of a repeated member; no input; an input
      // that is no object (the whole tree).
      {"call of another tool: summary in written order", Harness::claude,
       {R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"w","name":"WebFetch","input":{"url":"https://x.test/?q=1","prompt":"sum \u00e9"}}]}})"},
       R"([{"type":"tool_call","call_id":"w","name":"WebFetch","args":{"prompt":"sum é","url":"https://x.test/?q=1"},"summary":"{\"url\":\"https://x.test/?q=1\",\"prompt\":\"sum é\"}"}])"},
      {"call with a repeated, nested input", Harness::claude,
       {R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"d","name":"Bash","input":{"x":1},"input":{"command":"ls","env":{"b":"\u00e9","a":[1,2.5]}}},{"type":"text","text":"after"}]}})"},
       R"([{"type":"tool_call","call_id":"d","name":"Bash","args":{"command":"ls","env":{"a":[1,2.5],"b":"é"}},"summary":"$ ls"},)"
       R"({"type":"assistant_text","text":"after"}])"},
      {"call without name or input", Harness::claude,
       {R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"n"}]}})"},
       R"([{"type":"tool_call","call_id":"n","name":"Tool","args":null,"summary":""}])"},
      {"call whose input is text", Harness::claude,
       {R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"s","name":"Bash","input":"ls"}]}})"},
       R"([{"type":"tool_call","call_id":"s","name":"Bash","args":"ls","summary":"$ "}])"},
      {"message without a content list", Harness::claude, {R"({"type":"assistant","message":{"content":"x"}})"}, "[]"},
      {"a broken assistant line is plain text", Harness::claude, {R"({"type":"assistant","message":{)"},
       R"([{"type":"note","text":"{\"type\":\"assistant\",\"message\":{"}])"},
      {"failed result without text", Harness::claude, {R"({"type":"result","is_error":true,"subtype":"error_max_turns"})"},
       R"([{"type":"error","message":"Claude Code stopped: error_max_turns"}])"},
      {"error subtype without is_error", Harness::claude, {R"({"type":"result","subtype":"error_during_execution","result":"bad"})"},
       R"([{"type":"error","message":"bad"}])"},
      {"failed model request: its message is the error, shown once", Harness::claude,
       {R"({"type":"assistant","is_api_error_message":true,"error":"model_not_found","message":{"model":"<synthetic>","content":[{"type":"text","text":"There's an issue with the selected model."}]}})",
        R"({"type":"result","subtype":"success","is_error":true,"result":"There's an issue with the selected model.","api_error_status":404})"},
       R"([{"type":"error","message":"There's an issue with the selected model."}])"},
      {"cost note", Harness::claude, {R"({"type":"result","subtype":"success","total_cost_usd":0.5})"},
       R"([{"type":"note","text":"Usage: $0.5000 reported by Claude Code"}])"},
      // A file tool's successful result names its file: in the scan and in the full reader (a
      // result of parts), inside the project and outside it; a failed one names nothing.
      {"file tools name their files", Harness::claude,
       {R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"w","name":"Write","input":{"file_path":"/work/proj/n.md","content":"x"}},{"type":"tool_use","id":"e","name":"Edit","input":{"file_path":"/elsewhere/x"}},{"type":"tool_use","id":"f","name":"MultiEdit","input":{"file_path":"m.md"}}]}})",
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"w","content":"ok"},{"type":"tool_result","tool_use_id":"e","content":"ok"},{"type":"tool_result","tool_use_id":"f","is_error":true,"content":"no"}]}})",
        R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"b","name":"NotebookEdit","input":{"file_path":"/work/proj/b.ipynb"}}]}})",
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"b","content":[{"type":"text","text":"ok"}]}]}})"},
       R"([{"type":"tool_call","call_id":"w","name":"Write","args":{"content":"x","file_path":"/work/proj/n.md"},"summary":"/work/proj/n.md"},)"
       R"({"type":"tool_call","call_id":"e","name":"Edit","args":{"file_path":"/elsewhere/x"},"summary":"/elsewhere/x"},)"
       R"({"type":"tool_call","call_id":"f","name":"MultiEdit","args":{"file_path":"m.md"},"summary":"m.md"},)"
       R"({"type":"tool_result","call_id":"w","ok":true,"summary":"ok","output":"ok"},)"
       R"({"type":"file_changed","path":"n.md","kind":"created"},)"
       R"({"type":"tool_result","call_id":"e","ok":true,"summary":"ok","output":"ok"},)"
       R"({"type":"note","text":"Claude Code wrote a file outside the project: /elsewhere/x"},)"
       R"({"type":"tool_result","call_id":"f","ok":false,"summary":"no","output":"no"},)"
       R"({"type":"tool_call","call_id":"b","name":"NotebookEdit","args":{"file_path":"/work/proj/b.ipynb"},"summary":"/work/proj/b.ipynb"},)"
       R"({"type":"tool_result","call_id":"b","ok":true,"summary":"ok","output":"ok"},)"
       R"({"type":"file_changed","path":"b.ipynb","kind":"created"}])"},
  });
}

// The lines read in one scan give what the full reader gives them: each line against itself with
// a top-level "is_api_error_message":false, which sends it to the full reader and changes nothing
// else. Events, the stored texts and the last text are compared.
TEST(ClaudeStream, TheScanGivesTheFullReadersEvents) {
  const std::string long_text(5000, 'l');
  const std::string lines[] = {
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"esc \"q\" \\ \/ \b\f\n\r\t \u00e9\u20ac\ud83d\ude00 end"}]}})",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"Authorization: Bearer abcdefgh1234 and sk-ABCDEFGHIJKLMNOPQRST, https://u:p@x.test/"}]}})",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":")" + long_text + R"("},{"type":"thinking","thinking":"\u017fk-ABCDEFGHIJKLMNOPQRST"}]}})",
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"r","name":"Read","input":{"file_path":"/work/proj/\u00e9 a.cpp","limit":10}}]}})",
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"r2","name":"Read","input":{"path":"x","file_path":7}}]}})",
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"g","name":"Grep","input":{"pattern":"sk-ABCDEFGHIJKLMNOPQRST","path":"."}}]}})",
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"b","name":"Bash","input":{"command":"export T=ghp_abcDEF123 && make","timeout":1.5e3}}]}})",
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"b2","name":"Bash","input":{"z":[{"b":1,"a":null}],"command":7}}]}})",
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"w","name":"Write","input":{"file_path":"a","content":")" + long_text + R"("}}]}})",
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t","name":"TodoWrite","input":{"todos":[{"content":")" + long_text + R"(","status":"pending"}],"b":true,"a":-0}}]}})",
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"d","name":"Edit","input":{"file_path":"a","file_path":"b","x":{"k":1,"k":2}}}]}})",
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"n","name":"Bash","input":{"is_api_error_message":true,"command":"ls"}},{"type":"text","text":"is_api_error_message"}]}})",
      R"({ "type" : "assistant" , "message" : { "content" : [ { "type" : "text" , "text" : "spaced" } ] } })",
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"r","content":"\n  \r\n   first \u00e9 line   \nsecond\n","is_error":false}]}})",
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"r","content":")" + long_text + R"(\nmore","is_error":true},{"type":"text","text":"x"}]}})",
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"q","content":"token: Bearer abcdefgh1234"}]}})",
  };
  for (const auto& line : lines) {
    const std::string full = R"({"is_api_error_message":false,)" + line.substr(1);
    CliStreamState quick_state, full_state;
    const Events quick = parse_stream(quick_state, line);
    const Events whole = parse_stream(full_state, full);
    EXPECT_EQ(testing::events_json(quick), testing::events_json(whole)) << line;
    ASSERT_EQ(quick.size(), whole.size()) << line;
    for (std::size_t i = 0; i < quick.size(); ++i)
      EXPECT_EQ(runs::stored_event_text(quick[i]), runs::stored_event_text(whole[i])) << line;
    EXPECT_EQ(quick_state.last_text, full_state.last_text) << line;
    EXPECT_FALSE(quick.empty()) << line;
  }
}

TEST(ClaudeStream, ResultUsageRecords) {
  struct Row {
    const char* line;
    bool local;
    std::vector<CliUsage> want;
  } rows[] = {
      {R"({"type":"result","subtype":"success","total_cost_usd":0.5})", false, {{0.5, std::nullopt, 0, 0, true, false}}},
      {R"({"type":"result","subtype":"success","total_cost_usd":0.5,"usage":{"input_tokens":1}})", true,
       {{std::nullopt, std::nullopt, 1, 0, true, false}}},
      {R"({"type":"result","subtype":"success"})", false, {}},
      {R"({"type":"result","subtype":"success","usage":{}})", false, {}},
      {R"({"type":"result","is_error":true,"usage":{"input_tokens":2,"cache_read_input_tokens":3,"cache_creation_input_tokens":-1,"output_tokens":1.5}})",
       false, {{std::nullopt, std::nullopt, 5, 0, true, false}}},
  };
  for (const auto& r : rows) {
    CliStreamState s;
    s.local_model = r.local;
    parse_stream(s, r.line);
    EXPECT_EQ(s.usage, r.want) << r.line;
  }
}

TEST(CodexStream, Lines) {
  check({
      {"turn without usage", Harness::codex, {R"({"type":"turn.completed"})"}, "[]"},
      {"second turn with usage", Harness::codex,
       {R"({"type":"turn.completed"})", R"({"type":"turn.completed","usage":{"input_tokens":150,"output_tokens":20}})"},
       R"([{"type":"note","text":"Turn 2 · 150 tokens in, 20 out"}])"},
      {"turn failed with a string", Harness::codex, {R"({"type":"turn.failed","error":"quota"})"},
       R"([{"type":"error","message":"quota"}])"},
      {"turn failed with null message", Harness::codex, {R"({"type":"turn.failed","error":{"message":null,"code":7}})"},
       R"([{"type":"error","message":"{\"message\":null,\"code\":7}"}])"},
      {"command announced once, failed status not ok", Harness::codex,
       {R"({"type":"item.started","item":{"id":"c","type":"command_execution","command":"make"}})",
        R"({"type":"item.updated","item":{"id":"c","type":"command_execution","command":"make"}})",
        R"({"type":"item.completed","item":{"id":"c","type":"command_execution","command":"make","aggregated_output":"built\n","exit_code":0,"status":"failed"}})"},
       R"([{"type":"tool_call","call_id":"c","name":"shell","args":{"command":"make"},"summary":"$ make"},)"
       R"({"type":"tool_result","call_id":"c","ok":false,"summary":"built","output":"built\n"}])"},
      {"blank output exit 2 and no exit code", Harness::codex,
       {R"({"type":"item.completed","item":{"id":"a","type":"command_execution","command":"x","aggregated_output":" ","exit_code":2}})",
        R"({"type":"item.completed","item":{"id":"b","type":"command_execution","command":"y"}})"},
       R"([{"type":"tool_call","call_id":"a","name":"shell","args":{"command":"x"},"summary":"$ x"},)"
       R"({"type":"tool_result","call_id":"a","ok":false,"summary":"exit 2","output":" "},)"
       R"({"type":"tool_call","call_id":"b","name":"shell","args":{"command":"y"},"summary":"$ y"},)"
       R"({"type":"tool_result","call_id":"b","ok":false,"summary":"exit ?","output":""}])"},
      {"message and reasoning only when complete", Harness::codex,
       {R"({"type":"item.started","item":{"id":"m","type":"agent_message","text":"partial"}})",
        R"({"type":"item.started","item":{"id":"r","type":"reasoning","text":"hm"}})",
        R"({"type":"item.completed","item":{"id":"m","item_type":"agent_message","text":"whole"}})"},
       R"([{"type":"assistant_text","text":"whole"}])"},
      {"web search and mcp call", Harness::codex,
       {R"({"type":"item.completed","item":{"id":"w","type":"web_search","query":"q"}})",
        R"({"type":"item.completed","item":{"id":"t","type":"mcp_tool_call","server":"db","arguments":{"sql":"x"},"status":"failed","result":null}})"},
       R"([{"type":"tool_call","call_id":"w","name":"web_search","args":{"query":"q"},"summary":"q"},)"
       R"({"type":"tool_result","call_id":"w","ok":true,"summary":"done","output":""},)"
       R"({"type":"tool_call","call_id":"t","name":"db.tool","args":{"sql":"x"},"summary":"{\"sql\":\"x\"}"},)"
       R"({"type":"tool_result","call_id":"t","ok":false,"summary":"","output":""}])"},
      {"file change with missing members", Harness::codex,
       {R"({"type":"item.completed","item":{"id":"f","type":"file_change","changes":[{"path":"a"},{"kind":"add"}]}})"},
       R"([{"type":"tool_call","call_id":"f","name":"file_change","args":[{"path":"a"},{"kind":"add"}],"summary":"change a, add ?"},)"
       R"({"type":"tool_result","call_id":"f","ok":true,"summary":"change a, add ?","output":"change a, add ?"},)"
       R"({"type":"file_changed","path":"a","kind":"modified"}])"},
      {"codex's notes on how it was started are left out", Harness::codex,
       {"Reading additional input from stdin...",
        "WARNING: This thread is configured to ask a human for approval. `codex exec` runs non-interactively and "
        "immediately rejects approval requests it receives.",
        "- To review requests yourself, run this turn from the TUI.",
        "- To disable approval prompts for this and future turns, pass `--config 'approval_policy=\"never\"'`.",
        "warming up", "- To be kept"},
       R"([{"type":"note","text":"warming up"},{"type":"note","text":"- To be kept"}])"},
      {"the same lines from another tool stay", Harness::claude, {"Reading additional input from stdin..."},
       R"([{"type":"note","text":"Reading additional input from stdin..."}])"},
      {"a failed file change names no file", Harness::codex,
       {R"({"type":"item.completed","item":{"id":"f","type":"file_change","changes":[{"path":"a","kind":"add"}],"status":"failed"}})"},
       R"([{"type":"tool_call","call_id":"f","name":"file_change","args":[{"kind":"add","path":"a"}],"summary":"add a"},)"
       R"({"type":"tool_result","call_id":"f","ok":false,"summary":"add a","output":"add a"}])"},
  });
}

// An error item the turn goes on after is a note; the run fails on it only when the turn never
// completes.
TEST(CodexStream, ErrorItemsTheTurnSurvivesAreNotes) {
  const std::string item = R"({"type":"item.completed","item":{"id":"e","type":"error","message":"Model metadata for `qwen3:8b` not found."}})";
  const std::string note = R"({"type":"note","text":"Model metadata for `qwen3:8b` not found."})";
  {
    CliStreamState s;
    s.harness = Harness::codex;
    EXPECT_EQ(testing::feed(s, {item, item, R"({"type":"turn.completed"})"}), "[" + note + "]");
    EXPECT_FALSE(s.error_reported);
  }
  {
    CliStreamState s;
    s.harness = Harness::codex;
    EXPECT_EQ(testing::feed(s, {item}), "[" + note + R"(,{"type":"error","message":"Model metadata for `qwen3:8b` not found."}])");
    EXPECT_TRUE(s.error_reported);
  }
  {
    CliStreamState s;
    s.harness = Harness::codex;
    EXPECT_EQ(testing::feed(s, {item, R"({"type":"turn.failed","error":{"message":"stream ended"}})"}),
              "[" + note + R"(,{"type":"error","message":"stream ended"}])");
  }
  EXPECT_EQ(feed(Harness::codex, {R"({"type":"item.started","item":{"type":"error"}})"}),
            R"([{"type":"note","text":"Codex reported an error."},{"type":"error","message":"Codex reported an error."}])");
}

// Codex's top-level error lines are its reports of a stream it retries: notes, and the run fails
// on the last of them only when the output ends without an answer.
TEST(CodexStream, RetryLinesAreNotesUnlessNoAnswerCame) {
  const std::string retry1 = R"({"type":"error","message":"Reconnecting... 1/5"})";
  const std::string retry2 = R"({"type":"error","message":"Reconnecting... 2/5"})";
  const std::string note1 = R"({"type":"note","text":"Reconnecting... 1/5"})";
  const std::string note2 = R"({"type":"note","text":"Reconnecting... 2/5"})";
  const std::string answer = R"({"type":"item.completed","item":{"id":"m","type":"agent_message","text":"done"}})";
  struct Row {
    const char* what;
    std::vector<std::string> lines;
    std::string want;
    bool failed;
  };
  const std::vector<Row> rows = {
      {"retries, then an answer", {retry1, retry2, answer, R"({"type":"turn.completed"})"},
       "[" + note1 + "," + note2 + R"(,{"type":"assistant_text","text":"done"}])", false},
      {"retries, then the output ends", {retry1, retry2},
       "[" + note1 + "," + note2 + R"(,{"type":"error","message":"Reconnecting... 2/5"}])", true},
      {"retries, then the turn fails with its own error", {retry1, R"({"type":"turn.failed","error":{"message":"gave up"}})"},
       "[" + note1 + R"(,{"type":"error","message":"gave up"}])", true},
      {"a turn completes without an answer", {retry1, R"({"type":"turn.completed"})"},
       "[" + note1 + R"(,{"type":"error","message":"Reconnecting... 1/5"}])", true},
      {"no message", {R"({"type":"error"})"},
       R"([{"type":"note","text":"Codex reported an error."},{"type":"error","message":"Codex reported an error."}])", true},
  };
  for (const auto& r : rows) {
    CliStreamState s;
    s.harness = Harness::codex;
    EXPECT_EQ(testing::feed(s, r.lines), r.want) << r.what;
    EXPECT_EQ(s.error_reported, r.failed) << r.what;
  }
  // Under the other tools of the shared table an error line still fails the run at once.
  EXPECT_EQ(feed(Harness::claude, {retry1}), R"([{"type":"error","message":"Reconnecting... 1/5"}])");
}

class FileDialectTest : public mv::testing::TempHomeTest {
 protected:
  std::string root() const { return scratch().string(); }
  void SetUp() override {
    TempHomeTest::SetUp();
    std::filesystem::create_directories(scratch());
    mv::testing::write_file(scratch() / "old.txt", "x");
  }
  std::string run(Harness h, const std::vector<std::string>& lines) { return feed(h, lines, root()); }
};

TEST_F(FileDialectTest, Gemini) {
  const std::string r = root();
  const auto write = [&](const std::string& id, const std::string& name, const std::string& path) {
    return R"({"type":"tool_use","tool_id":")" + id + R"(","tool_name":")" + name + R"(","parameters":{"file_path":")" + path + R"("}})";
  };
  const auto result = [](const std::string& id, const std::string& status, const std::string& output) {
    return R"({"type":"tool_result","tool_id":")" + id + R"(","status":")" + status + R"(","output":")" + output + R"("})";
  };
  EXPECT_EQ(run(Harness::gemini, {write("1", "write_file", r + "/n.md"), result("1", "success", "File Created"),
                                  write("2", "write_file", "m.md"), result("2", "success", "Wrote it"),
                                  write("3", "replace", "k.md"), result("3", "success", "created"),
                                  write("4", "write_file", "/etc/x"), result("4", "success", "ok"),
                                  write("5", "write_file", "f.md"), result("5", "error", "")}),
            R"([{"type":"tool_call","call_id":"1","name":"write_file","args":{"file_path":")" + r + R"(/n.md"},"summary":")" + r + R"(/n.md"},)"
            R"({"type":"tool_result","call_id":"1","ok":true,"summary":"File Created","output":"File Created"},)"
            R"({"type":"file_changed","path":"n.md","kind":"created"},)"
            R"({"type":"tool_call","call_id":"2","name":"write_file","args":{"file_path":"m.md"},"summary":"m.md"},)"
            R"({"type":"tool_result","call_id":"2","ok":true,"summary":"Wrote it","output":"Wrote it"},)"
            R"({"type":"file_changed","path":"m.md","kind":"modified"},)"
            R"({"type":"tool_call","call_id":"3","name":"replace","args":{"file_path":"k.md"},"summary":"k.md"},)"
            R"({"type":"tool_result","call_id":"3","ok":true,"summary":"created","output":"created"},)"
            R"({"type":"file_changed","path":"k.md","kind":"modified"},)"
            R"({"type":"tool_call","call_id":"4","name":"write_file","args":{"file_path":"/etc/x"},"summary":"/etc/x"},)"
            R"({"type":"tool_result","call_id":"4","ok":true,"summary":"ok","output":"ok"},)"
            R"({"type":"note","text":"Gemini wrote a file outside the project: /etc/x"},)"
            R"({"type":"tool_call","call_id":"5","name":"write_file","args":{"file_path":"f.md"},"summary":"f.md"},)"
            R"({"type":"tool_result","call_id":"5","ok":false,"summary":"failed","output":""}])");
  check({
      {"pieces joined before the call; user messages ignored", Harness::gemini,
       {R"({"type":"message","role":"assistant","content":"a"})", R"({"type":"message","role":"user","content":"u"})",
        R"({"type":"message","role":"assistant","content":"b"})",
        R"({"type":"tool_use","tool_id":"s","tool_name":"run_shell_command","parameters":{"command":"ls","file_path":"","pattern":""}})"},
       R"([{"type":"assistant_text","text":"ab"},{"type":"tool_call","call_id":"s","name":"run_shell_command","args":{"command":"ls","file_path":"","pattern":""},"summary":"$ ls"}])"},
      {"empty file_path, pattern used", Harness::gemini,
       {R"({"type":"tool_use","tool_id":"g","tool_name":"grep","parameters":{"file_path":"","pattern":"TODO"}})"},
       R"([{"type":"tool_call","call_id":"g","name":"grep","args":{"file_path":"","pattern":"TODO"},"summary":"TODO"}])"},
      {"error result after an error: no second", Harness::gemini,
       {R"({"type":"error","message":"quota"})", R"({"type":"result","status":"error"})"},
       R"([{"type":"error","message":"quota"}])"},
      {"error result alone; empty stats still counted", Harness::gemini, {R"({"type":"result","status":"error","stats":{}})"},
       R"([{"type":"error","message":"Gemini CLI stopped with an error."},{"type":"note","text":"Usage: 0 tokens in, 0 out"}])"},
  });
}

TEST_F(FileDialectTest, Cursor) {
  const std::string r = root();
  const auto call = [](const std::string& sub, const std::string& id, const std::string& tool) {
    return R"({"type":"tool_call","subtype":")" + sub + R"(","call_id":")" + id + R"(","tool_call":)" + tool + "}";
  };
  EXPECT_EQ(run(Harness::cursor,
                {call("started", "1", R"({"readToolCall":{"args":{"path":"old.txt"}}})"),
                 call("started", "2", R"({"editToolCall":{"args":{"path":"old.txt","old":"a"}}})"),
                 call("completed", "2", R"({"editToolCall":{"result":{"success":{"content":"  "}}}})"),
                 call("started", "3", R"({"writeToolCall":{"args":{"path":"new.txt","fileText":"body"}}})"),
                 call("completed", "3", R"({"writeToolCall":{"result":{"error":{"why":"disk full"}}}})"),
                 call("started", "4", "{}"), call("started", "5", R"({"function":{"arguments":{"command":"ls"}}})")}),
            R"([{"type":"tool_call","call_id":"1","name":"read","args":{"path":"old.txt"},"summary":"old.txt"},)"
            R"({"type":"tool_call","call_id":"2","name":"edit","args":{"old":"a","path":"old.txt"},"summary":"old.txt"},)"
            R"({"type":"tool_result","call_id":"2","ok":true,"summary":"done","output":""},)"
            R"({"type":"file_changed","path":"old.txt","kind":"modified"},)"
            R"({"type":"tool_call","call_id":"3","name":"write","args":{"path":"new.txt"},"summary":"new.txt"},)"
            R"({"type":"tool_result","call_id":"3","ok":false,"summary":"{\"why\":\"disk full\"}","output":"{\"why\":\"disk full\"}"},)"
            R"({"type":"tool_call","call_id":"5","name":"Tool","args":{"command":"ls"},"summary":"$ ls"}])");
}

TEST_F(FileDialectTest, OpenCode) {
  check({
      {"blank text part", Harness::opencode, {R"({"type":"text","part":{"text":"  "}})"}, "[]"},
      {"step without cost", Harness::opencode, {R"({"type":"step_finish","part":{"cost":0,"tokens":{"input":1}}})"}, "[]"},
      {"error from data, message, name", Harness::opencode,
       {R"({"type":"error","error":{"name":"APIError","data":{"message":"rate"}}})", R"({"type":"error","error":{"name":"Nope"}})",
        R"({"type":"error","error":{"code":5}})"},
       R"([{"type":"error","message":"rate"},{"type":"error","message":"Nope"},{"type":"error","message":"{\"code\":5}"}])"},
      {"patch outside the project", Harness::opencode,
       {R"({"type":"tool_use","part":{"callID":"p","tool":"patch","state":{"input":{"path":"../x.diff"}}}})"},
       R"([{"type":"tool_call","call_id":"p","name":"patch","args":{"path":"../x.diff"},"summary":"../x.diff"},)"
       R"({"type":"tool_result","call_id":"p","ok":true,"summary":"done","output":""},)"
       R"({"type":"note","text":"OpenCode wrote a file outside the project: ../x.diff"}])"},
      {"error status uses the state's error", Harness::opencode,
       {R"({"type":"tool_use","part":{"callID":"e","tool":"write","state":{"status":"error","input":{"filePath":"a","content":"x"},"error":{"kind":"denied"}}}})"},
       R"([{"type":"tool_call","call_id":"e","name":"write","args":{"filePath":"a"},"summary":"a"},)"
       R"({"type":"tool_result","call_id":"e","ok":false,"summary":"{\"kind\":\"denied\"}","output":"{\"kind\":\"denied\"}"}])"},
  });
  CliStreamState s;
  s.harness = Harness::opencode;
  parse_stream(s, R"({"type":"step_finish","part":{"cost":0,"tokens":{"input":1}}})");
  ASSERT_EQ(s.usage.size(), 1u);
  EXPECT_FALSE(s.usage[0].cost_usd);
  EXPECT_EQ(s.turns, 1u);
}

TEST_F(FileDialectTest, Grok) {
  EXPECT_EQ(run(Harness::grok,
                {R"({"type":"tool_call","toolCallId":"1","toolName":"edit","kind":"edit","rawInput":{},"locations":[{"path":"new.txt"}]})",
                 R"({"type":"tool_call","toolCallId":"1","toolName":"edit"})",
                 R"({"type":"tool_call_update","toolCallId":"1","status":"pending"})",
                 R"({"type":"tool_call_update","toolCallId":"1","status":"completed"})",
                 R"({"type":"tool_call","toolCallId":"2","title":"Read old","rawInput":{"path":"old.txt"}})",
                 R"({"type":"tool_call_update","toolCallId":"2","status":"failed"})",
                 R"({"type":"end","stopReason":"end_turn"})"}),
            R"([{"type":"tool_call","call_id":"1","name":"edit","args":{},"summary":"new.txt"},)"
            R"({"type":"tool_result","call_id":"1","ok":true,"summary":"completed","output":""},)"
            R"({"type":"file_changed","path":"new.txt","kind":"created"},)"
            R"({"type":"tool_call","call_id":"2","name":"Read old","args":{"path":"old.txt"},"summary":"Read old"},)"
            R"({"type":"tool_result","call_id":"2","ok":false,"summary":"failed","output":""}])");
}

TEST_F(FileDialectTest, Antigravity) {
  const std::string r = root();
  const auto step = [](int index, const std::string& tool, const std::string& state) {
    return R"({"event":"step_update","conversation_id":"c","step_update":{"step_index":)" + std::to_string(index) +
           R"(,"tool_info":)" + tool + R"(,"state":")" + state + R"("}})";
  };
  const std::string write_new = R"({"name":"write_to_file","parameters":{"TargetFile":"new.txt"}})";
  // Made by the "tool" between its lines.
  EXPECT_EQ(run(Harness::antigravity, {step(1, write_new, "RUNNING")}),
            R"([{"type":"tool_call","call_id":"c:1","name":"write_to_file","args":{"path":"new.txt"},"summary":"new.txt"}])");
  CliStreamState s;
  s.harness = Harness::antigravity;
  s.project_root = r;
  Events first = parse_stream(s, step(1, write_new, "RUNNING"));
  parse_stream(s, step(1, write_new, "RUNNING"));
  mv::testing::write_file(scratch() / "new.txt", "now");
  EXPECT_EQ(testing::events_json(parse_stream(s, step(1, write_new, "DONE"))),
            R"([{"type":"tool_result","call_id":"c:1","ok":true,"summary":"done","output":""},{"type":"file_changed","path":"new.txt","kind":"created"}])");
  // A written file that is gone again by the end of its step is not reported.
  const std::string gone = R"({"name":"WriteFile","parameters":{"Path":"temp.txt"}})";
  EXPECT_EQ(run(Harness::antigravity, {step(2, gone, "DONE")}),
            R"([{"type":"tool_call","call_id":"c:2","name":"WriteFile","args":{"path":"temp.txt"},"summary":"temp.txt"},)"
            R"({"type":"tool_result","call_id":"c:2","ok":true,"summary":"done","output":""}])");
  check({
      {"text-only step", Harness::antigravity,
       {R"({"event":"step_update","step_update":{"text_delta":"hi","step_type":"text"}})"}, R"([{"type":"assistant_text","text":"hi"}])"},
      {"step of type tool without name, no index", Harness::antigravity,
       {R"({"event":"step_update","step_update":{"step_type":"tool","tool_info":{"error":{"message":"nope"}},"state":"DONE"}})"},
       R"([{"type":"tool_call","call_id":":null","name":"Tool","args":null,"summary":""},)"
       R"({"type":"tool_result","call_id":":null","ok":false,"summary":"nope","output":"nope"}])"},
      {"response when nothing was streamed", Harness::antigravity,
       {R"({"event":"result","result":{"status":"SUCCESS","response":"All good"}})"}, R"([{"type":"assistant_text","text":"All good"}])"},
      {"other status", Harness::antigravity, {R"({"event":"result","status":"CANCELLED"})"},
       R"([{"type":"error","message":"Antigravity ended with status CANCELLED."}])"},
  });
}

}  // namespace
}  // namespace mv::cli
