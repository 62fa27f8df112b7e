// Starting runs: the own-branch copy, the first records, the events on the page's channel, the
// busy guard on every way out, and the refusals that leave nothing behind.
#include <gtest/gtest.h>

#include "agent/library_tool.hpp"
#include "library/db.hpp"

#include "support/scoped_env.hpp"

#include "base/unicode.hpp"
#include "agent/start.hpp"
#include "app/command_catalogue.hpp"
#include "app/helpers.hpp"
#include "runs/approvals.hpp"
#include "fixture.hpp"
#include "support/git_repo.hpp"
#include "support/proc_scan.hpp"
#include "agent/extension.hpp"
#include "mcp/config.hpp"
#include "usage/recording.hpp"

namespace mv::agent::testing {
namespace {

using mv::testing::git;

// Builds the argument object for agent_start. The channel number 1 in onEvent ties the run's
// events to driver().channel(1), which the tests read back, so the two numbers must stay the same.
inline json::Ordered start_args(const runs::AgentConfig& c) {
  json::Ordered a = json::Ordered::object();
  a["config"] = c.to_json();
  a["onEvent"] = json::Ordered{{"__channel", 1}};
  return a;
}

// The tests lean on the fixture's shared members: script runs as the worker of a started run, live
// finds a run by its id, and busy tells which folders are taken.
class StartTest : public AgentTest {};

// The worker is held at a gate right after the start, so the copy, the stored row, the busy mark
// and the log entry are checked while the run is still working. The gate then opens and the test
// follows the events to the end.
TEST_F(StartTest, OwnBranchRunWorksInItsCopyAndStreamsItsEvents) {
  fs::remove_all(project());
  mv::testing::make_repo(project());
  mv::testing::add_bare_origin(project(), scratch() / "origin.git");
  auto gate = std::make_shared<Gate>();
  script = [gate](const runs::LiveRunPtr& run, const ModelTarget& route) {
    EXPECT_TRUE(std::holds_alternative<providers::LocalTarget>(route));
    gate->wait();
    runs::push_event(*run, runs::event::AssistantText{"Working in " + run->root});
    runs::push_event(*run, runs::event::Done{"Fixed.", 2});
    runs::push_event(*run, runs::event::Status{runs::kDone});
  };
  runs::AgentConfig c = config();
  c.own_branch = true;
  // The text after the marker line must show up neither in the branch name nor in the log entry:
  // "Add a footer" becomes "mv/add-a-footer-" plus a suffix that is not checked.
  c.objective = "Add a footer\n\n— CONTINUING —\nRecord of something";
  auto answer = driver().call_json("agent_start", start_args(c));
  ASSERT_TRUE(answer.ok) << answer.error();
  const std::string id = answer.value.get<std::string>();
  ASSERT_EQ(id.size(), 36u);

  // The copy, its branch (named after the task before the marker) and its row.
  const std::string branch = one("SELECT branch FROM threads WHERE run_id = '" + id + "' AND removed_at IS NULL");
  EXPECT_EQ(branch.rfind("mv/add-a-footer-", 0), 0u) << branch;
  // canonical throws when the folder is missing, so this line also proves that the copy was made.
  // It resolves links too, which the exact comparison with run->root below depends on.
  const fs::path copy = fs::canonical(data_dir() / "threads" / id);
  EXPECT_TRUE(fs::exists(copy / "README.md"));
  EXPECT_EQ(git(copy, {"rev-parse", "--abbrev-ref", "HEAD"}), branch);
  auto run = live->find(id);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->root, copy.string());

  // The first row, before the worker has done anything.
  EXPECT_TRUE(wait_stored_state(id, "running"));
  // The summary is read from the database and not from the live run, which shows that the record
  // was stored while the worker still waits at the gate.
  auto summary = runs::AgentSessionSummary::deserialize(one("SELECT summary FROM agent_runs WHERE id = '" + id + "'"));
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(summary->stage, "planned");
  EXPECT_EQ(summary->state, "running");
  // The busy mark lies on the copy the run works in, not on the project folder it was made from.
  EXPECT_TRUE(busy->is_busy(copy));

  bool logged = false;
  for (const auto& e : activity_entries())
    // The task as asked, without the record a resume's prompt carries.
    if (e.text == "Agent started (qwen3) in " + copy.string() + " on branch " + branch + ": Add a footer")
      logged = e.level == "info" && e.source == "agent";
  EXPECT_TRUE(logged);

  // Everything above depends on the worker still waiting. Opening the gate earlier would let the
  // state move on to done before it is read.
  gate->open();
  ASSERT_TRUE(wait_finished(id));
  // Four messages are due although the script pushes three: the "running" status comes first, from
  // the code that starts the run. The events are waited for separately from the run's end.
  ASSERT_TRUE(driver().channel(1).wait_for(4));
  auto msgs = driver().channel(1).data();
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[0].dump(), R"({"type":"status","state":"running"})");
  EXPECT_EQ(msgs[1]["type"], "assistant_text");
  EXPECT_EQ(msgs[1]["text"], "Working in " + copy.string());
  EXPECT_EQ(msgs[2]["type"], "done");
  EXPECT_EQ(msgs[3].dump(), R"({"type":"status","state":"done"})");
  EXPECT_FALSE(busy->is_busy(copy));
  EXPECT_TRUE(wait_stored_state(id, "done"));
  // A finished run stays readable but cannot be stopped.
  EXPECT_EQ(driver().err("agent_stop", R"({"id":")" + id + R"("})"), "No agent session with id " + id + ".");
  EXPECT_FALSE(driver().ok("agent_get", R"({"id":")" + id + R"("})").is_null());
}

// The exception leaves the worker before it has pushed any event. The failed status, the release
// of the folder and the log entry must therefore come from the code around the worker.
TEST_F(StartTest, AFailingWorkerEndsTheRunFailedAndFreesTheFolder) {
  script = [](const runs::LiveRunPtr&, const ModelTarget&) { throw std::runtime_error("boom"); };
  auto answer = driver().call_json("agent_start", start_args(config()));
  ASSERT_TRUE(answer.ok) << answer.error();
  const std::string id = answer.value.get<std::string>();
  ASSERT_TRUE(wait_finished(id));
  EXPECT_FALSE(busy->is_busy(canon_project()));
  auto s = runs::run_snapshot(*live->find(id));
  EXPECT_EQ(s.summary.state, "failed");
  ASSERT_FALSE(s.events.empty());
  EXPECT_EQ(s.events.back().event.serialize(), R"({"type":"status","state":"failed"})");
  bool logged = false;
  // The counts are 0 because the script threw at once. The text and the level are checked
  // together: the right sentence at another level leaves logged false.
  for (const auto& e : activity_entries())
    if (e.text == "Agent failed after 0 steps, 0 tool calls (qwen3)") logged = e.level == "error";
  EXPECT_TRUE(logged);
}

TEST_F(StartTest, TheRunTaskOffersSkillsAndServersAndEndsTheServersAfterTheRun) {
  mcp::McpServer standin{"standin", "python3", {(mv::testing::source_dir() / "tests/fakes/mcp_standin.py").string()}, {}, true, true};
  // The program does not exist and both flags are false, unlike those of standin. The exact list
  // of notes below shows that this server is passed over without a word, not tried and reported as
  // failed.
  mcp::McpServer off{"off", "no-such-program", {}, {}, false, false};
  ASSERT_TRUE(mcp::update_mcp_servers([&](std::vector<mcp::McpServer>& list) -> Result<bool> {
    list = {standin, off};
    return true;
  }));
  mv::testing::write_file(home() / ".morrowvane" / "skills" / "demo" / "SKILL.md", "---\nname: demo\n---\nDo it.");
  std::vector<std::string> routes, skills;
  pid_t server = 0;
  script = [&](const runs::LiveRunPtr& run, const ModelTarget&) {
    // The slot may be empty, in which case no route or skill is collected and the comparisons
    // after the run fail, not the worker.
    if (const auto* ext = run->extension.get()) {
      for (const auto& [name, route] : (*ext)->routes) {
        routes.push_back(name);
        // The routes all belong to the one connected server, so overwriting the process id on each
        // pass leaves the same value.
        server = *route.client.pid();
      }
      for (const auto& s : (*ext)->offered_skills) skills.push_back(s.name);
    }
    runs::push_event(*run, runs::event::Status{runs::kDone});
  };
  auto c = config();
  c.mcp = true;
  // One name is listed twice and one has no folder under skills. The duplicate is offered once,
  // and the missing one costs a note, not the run.
  c.skills = {"demo", "gone", "demo"};
  auto answer = driver().call_json("agent_start", start_args(c));
  ASSERT_TRUE(answer.ok) << answer.error();
  const std::string id = answer.value.get<std::string>();
  ASSERT_TRUE(wait_finished(id));
  // A tool's name is built from the server and the tool, so echo on standin becomes
  // mcp__standin__echo. The comparison also fixes the order of the routes.
  EXPECT_EQ(routes, (std::vector<std::string>{"mcp__standin__echo", "mcp__standin__env", "mcp__standin__sleep"}));
  EXPECT_EQ(skills, std::vector<std::string>{"demo"});
  std::vector<std::string> notes;
  for (const auto& e : runs::run_snapshot(*live->find(id)).events)
    if (const auto* n = e.event.as<runs::event::Note>()) notes.push_back(n->text);
  EXPECT_EQ(notes, (std::vector<std::string>{"Skill gone was not found and is not offered.", "MCP connected · standin: 3 tools"}));
  // A value of 0 would mean that the script saw no route, and the group check below would then say
  // nothing about the server.
  ASSERT_NE(server, 0);
  // The server's process id is used as its process group id, so children it started count as well.
  // They get up to three seconds to disappear after the run's end.
  EXPECT_TRUE(mv::testing::group_empty_within(server, std::chrono::seconds(3)));
}

TEST_F(StartTest, StopEndsAWorkingRunAsStopped) {
  script = [](const runs::LiveRunPtr& run, const ModelTarget&) {
    // The loop looks for the stop every 10 ms and gives up after 3000 rounds, about 30 seconds, so
    // a lost stop fails the test and does not hang it. The script pushes no final status:
    // "stopped" is set outside it.
    for (int i = 0; i < 3000 && !run->stop.cancelled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  auto started = driver().call_json("agent_start", start_args(config()));
  ASSERT_TRUE(started.ok) << started.error();
  const std::string id = started.value.get<std::string>();
  EXPECT_TRUE(driver().ok("agent_stop", R"({"id":")" + id + R"("})").is_null());
  ASSERT_TRUE(wait_finished(id));
  EXPECT_EQ(runs::run_snapshot(*live->find(id)).summary.state, "stopped");
  EXPECT_EQ(driver().err("agent_stop", R"({"id":"nope"})"), "No agent session with id nope.");
}

// One refused start: change spoils a valid config, and text is the exact error expected. An empty
// text asks for some error without fixing its wording.
struct Refusal {
  const char* name;
  std::function<void(runs::AgentConfig&, const fs::path& scratch)> change;
  std::string text;
};

// The cases share one fixture and its database, so the checks after the loop cover what all of
// them together might have left.
TEST_F(StartTest, RefusalsLeaveNothingBehind) {
  const std::vector<Refusal> cases = {
      {"no model", [](auto& c, auto&) { c.model = "  "; c.objective = ""; }, "Choose a model first."},
      {"codex asks", [](auto& c, auto&) { c.harness = runs::Harness::codex; c.access = runs::AccessMode::ask; c.model = "a::b"; },
       "Codex cannot ask for approval while it runs. Choose Read only or Auto-approve edits."},
      {"gemini model", [](auto& c, auto&) { c.harness = runs::Harness::gemini; c.model = "llama3"; },
       "Gemini CLI runs on your signed-in Google account only; it cannot be routed to a local model. Leave the model empty."},
      {"claude cloud", [](auto& c, auto&) { c.harness = runs::Harness::claude; c.model = "openai::gpt-5"; },
       "Claude Code can only be routed to a local Ollama model, not a cloud provider's model."},
      {"claude web", [](auto& c, auto&) { c.harness = runs::Harness::claude; c.web = true; },
       "Web access needs the signed-in account: a local model has no web tools"},
      {"cursor web", [](auto& c, auto&) { c.harness = runs::Harness::cursor; c.model = ""; c.web = true; },
       "Cursor's own web search can't be turned off"},
      {"antigravity web", [](auto& c, auto&) { c.harness = runs::Harness::antigravity; c.model = ""; c.web = true; },
       "Antigravity's own web tools can't be turned off"},
      {"no objective", [](auto& c, auto&) { c.objective = " \n "; }, "Describe what the agent should do."},
      {"antigravity read only outside git",
       [](auto& c, auto&) { c.harness = runs::Harness::antigravity; c.model = ""; c.access = runs::AccessMode::read_only; },
       "Antigravity can only run Read only in a git project: it has no read-only mode of its own, so the run is "
       "checked against git afterwards. Use Auto, another harness, or `git init` this folder."},
      {"image id without provider", [](auto& c, auto&) { c.image_model = "dall-e"; },
       "Pick an image model for the agent's image tool."},
      {"image id ending in ::", [](auto& c, auto&) { c.image_model = "openai::"; },
       "Pick an image model for the agent's image tool."},
      {"image provider gone", [](auto& c, auto&) { c.image_model = "pics::m"; },
       "The provider \"pics\" no longer exists."},
      {"library", [](auto& c, auto&) { c.library = runs::AgentLibrary{{"docs"}}; },
       "The Library has no indexed collection to give the agent. Index one on the Library page first."},
      {"own branch outside git", [](auto& c, auto&) { c.own_branch = true; }, ""},
      {"missing folder", [](auto& c, const fs::path& s) { c.project_path = (s / "gone").string(); }, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh config for each round keeps one case's change from causing the refusal of the next.
    runs::AgentConfig c = config();
    k.change(c, scratch());
    auto a = driver().call_json("agent_start", start_args(c));
    ASSERT_FALSE(a.ok);
    if (!k.text.empty()) EXPECT_EQ(a.error(), k.text);
    else EXPECT_FALSE(a.error().empty());
  }
  // Zero rows in both tables show that a start is refused before its record is written, or that
  // the record is taken back.
  EXPECT_EQ(one("SELECT COUNT(*) FROM agent_runs"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM threads"), "0");
  EXPECT_TRUE(live->all().empty());
  // The threads folder itself may exist, but it must be empty. The existence test has to come
  // first because is_empty throws on a missing path.
  EXPECT_FALSE(fs::exists(data_dir() / "threads") && !fs::is_empty(data_dir() / "threads"));
}

// The launch form names collections by id; a config stored earlier names them by name. A rename
// changes neither what a run searches nor whether it starts.
TEST_F(StartTest, LibraryCollectionsArePickedByIdOrStoredName) {
  const auto ctx = library::library_context(state());
  // ASSERT_TRUE returns from the lambda alone, so a failed statement is reported but the test goes
  // on with the data it has.
  auto put = [&](const std::string& sql) {
    auto r = library::db::with_connection<bool>(ctx, [&](app::Connection& c) -> Result<bool> {
      c.exec(sql);
      return true;
    });
    ASSERT_TRUE(r.ok()) << r.error();
  };
  // c3 gets no row in docs below. It exists as a collection but has nothing indexed, which is what
  // sets it apart in the checks.
  put("INSERT INTO collections(id, name, created_at, embed_model, dim) VALUES "
      "('c1', 'docs', 'now', 'nomic', 2), ('c2', 'notes', 'now', 'nomic', 2), ('c3', 'empty', 'now', 'nomic', 2)");
  put("INSERT INTO docs(collection_id, path, name, status, chunks) VALUES "
      "('c1', '/d/a.md', 'a.md', 'indexed', 3), ('c2', '/d/b.md', 'b.md', 'indexed', 1)");
  // Flattens both outcomes into one string, so a single comparison covers success and refusal:
  // asking for c2 gives "c2=notes", and a refusal gives its sentence.
  auto picked = [&](std::vector<std::string> ids) -> std::string {
    auto lib = library_for_run(state(), ids);
    if (!lib) return lib.error();
    std::string out;
    for (const auto& c : (*lib)->collections) out += (out.empty() ? "" : ",") + c.id + "=" + c.name;
    return out;
  };
  EXPECT_EQ(picked({"c2"}), "c2=notes");
  EXPECT_EQ(picked({"docs"}), "c1=docs");  // a stored config's name
  // An empty list means all collections with something indexed, which leaves out c3.
  EXPECT_EQ(picked({}), "c1=docs,c2=notes");
  put("UPDATE collections SET name = 'renamed' WHERE id = 'c2'");
  EXPECT_EQ(picked({"c2"}), "c2=renamed");
  EXPECT_EQ(picked({"c1", "c2"}), "c1=docs,c2=renamed");
  const std::string none = "The Library has no indexed collection to give the agent. Index one on the Library page first.";
  EXPECT_EQ(picked({"c3"}), none);  // nothing indexed in it
  // After the rename, "notes" matches neither an id nor a current name. A name left over from
  // before finds nothing, while the id c2 keeps working.
  EXPECT_EQ(picked({"notes"}), none);  // the name it had
}

TEST_F(StartTest, ImageModelNamesAreCheckedByProviderKind) {
  // Three providers, one per outcome: sd is enabled and can make images, off has the same preset
  // but is disabled, and or is enabled with a preset that offers no images here.
  put_setting_text("providers", R"([{"id":"sd","name":"Local SD","preset":"sdwebui","base_url":"http://127.0.0.1:7860/","enabled":true},
                                    {"id":"off","name":"Off","preset":"sdwebui","base_url":"http://x","enabled":false},
                                    {"id":"or","name":"Router","preset":"openrouter","base_url":"http://x","enabled":true}])");
  // The name splits at "::" into the provider id sd and the model "my model v1.5", whose spaces
  // and dot are allowed. The base URL comes back without its closing slash.
  auto ok = pick_image_model(state(), "sd::my model v1.5");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->kind, "sdwebui");
  EXPECT_EQ(ok->base_url, "http://127.0.0.1:7860");
  EXPECT_EQ(ok->model, "my model v1.5");
  // The hex escape ends before the n, which is not a hex digit, so the model name holds one
  // control character and is refused.
  EXPECT_EQ(pick_image_model(state(), "sd::bad\x01name").error(), "Invalid image model id.");
  // The provider is looked up by its id, "off", but the sentence uses its display name, "Off".
  EXPECT_EQ(pick_image_model(state(), "off::m").error(), "Off is disabled. Enable it in Settings > Providers.");
  EXPECT_EQ(pick_image_model(state(), "or::m").error(),
            "Router does not offer image generation here. Use a Gemini or OpenAI provider, or a local image server.");
}

TEST_F(StartTest, AntigravityReadOnlyChecksItsOwnSettings) {
  fs::remove_all(project());
  mv::testing::make_repo(project());
  const fs::path file = home() / ".gemini" / "antigravity-cli" / "settings.json";
  // No settings file has been written yet, and a missing one is no obstacle to a Read only run.
  EXPECT_TRUE(prepare_harness(runs::AccessMode::read_only, project().string(), home().string()).ok());
  // The folder is not a git project, yet auto access passes: the git requirement belongs to Read
  // only.
  EXPECT_TRUE(prepare_harness(runs::AccessMode::auto_, (scratch() / "nogit").string(), home().string()).ok());
  // An empty finding means that the settings are accepted. Spaces around "plan" do not matter, an
  // empty allow list approves nothing, and a file that is not JSON is passed over.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"agentMode":" plan "})", ""},
      {R"({"agentMode":"yolo"})", "set agentMode to \"yolo\""},
      {R"({"toolPermission":"always"})", "set toolPermission to \"always\""},
      {R"({"permissions":{"allow":["Bash"]}})", "pre-approve actions in permissions.allow"},
      {R"({"permissions":{"allow":[]}})", ""},
      {"not json", ""},
  };
  for (const auto& [text, finding] : cases) {
    // Each case overwrites the same file, so a refusal can come from that case's setting alone.
    mv::testing::write_file(file, text);
    Status s = prepare_harness(runs::AccessMode::read_only, project().string(), home().string());
    if (finding.empty()) {
      EXPECT_TRUE(s.ok()) << text;
    } else {
      ASSERT_FALSE(s.ok()) << text;
      EXPECT_EQ(s.error(), "Your Antigravity settings (" + file.string() + ") " + finding +
                               ", so a Read only run could change things. Change it back, or use another harness.");
    }
  }
}

// Read only needs a git project of the folder's own: a GIT_DIR or GIT_WORK_TREE the program was
// started with does not make a plain folder one (the run's check afterwards ignores them too).
TEST_F(StartTest, AntigravityGitCheckIgnoresInheritedGitVariables) {
  fs::remove_all(project());
  mv::testing::make_repo(project());
  const fs::path plain = scratch() / "plain";
  fs::create_directories(plain);
  // With both variables set, git asked from inside the plain folder would answer for the project's
  // repository, and the folder would wrongly pass as a git project.
  mv::testing::ScopedEnv dir("GIT_DIR", (project() / ".git").string());
  mv::testing::ScopedEnv tree("GIT_WORK_TREE", project().string());
  Status s = prepare_harness(runs::AccessMode::read_only, plain.string(), home().string());
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().starts_with("Antigravity can only run Read only in a git project")) << s.error();
  // The real repository still passes under the same variables, so the refusal above came from the
  // folder and not from the variables being set.
  EXPECT_TRUE(prepare_harness(runs::AccessMode::read_only, project().string(), home().string()).ok());
}

TEST_F(StartTest, HarnessListHasTheBuiltInAgentFirst) {
  auto v = driver().ok("agent_harnesses");
  // The size must be asserted before v[7] is read. Comparing the dumped text fixes the order of
  // the keys along with their values.
  ASSERT_EQ(v.size(), 8u);
  EXPECT_EQ(v[0].dump(), R"({"harness":"wren","name":"Morrowvane","installed":true,"path":null})");
  EXPECT_EQ(v[7].dump(), R"({"harness":"antigravity","name":"Antigravity","installed":false,"path":null})");
}

TEST_F(StartTest, SigninCheckAnswersThroughTheCommand) {
  EXPECT_EQ(driver().err("agent_check_signin", R"({"harness":"grok"})"), "Grok is not installed.");
  // Grok counts as installed once this file exists under the home folder and may be executed,
  // which is why the same command gives another answer before and after these lines.
  const fs::path grok = home() / ".grok/bin/grok";
  mv::testing::write_file(grok, "#!/bin/sh\n");
  fs::permissions(grok, fs::perms::owner_all);
  EXPECT_EQ(driver().err("agent_check_signin", R"({"harness":"wren"})"), "This harness has no sign-in status command.");
  // signed_in is null and not false: the sign-in state is unknown, and the detail says what to do
  // if a run complains.
  EXPECT_EQ(driver().ok("agent_check_signin", R"({"harness":"grok"})").dump(),
            R"({"harness":"grok","signed_in":null,"detail":"Grok has no sign-in check. If a run says you are not )"
            R"(signed in, run `grok login` in a terminal."})");
}


}  // namespace
}  // namespace mv::agent::testing

namespace mv::agent::testing {
namespace {

TEST_F(StartTest, CommandsAreRegisteredAsCatalogued) {
  EXPECT_TRUE(app::catalogue_mismatches(table()).empty());
}

TEST_F(StartTest, ApprovalsReachTheWaitingRun) {
  auto gate = std::make_shared<Gate>();
  // Holds -1 until the approval is answered, then 1 for allowed and 0 for refused or failed, so an
  // answer that never came can be told from a refusal.
  auto allowed = std::make_shared<std::atomic<int>>(-1);
  script = [gate, allowed](const runs::LiveRunPtr& run, const ModelTarget&) {
    auto later = runs::request_approval(run, "write_file", json::Value::object(), "write a.txt");
    // The callback stores the answer before it opens the gate, so the value is in place by the
    // time the worker goes on to end the run.
    later.then([allowed, gate](Result<bool> r) {
      allowed->store(r.ok() && *r ? 1 : 0);
      gate->open();
    });
    gate->wait();
    runs::push_event(*run, runs::event::Status{runs::kDone});
  };
  // Started directly and without an event sink, so the approval's id has to be picked out of the
  // run's snapshot instead of a channel.
  auto started = start_run(handle(), config(), nullptr);
  ASSERT_TRUE(started.ok());
  std::string approval;
  // The request is made on the run's own thread and may come after start_run has returned. The
  // loop polls for at most 3000 rounds of 5 ms, about 15 seconds.
  for (int i = 0; i < 3000 && approval.empty(); ++i) {
    for (const auto& e : runs::run_snapshot(*live->find(*started)).events)
      if (const auto* a = e.event.as<runs::event::ApprovalRequest>()) approval = a->approval_id;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(approval.empty());
  const std::string args = R"({"id":")" + *started + R"(","approvalId":")" + approval + R"(","allow":true})";
  EXPECT_TRUE(driver().ok("agent_approve", args).is_null());
  // An approval can be answered once: the same arguments find nothing pending the second time.
  EXPECT_EQ(driver().err("agent_approve", args), "No pending approval with that id (it may already be resolved).");
  // Both ids are unknown here, and the answer names the run, so the run is looked up before the
  // approval.
  EXPECT_EQ(driver().err("agent_approve", R"({"id":"x","approvalId":"y","allow":false})"), "No agent session with id x.");
  ASSERT_TRUE(wait_finished(*started));
  EXPECT_EQ(allowed->load(), 1);
}


}  // namespace
}  // namespace mv::agent::testing

namespace mv::agent::testing {
namespace {

TEST_F(StartTest, ABlankModelIsLeftToTheAutopilot) {
  put_setting_text("endpoint", R"("http://127.0.0.1:1")");  // no local runtime to list
  // Manual mode picks nothing: the run is refused for want of a model.
  runs::AgentConfig c = config();
  // Spaces alone count as no model, just as an empty string would.
  c.model = "   ";
  EXPECT_EQ(driver().call_json("agent_start", start_args(c)).error(), "Choose a model first.");
  // A pinned model is taken; a CLI harness keeps its blank model and is not asked about.
  put_setting_text("autopilot_task_modes", R"({"agent":"model:qwen3"})");
  // The config still has its blank model. The setting "model:qwen3" supplies the name, which is
  // stored in the run's config without the "model:" prefix.
  auto a = driver().call_json("agent_start", start_args(c));
  ASSERT_TRUE(a.ok) << a.error();
  auto run = live->find(a.value.get<std::string>());
  EXPECT_EQ(run->config.model, "qwen3");
  EXPECT_FALSE(run->config.auto_free);
  // The next run uses the same project folder, so this one is waited out before it starts.
  ASSERT_TRUE(wait_finished(run->id));
  c.harness = runs::Harness::claude;
  auto b = driver().call_json("agent_start", start_args(c));
  ASSERT_TRUE(b.ok) << b.error();
  // The three spaces arrive unchanged in the run's config: for this harness the blank model is
  // neither filled in nor trimmed.
  EXPECT_EQ(live->find(b.value.get<std::string>())->config.model, "   ");
  ASSERT_TRUE(wait_finished(b.value.get<std::string>()));
}


// Finished runs stay registered in the application's own registry; nothing a run holds may hold
// the application in turn, or the application, its database connections, settings and every
// run's events outlive their owner (a reference cycle LeakSanitizer reports at exit).
// A run's usage rows are written by its store, behind the run's thread. When the run's end is
// heard every row is stored, in the order of the calls, even when the store's pool has not got
// to them (both of its threads held here, as a busy or a stopping program's may be).
TEST_F(StartTest, UsageRowsAreAllStoredInOrderWhenTheRunEnds) {
  constexpr std::uint64_t kCalls = 40;
  // Keeps the worker from recording anything until both pool threads are known to be occupied.
  // Without it the rows could be written by an idle pool, and the test would pass without proving
  // its point.
  auto go = std::make_shared<Gate>();
  script = [go](const runs::LiveRunPtr& run, const ModelTarget&) {
    go->wait();
    const auto* rec = run->usage_recorder.get();
    // A failed ASSERT here leaves the script and not the test. No done status is then pushed by
    // the script.
    ASSERT_TRUE(rec && *rec);
    for (std::uint64_t i = 1; i <= kCalls; ++i) {
      usage::UsageCall call;
      call.source = "agent";
      call.provider = "Ollama";
      call.model = "qwen3";
      // The input count doubles as the call's number, 1 to 40, so reading this column back shows
      // both missing rows and a wrong order.
      call.input = i;
      call.output = 1;
      call.local = true;
      (*rec)(call);
    }
    runs::push_event(*run, runs::event::Status{runs::kDone});
  };
  auto started = driver().call_json("agent_start", start_args(config()));
  ASSERT_TRUE(started.ok) << started.error();
  const std::string id = started.value.get<std::string>();

  auto pool = std::make_shared<Gate>();
  auto holding = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 2; ++i)  // the fixture's blocking threads
    driver().app().runtime().blocking([pool, holding] {
      ++*holding;
      pool->wait();
    });
  // Queuing the tasks is not enough, since they may not have begun. The counter reaches 2 when
  // both threads are really blocked.
  for (int i = 0; i < 3000 && holding->load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(holding->load(), 2);
  go->open();

  const auto heard_done = [&] {
    for (const auto& m : driver().channel(1).data())
      if (m.dump() == R"({"type":"status","state":"done"})") return true;
    return false;
  };
  for (int i = 0; i < 3000 && !heard_done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(heard_done());
  std::vector<std::string> want;
  for (std::uint64_t i = 1; i <= kCalls; ++i) want.push_back(std::to_string(i));
  // Runs while the pool is still blocked, so rows found here cannot have waited for it. Ordering
  // by rowid gives the order of insertion.
  EXPECT_EQ(column("SELECT input FROM usage WHERE ref = '" + id + "' AND source = 'agent' ORDER BY rowid"), want);
  // Opened after the query on purpose: with the pool free earlier, late rows could still slip in
  // and hide a broken order of storing and reporting.
  pool->open();
  ASSERT_TRUE(wait_finished(id));
}

TEST_F(StartTest, FinishedRunsDoNotKeepTheApplicationAlive) {
  // A separate application and run registry, so that the shared pointer held here can be dropped
  // at the end. The state, busy and workers objects are still the fixture's.
  auto app = std::make_shared<mv::testing::TestApp>();
  auto runs_registry = std::make_shared<runs::LiveRuns>();
  app->states().manage(state_ptr());
  app->states().manage(runs_registry);
  app->states().manage(busy);
  app->states().manage(workers);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto started = start_run(app, config(), [](const runs::AgentEvent&) {});
    ASSERT_TRUE(started.ok()) << started.error();
    ids.push_back(*started);
  }
  for (const auto& id : ids) {
    auto run = runs_registry->find(id);
    ASSERT_TRUE(run);
    for (int i = 0; i < 3000 && !run->finished.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(run->finished.load());
    ASSERT_TRUE(wait_stored_state(id, "done"));
  }
  // Taken before the reset, since a weak pointer is the one way left to see whether the
  // application still exists. runs_registry keeps the finished runs alive meanwhile, so a run that
  // held the application would keep it from expiring.
  std::weak_ptr<app::AppHandle> weak = app;
  app.reset();
  // The run threads let go of it as they end.
  for (int i = 0; i < 1000 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(weak.expired()) << "something the runs hold keeps the application alive";
}

}  // namespace
}  // namespace mv::agent::testing
