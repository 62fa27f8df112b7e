// Drafting a flow from a description: the repair of what a model wrote, the cut-out of the
// object, the layout, the examples, the two-attempt request and the cancel.

#include "flows/describe.hpp"
#include "flows/fixture.hpp"
#include "support/fake_model_servers.hpp"
#include "support/standin.hpp"

namespace mv::flows::testing {
namespace {

using namespace mv::flows::describe;
namespace models = mv::testing::models;

// The text must be valid JSON, because the parsed value is used even after the first check has
// failed. A refused draft is recorded as a failure and comes back empty, so callers assert on
// sizes before they index.
RepairedDraft repaired(const std::string& text, std::optional<std::string> home = std::nullopt) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  auto r = repair_draft(*v, home);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : RepairedDraft{};
}

// Matches a whole message, not a part of one.
bool has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

TEST(DraftRepair, RefusalsAndIdsAndSettings) {
  // A list, an object without "nodes" and a "nodes" that is text all get the same message; an
  // empty list gets its own below.
  for (const char* bad : {"[]", "{}", R"({"nodes":"x"})"})
    EXPECT_EQ(repair_draft(*json::parse(bad), std::nullopt).error(), "The JSON has no \"nodes\" list.") << bad;
  EXPECT_EQ(repair_draft(*json::parse(R"({"nodes":[]})"), std::nullopt).error(), "The draft has no usable nodes.");

  // The kind is trimmed and lowercased. A missing id is the kind plus the node's place in the
  // written list, so this one is prompt1 even though the added start node pushes it to index 1.
  // The edge between them is added as well.
  auto one = repaired(R"({"nodes":[{"kind":" Prompt ","config":{"template":"t"}}]})");
  ASSERT_EQ(one.flow.nodes.size(), 2u);
  EXPECT_EQ(one.flow.nodes[0].id, "start");
  EXPECT_EQ(one.flow.nodes[1].id, "prompt1");
  ASSERT_EQ(one.flow.edges.size(), 1u);
  EXPECT_EQ(one.flow.edges[0].id, "e1");
  EXPECT_TRUE(has(one.warnings, "Added a START node: the draft had none."));
  EXPECT_EQ(one.flow.name, "Drafted flow");

  // The second node has no id and gets prompt2 from its place. The third wrote prompt2 itself, so
  // it is renamed prompt3, and the wire to prompt2 follows it there. The fifth repeats n1 and
  // becomes output5, while wires to n1 stay with the merge node.
  auto ids = repaired(R"({"nodes":[{"id":"s","kind":"start"},{"kind":"prompt"},{"id":"prompt2","kind":"prompt"},
      {"id":"n1","kind":"merge"},{"id":"n1","kind":"output"}],
      "edges":[{"from":"s","to":"prompt2"},{"from":"s","to":"n1"},{"from":"n1","to":"n1"}]})");
  EXPECT_EQ(ids.flow.nodes[1].id, "prompt2");
  EXPECT_EQ(ids.flow.nodes[2].id, "prompt3");
  EXPECT_EQ(ids.flow.nodes[4].id, "output5");
  EXPECT_TRUE(has(ids.warnings, "Two nodes were both called \"prompt2\"; renamed the second."));
  EXPECT_EQ(ids.flow.edges[0].to, "prompt3");  // the first node that wrote prompt2 keeps its wires
  EXPECT_EQ(ids.flow.edges[1].to, "n1");

  // Values that are not text are turned into text where possible: the route list is trimmed, loses
  // its empty entry and is joined with commas, and the number 5 becomes "5". A null cannot be
  // converted and is dropped with a warning.
  auto settings = repaired(R"({"name":"   ","nodes":[{"id":"s","kind":"start"},
      {"id":"r","kind":"router","config":{"routes":["bug"," feature ",""],"model":"x::y"}},
      {"id":"p","kind":"prompt","config":{"template":5,"model":"llama"}},
      {"id":"g","kind":"gate","config":{"note":null}},
      {"id":"k","kind":"skill","config":{"model":"m"}},
      {"id":"q","kind":"wizard"}],
      "edges":[{"from":"s","to":"r"},{"from":"r","from_port":"BUG","to":"p"},{"from":"r","from_port":"out","to":"g"},
               {"from":"s","to":"k"},{"from":"s","to":"k"},{"from":"p","to":"s"}]})");
  EXPECT_EQ(settings.flow.nodes[1].config.at("routes"), "bug, feature");
  EXPECT_FALSE(settings.flow.nodes[1].config.count("model"));
  EXPECT_EQ(settings.flow.nodes[2].config.at("template"), "5");
  EXPECT_TRUE(has(settings.warnings, "Dropped the setting \"note\" on a HUMAN GATE node: it must be text."));
  EXPECT_TRUE(has(settings.warnings, "Dropped the unknown setting \"model\" on a SKILL node."));
  EXPECT_TRUE(has(settings.warnings, "Dropped a node of unknown kind \"wizard\"."));
  // The router and the prompt both named a model, yet the warning appears once. The skill node's
  // model is reported separately as an unknown setting.
  EXPECT_EQ(std::count(settings.warnings.begin(), settings.warnings.end(),
                       "Cleared the model choices the drafter made: pick one on a node, or let Autopilot choose."),
            1);
  // The port was written "BUG" and takes the spelling of the route. Of the six wires, three go:
  // one leaves from a port the router lacks, one repeats, and one enters START. The remaining
  // three are numbered again as e1 to e3.
  EXPECT_EQ(settings.flow.edges[1].from_port, "bug");
  EXPECT_TRUE(has(settings.problems, "Dropped a wire from ROUTER: it has no output \"out\"."));
  EXPECT_TRUE(has(settings.problems, "Dropped a wire into START: it has no input."));
  // This follows from the dropped "out" wire, which was the gate's only input, so inputs are
  // counted after the wires have been repaired.
  EXPECT_TRUE(has(settings.problems, "HUMAN GATE has no wire coming in, so it will never get any text. Connect it or delete it."));
  EXPECT_EQ(settings.flow.edges.size(), 3u);  // the repeated wire is kept once
  EXPECT_EQ(settings.flow.edges.back().id, "e3");
  EXPECT_EQ(settings.flow.name, "Drafted flow");
}

TEST(DraftRepair, AgentsAndShellsNameTheirFolders) {
  // Two agents differ in access: "AUTO" is lowered to "ask" with a warning, while "Ask" is merely
  // a matter of case and gives none, hence the count of 1 below. The home folder is passed with a
  // trailing slash to show that joined paths do not double it.
  auto d = repaired(R"({"name":")" + std::string(70, 'n') + R"(","nodes":[{"id":"s","kind":"start"},
      {"id":"a","kind":"agent","config":{"access":"AUTO","project":"~/code"}},
      {"id":"b","kind":"agent","config":{"access":"Ask"}},
      {"id":"c","kind":"shell","config":{"command":" make ","continueOnError":"1"}}],
      "edges":[{"from":"s","to":"a"},{"from":"s","to":"b"},{"from":"s","to":"c"}]})",
                    "/home/me/");
  // Seventy characters are cut to sixty, and the ellipsis is added after them.
  EXPECT_EQ(d.flow.name, std::string(60, 'n') + "\u2026");
  EXPECT_EQ(d.flow.nodes[1].config.at("access"), "ask");
  EXPECT_EQ(d.flow.nodes[1].config.at("project"), "/home/me/code");
  EXPECT_TRUE(has(d.warnings, "AGENT asked for access \"AUTO\"; set to \"ask\". Change it in the Inspector if you want."));
  EXPECT_EQ(std::count_if(d.warnings.begin(), d.warnings.end(), [](const std::string& w) { return w.find("asked for access") != std::string::npos; }), 1);
  EXPECT_TRUE(has(d.warnings, "Agent AGENT has no project yet \u2014 pick one before running. It will ask before each change."));
  EXPECT_TRUE(has(d.warnings, "Shell SHELL runs in your home folder: make"));
  EXPECT_FALSE(d.flow.nodes[3].config.count("continueOnError"));
  // Only a bare "~" or one followed by a slash stands for the home folder; another user's home
  // stays as written. With no home known, the text is returned unchanged.
  EXPECT_EQ(expand_home("~user/x", "/h"), "~user/x");
  EXPECT_EQ(expand_home("~", "/h/"), "/h");
  EXPECT_EQ(expand_home("~/code", std::nullopt), "~/code");
}

TEST(DraftCutOut, ObjectsProseAndLayout) {
  EXPECT_EQ(draft("no braces here", std::nullopt).error(), "The reply has no JSON object.");
  // The object opens but its braces never balance, which is reported as a cut-off reply and not as
  // a parse error. The next case balances and fails in the parser instead.
  EXPECT_EQ(draft(R"(Sure: {"nodes":[{"kind":"start")", std::nullopt).error(),
            "The JSON object in the reply is cut off (unbalanced braces).");
  EXPECT_EQ(draft("{nope}", std::nullopt).error().rfind("The reply is not valid JSON (", 0), 0u);
  // A "}" and an escaped quote inside a text do not end the object.
  auto d = draft("Here you go:\n```json\n{\"name\":\"a } \\\" b\",\"nodes\":[{\"id\":\"s\",\"kind\":\"start\"}]}\n```", std::nullopt);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->flow.name, "a } \" b");

  // Seven in a row: five columns, then a new band.
  std::string nodes = R"({"id":"n0","kind":"start"})", edges;
  // Builds the chain n0 to n6 with an edge between neighbours. The comma is skipped for the first
  // edge but not for nodes, since n0 is already in that list.
  for (int i = 1; i < 7; ++i) {
    nodes += R"(,{"id":"n)" + std::to_string(i) + R"(","kind":"merge"})";
    edges += std::string(i > 1 ? "," : "") + R"({"from":"n)" + std::to_string(i - 1) + R"(","to":"n)" + std::to_string(i) + R"("})";
  }
  auto line = draft(R"({"nodes":[)" + nodes + R"(],"edges":[)" + edges + "]}", std::nullopt);
  ASSERT_TRUE(line) << line.error();
  std::vector<double> xs, ys;
  for (const auto& n : line->flow.nodes) xs.push_back(n.x), ys.push_back(n.y);
  // Columns are 290 apart: 40 + 4 * 290 = 1200 for the fifth node. The sixth starts again at 40,
  // with y going from 160 to 390, which is 230 lower.
  EXPECT_EQ(xs, (std::vector<double>{40, 330, 620, 910, 1200, 40, 330}));
  EXPECT_EQ(ys, (std::vector<double>{160, 160, 160, 160, 160, 390, 390}));

  auto fan = draft(R"({"nodes":[{"id":"s","kind":"start"},{"id":"r","kind":"router","config":{"routes":"a,b,c"}},
      {"id":"x","kind":"merge"},{"id":"y","kind":"merge"},{"id":"z","kind":"merge"}],
      "edges":[{"from":"s","to":"r"},{"from":"r","from_port":"a","to":"x"},{"from":"r","from_port":"b","to":"y"},
               {"from":"r","from_port":"c","to":"z"}]})",
                   std::nullopt);
  ASSERT_TRUE(fan) << fan.error();
  // The merge nodes are two steps from the start, so x is 40 + 2 * 290 = 620. The third of them
  // shares that column with two others and sits 340 below the 160 of the first band.
  EXPECT_EQ(fan->flow.nodes[4].x, 620);
  EXPECT_EQ(fan->flow.nodes[4].y, 500);
}

TEST(DraftPrompt, ExamplesAreTheTemplatesWithAgentsAsking) {
  // The whole text is pinned, so a change to the template or to the order of keys shows up here.
  // Nodes carry no positions.
  EXPECT_EQ(*example_json("standup"),
            R"({"edges":[{"from":"standup-start1","from_port":"out","to":"standup-shell2"},{"from":"standup-shell2","from_port":"out","to":"standup-prompt3"},{"from":"standup-prompt3","from_port":"out","to":"standup-output4"}],"name":"Standup from Git","nodes":[{"config":{},"id":"standup-start1","kind":"start"},{"config":{"command":"git log --since='1 day ago' --stat --oneline 2>&1 | head -80","title":"GIT LOG"},"id":"standup-shell2","kind":"shell"},{"config":{"template":"Write a short standup update (Yesterday / Today / Blockers) from this git activity:\n\n{{input}}","title":"STANDUP"},"id":"standup-prompt3","kind":"prompt"},{"config":{},"id":"standup-output4","kind":"output"}]})");
  EXPECT_NE(example_json("triage")->find(R"("access":"ask")"), std::string::npos);
  EXPECT_FALSE(example_json("nope"));
  const std::string p = designer_prompt("do it");
  // The last 12 characters are the job line with the line breaks around it, so the job closes the
  // prompt.
  EXPECT_EQ(p.substr(p.size() - 12), "\nJOB: do it\n");
  // The input ends in two characters of two bytes each. Both are dropped whole, so no half
  // character is left before the ellipsis.
  EXPECT_EQ(clip_reply(std::string(2999, 'a') + "\xC3\xA9\xC3\xA9"), std::string(2999, 'a') + "\u2026");
}

// A host that answers from a list and records what it was sent.
class ScriptedHost : public FlowHost {
 public:
  // Used up from the front, one per call. A test must supply as many answers as the calls it
  // expects, since front() on an empty list is undefined.
  std::vector<Result<std::string>> answers;
  // Its size tells how many times the model was asked, and its entries show what a second attempt
  // added.
  std::vector<std::string> sent;
  Result<std::string> complete(const std::string&, const std::string& prompt, const std::function<void(const std::string&)>&,
                               const CancelToken&) override {
    sent.push_back(prompt);
    auto a = answers.front();
    answers.erase(answers.begin());
    return a;
  }
  // Drafting is scripted through complete alone, so the other two calls answer with a failure.
  Result<std::string> run_agent_node(const AgentNodeRequest&, const std::function<void(const std::string&, const json::Ordered&)>&,
                                     const CancelToken&) override {
    return fail("no");
  }
  Result<std::string> skill_text(const std::string&) override { return fail("no"); }
};

constexpr const char* kClean = R"({"name":"ok","nodes":[{"id":"s","kind":"start"},{"id":"o","kind":"output"}],"edges":[{"from":"s","to":"o"}]})";
// The wire to "ghost" is dropped in the repair. The draft stays usable but has a problem to
// report, which is what brings on the second attempt.
constexpr const char* kDangling = R"({"name":"ok","nodes":[{"id":"s","kind":"start"},{"id":"o","kind":"output"}],"edges":[{"from":"s","to":"o"},{"from":"s","to":"ghost"}]})";

TEST(DraftRequest, TwoAttemptsAndTheirChoice) {
  {
    ScriptedHost h;
    // A line of prose before the object does not cost an attempt.
    h.answers = {std::string("Sure!\n") + kClean};
    auto r = run_request(h, "m", "  job  ", std::nullopt, CancelToken{});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->attempts, 1u);
  }
  {
    ScriptedHost h;
    h.answers = {std::string(kDangling), std::string(kClean)};
    auto r = run_request(h, "m", "job", std::nullopt, CancelToken{});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->attempts, 2u);
    ASSERT_EQ(h.sent.size(), 2u);
    // The second prompt repeats the first one with its job, then gives the previous reply, and
    // ends with the problem and the request for a correction.
    const std::string tail = "Your flow was invalid: Dropped a wire that points at a node that does not exist.\nReturn the corrected JSON only.\n";
    EXPECT_EQ(h.sent[1].substr(h.sent[1].size() - tail.size()), tail);
    EXPECT_NE(h.sent[1].find("\nJOB: job\n\nYour previous reply was:\n"), std::string::npos);
  }
  {
    ScriptedHost h;
    // A failed retry does not lose the first draft: the repaired flow is returned, and the failure
    // becomes its last warning.
    h.answers = {std::string(kDangling), fail(ErrorCode::cancelled, "Cancelled.")};
    auto r = run_request(h, "m", "job", std::nullopt, CancelToken{});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->warnings.back(), "retry failed: Cancelled.");
  }
  {
    ScriptedHost h;
    // With neither reply usable the request fails, and the error quotes the second reply, not the
    // first.
    h.answers = {std::string("nothing"), std::string("still nothing")};
    auto r = run_request(h, "m", "job", std::nullopt, CancelToken{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The model could not draft a valid flow: The reply has no JSON object.\n\nIts last reply began:\nstill nothing");
  }
  ScriptedHost h;
  // No answers are queued yet, so a blank description has to be refused before the host is called.
  EXPECT_EQ(run_request(h, "m", "   ", std::nullopt, CancelToken{}).error(), "Describe the job in a sentence or two first.");
  std::string long_text;
  // Each character takes two bytes, so this is 4000 characters in 8000 bytes. It is accepted,
  // which shows that the limit counts characters; one more is refused.
  for (int i = 0; i < 4000; ++i) long_text += "\xC3\xA9";
  // A single answer is queued for the accepted text. The longer one must be turned away without
  // asking the model.
  h.answers = {std::string(kClean)};
  EXPECT_TRUE(run_request(h, "m", long_text, std::nullopt, CancelToken{}));
  EXPECT_EQ(run_request(h, "m", long_text + "x", std::nullopt, CancelToken{}).error(),
            "That description is too long (over 4000 characters). Shorten it.");
}

class DescribeCommand : public FlowsTest {};

TEST_F(DescribeCommand, ACancelEndsTheCallAtOnce) {
  if (!state().web_client) state().web_client = http::Client::create().value();
  // The reply opens a brace and then hangs, so within this test it is the cancel that ends the
  // call.
  mv::testing::Standin server(models::script({models::ollama_route({[] {
    auto r = models::ollama_chat({models::ndjson_content("{")});
    r.end = "hang";
    return r.to_json();
  }()})}));
  put_setting("endpoint", server.base_url());
  driver().ok("flow_describe_cancel");  // a cancel with nothing running is forgotten by the next request
  // Returns while the command is still running, which leaves room to cancel it. The padded model
  // name must reach the server trimmed.
  auto call = driver().start("flow_describe", R"({"description":"do a thing","model":" qwen3 "})");
  // Wait until the stand-in has the request.
  for (int i = 0; i < 500 && server.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(server.requests().size(), 1u);
  auto body = json::parse(server.requests()[0]["body"].get<std::string>()).value();
  EXPECT_EQ(body["model"], "qwen3");
  EXPECT_EQ(body["options"]["num_predict"], 4096);
  // Taken just before the cancel, so the 100 ms cover both the cancel command and the return of
  // the pending call.
  const auto t0 = std::chrono::steady_clock::now();
  driver().ok("flow_describe_cancel");
  auto a = call.wait();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
  EXPECT_EQ(a.error(), "Cancelled.");
  bool logged = false;
  // A cancelled draft is logged as a failure too, under the trimmed model name.
  for (const auto& e : activity_entries()) logged = logged || e.text == "Describe failed with qwen3: Cancelled.";
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace mv::flows::testing
