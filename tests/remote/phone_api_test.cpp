// The phone API's run and approval routes through the router, in-process: the texts the phone
// receives (cleaned, then cut), the event stream (the cursor, the wake by a new event, its ends,
// the keep-alive), the list and one run, starting, stopping and resuming, and the approvals.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <thread>

#include "app/projects.hpp"
#include "remote/auth.hpp"
#include "remote/internal/phone_api.hpp"
#include "remote/internal/phone_common.hpp"
#include "remote/internal/phone_text.hpp"
#include "remote/remote_fixture.hpp"
#include "runs/approvals.hpp"
#include "runs/sessions.hpp"
#include "runs/store.hpp"
#include "threads/copies.hpp"
#include "support/fake_model_servers.hpp"
#include "support/git_repo.hpp"
#include "support/planted_secrets.hpp"
#include "support/standin.hpp"

namespace mv::testing {
namespace {

using remote::Response;
using namespace std::chrono_literals;

// A body that keeps what is pushed; the test plays the client.
class CollectBody final : public remote::BodyWriter {
 public:
  void push(std::string piece) override {
    std::lock_guard lk(m_);
    if (ended_ || gone_) return;
    got_ += piece;
    cv_.notify_all();
  }
  void end() override {
    std::lock_guard lk(m_);
    ended_ = true;
    cv_.notify_all();
  }
  bool closed() const override {
    std::lock_guard lk(m_);
    return ended_ || gone_;
  }
  void leave() {
    std::lock_guard lk(m_);
    gone_ = true;
  }
  // Waits until `pred(text, ended)` holds; false at the timeout.
  template <class P>
  bool wait(P pred, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] { return pred(got_, ended_); });
  }
  bool wait_end(std::chrono::milliseconds limit = 5000ms) {
    return wait([](const std::string&, bool e) { return e; }, limit);
  }
  std::string text() const {
    std::lock_guard lk(m_);
    return got_;
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::string got_;
  bool ended_ = false, gone_ = false;
};

// A host that keeps the configurations it was asked to start and resume.
class RecordingHost final : public remote::RemoteHost {
 public:
  RecordingHost(std::shared_ptr<app::AppState> st, app::AppHandle& app) : st_(std::move(st)), app_(app) {}
  app::AppState& app_state() override { return *st_; }
  app::AppHandle& app() override { return app_; }
  Result<std::string> start_run(runs::AgentConfig c) override {
    std::lock_guard lk(m);
    started.push_back(c);
    return answer;
  }
  Result<std::string> resume_run(const std::string&, runs::AgentConfig c) override {
    std::lock_guard lk(m);
    resumed.push_back(c);
    return answer;
  }
  struct FollowUp {
    std::string instruction;
    std::optional<runs::AccessMode> access;
    std::optional<runs::Harness> harness;
    std::optional<std::string> model;
  };
  Result<std::string> follow_up(const std::string&, std::string instruction, std::optional<runs::AccessMode> access,
                                std::optional<runs::Harness> harness, std::optional<std::string> model) override {
    std::lock_guard lk(m);
    followed.push_back({std::move(instruction), access, harness, std::move(model)});
    return answer;
  }
  std::vector<FollowUp> followed;
  GitPrograms git_programs() override { return {"git", "gh"}; }
  std::mutex m;
  std::vector<runs::AgentConfig> started, resumed;
  Result<std::string> answer = std::string("run-9");

 private:
  std::shared_ptr<app::AppState> st_;
  app::AppHandle& app_;
};

class PhoneApi : public RouterTest {
 protected:
  // The program's own pool size: chats hold a pool thread while the model answers.
  app::RuntimeOptions runtime_options() override { return {2, 8}; }
  void SetUp() override {
    RouterTest::SetUp();
    driver().manage(live);
    driver().manage(decisions);
    recorder = std::make_shared<RecordingHost>(state_ptr(), driver().app());
    server->host = recorder;
    server->poll = 5000ms;  // only a wake delivers an event quickly
    handler = remote::router(server);
    fs::create_directories(scratch() / "proj");
    auto p = app::add_project(state(), (scratch() / "proj").string());
    ASSERT_TRUE(p.ok()) << p.error();
    project = *p;
    token = paired_token("Pixel");
    for (const auto& d : server->auth->devices) device_id = d.id;
    logged_before = activity_entries().size();
  }

  Response call(const std::string& method, const std::string& target, const std::string& body = "") {
    std::vector<remote::Header> h{{"authorization", "Bearer " + token}};
    if (!body.empty()) h.push_back({"content-type", "application/json"});
    return send(method, target, h, body);
  }
  json::Value json_of(const Response& r) { return json::Value::parse(r.body); }

  // Opens the stream of a reply and gives its body.
  std::shared_ptr<CollectBody> open(const Response& r) {
    auto body = std::make_shared<CollectBody>();
    EXPECT_TRUE(static_cast<bool>(r.stream)) << r.status << " " << r.body;
    if (r.stream) r.stream(body);
    return body;
  }

  // A registered run of the saved project that stores each event at once.
  runs::LiveRunPtr run(const std::string& id, const std::string& folder = "",
                       const std::function<void(runs::AgentConfig&)>& edit = {}) {
    runs::AgentConfig c;
    c.project_path = folder.empty() ? project.path : folder;
    c.model = "m";
    c.objective = "Fix the build";
    c.access = runs::AccessMode::ask;
    if (edit) edit(c);
    auto r = runs::new_live_run(id, c, c.project_path, nullptr);
    std::weak_ptr<app::AppState> st = state_ptr();
    runs::attach_store(*r, [st](runs::RunStoreOp op) {
      if (auto s = st.lock()) runs::run_store::persist(*s, op);
    });
    runs::register_live_run(*live, r);
    return r;
  }

  std::vector<std::string> activity_texts() {
    std::vector<std::string> out;
    const auto all = activity_entries();
    for (std::size_t i = logged_before; i < all.size(); ++i)
      if (all[i].source == "remote") out.push_back(all[i].text);
    return out;
  }

  std::shared_ptr<runs::LiveRuns> live = std::make_shared<runs::LiveRuns>();
  std::shared_ptr<runs::FlowDecisions> decisions = std::make_shared<runs::FlowDecisions>();
  std::shared_ptr<RecordingHost> recorder;
  app::Project project;
  std::string token, device_id;
  std::size_t logged_before = 0;
};

// ---- texts ------------------------------------------------------------------------------------

TEST(PhoneTexts, CutsCountCharactersAndMarkTheCut) {
  const std::string e = "é";
  std::string e4001;
  for (int i = 0; i < 4001; ++i) e4001 += e;
  const struct {
    std::string in;
    std::size_t limit;
    std::string out;
  } cases[] = {
      {std::string(4000, 'a'), 4000, std::string(4000, 'a')},
      {std::string(4001, 'a'), 4000, std::string(4000, 'a') + "\n… (cut for the phone)"},
      {e4001, 4000, e4001.substr(0, 8000) + "\n… (cut for the phone)"},
      {"", 10, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(remote::cut_for_phone(c.in, c.limit), c.out) << c.in.size();

  json::Value args = {{"k", json::Value::array({json::Value::array({std::string(600, 'x'), 7, "short"})})}};
  remote::cut_json_strings(args);
  EXPECT_EQ(args["k"][0][0], std::string(500, 'x') + "\n… (cut for the phone)");
  EXPECT_EQ(args["k"][0][1], 7);
  EXPECT_EQ(args["k"][0][2], "short");
}

TEST(PhoneTexts, TheCleanerMakesTheRunsPathsRelativeAndShortensTheRest) {
  const remote::PhoneCleaner clean({"/home/u/proj", "/home/u/.local/share/mv/copies/r1"});
  const std::pair<std::string, std::string> cases[] = {
      {"wrote /home/u/proj/src/a.cpp", "wrote src/a.cpp"},
      {"cd /home/u/proj && make", "cd . && make"},
      {"\"/home/u/.local/share/mv/copies/r1/x.txt\"", "\"x.txt\""},
      {"/home/u/project2/y.txt", "…/y.txt"},
      {"see /etc/ssl/certs/ca.pem", "see …/ca.pem"},
      {"path=/home/u/proj/a", "path=a"},
      {"no paths here", "no paths here"},
      {"--- /dev/null\n+++ b/new.txt", "--- /dev/null\n+++ b/new.txt"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean(in), out) << in;
  EXPECT_EQ(clean("https://user:secret@example.com/x").find("secret"), std::string::npos);
}

TEST(PhoneTexts, EventsAreCleanedBeforeTheyAreCut) {
  const remote::PhoneCleaner clean({"/p"});
  runs::event::ToolResult r{"c1", true, "read /p/a.txt", "/p/" + std::string(4000, 'z')};
  auto out = remote::events_for_phone(r, clean);
  EXPECT_EQ(out.as<runs::event::ToolResult>()->summary, "read a.txt");
  EXPECT_EQ(out.as<runs::event::ToolResult>()->output, std::string(4000, 'z'));  // 4000 after cleaning
  runs::event::ApprovalRequest a{"a1", "write_file", {{"content", std::string(600, 'q')}}, "x"};
  out = remote::events_for_phone(a, clean);
  EXPECT_EQ(out.as<runs::event::ApprovalRequest>()->args["content"], std::string(600, 'q'));  // only the preview is cut
  runs::event::FileChanged f{"/p/src/b.cpp", "modified"};
  EXPECT_EQ(remote::events_for_phone(f, clean).as<runs::event::FileChanged>()->path, "src/b.cpp");
}

// ---- the event stream -------------------------------------------------------------------------

TEST_F(PhoneApi, AFinishedRunIsSentWholeFromTheCursorThenEnds) {
  auto r = run("done-1");
  runs::push_event(*r, runs::event::Note{"first in " + project.path + "/src"});
  runs::push_event(*r, runs::event::ToolResult{"c", true, "s", std::string(4001, 'o')});
  runs::push_event(*r, runs::event::Status{runs::kDone});
  r->finished = true;
  live->erase("done-1");  // read back from the store

  const struct {
    std::string query;
    std::string body;
  } cases[] = {
      {"", "data: {\"type\":\"note\",\"text\":\"first in src\"}\n\n"
           "data: {\"type\":\"tool_result\",\"call_id\":\"c\",\"ok\":true,\"summary\":\"s\",\"output\":\"" +
               std::string(4000, 'o') + "\\n… (cut for the phone)\"}\n\n"
               "data: {\"type\":\"status\",\"state\":\"done\"}\n\n"},
      {"?from=2", "data: {\"type\":\"status\",\"state\":\"done\"}\n\n"},
      {"?from=3", ""},
      {"?from=99", ""},
  };
  for (const auto& c : cases) {
    const Response head = call("GET", "/api/agents/done-1/events" + c.query);
    ASSERT_EQ(head.status, 200u) << head.body;
    EXPECT_EQ(head.header("content-type").value_or(""), "text/event-stream");
    EXPECT_EQ(head.header("cache-control").value_or(""), "no-store");
    auto body = open(head);
    ASSERT_TRUE(body->wait_end()) << c.query;
    EXPECT_EQ(body->text(), c.body) << c.query;
  }
}

TEST_F(PhoneApi, TheStreamsRefusals) {
  run("r1");
  const struct {
    std::string target;
    unsigned status;
    std::string body;
  } cases[] = {
      {"/api/agents/nope/events", 404, R"({"error":"No agent session with id nope."})"},
      {"/api/agents/r1/events?from=-1", 400, "Failed to deserialize query string: invalid digit found in string"},
      {"/api/agents/r1/events?from=", 400, "Failed to deserialize query string: cannot parse integer from empty string"},
      {"/api/agents/r1/events?from=1&from=2", 400, "Failed to deserialize query string: duplicate field `from`"},
      {"/api/agents/r1/events?from=18446744073709551616", 400,
       "Failed to deserialize query string: number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    const Response r = call("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_FALSE(static_cast<bool>(r.stream)) << c.target;
  }
}

TEST_F(PhoneApi, ANewEventWakesTheStreamLongBeforeItsPoll) {
  auto r = run("live-1");
  runs::push_event(*r, runs::event::Note{"old"});
  auto body = open(call("GET", "/api/agents/live-1/events?from=1"));
  std::this_thread::sleep_for(200ms);  // the first pass is over
  EXPECT_EQ(body->text(), "");
  const auto t0 = std::chrono::steady_clock::now();
  runs::push_event(*r, runs::event::Note{"new"});
  ASSERT_TRUE(body->wait([](const std::string& s, bool) { return s.find("new") != std::string::npos; }, 2000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);  // the poll is 5 s here
  EXPECT_EQ(body->text(), "data: {\"type\":\"note\",\"text\":\"new\"}\n\n");
  runs::push_event(*r, runs::event::Status{runs::kStopped});
  EXPECT_TRUE(body->wait_end());
}

TEST_F(PhoneApi, RevokingOrDeletingEndsAnOpenStream) {
  server->poll = 100ms;
  run("a");
  run("b");
  auto to_revoke = open(call("GET", "/api/agents/a/events"));
  auto to_delete = open(call("GET", "/api/agents/b/events"));
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(to_revoke->closed());
  EXPECT_FALSE(to_delete->closed());

  live->erase("b");
  exec("DELETE FROM agent_events WHERE run_id = 'b'");
  exec("DELETE FROM agent_runs WHERE id = 'b'");
  EXPECT_TRUE(to_delete->wait_end(1000ms));
  EXPECT_FALSE(to_revoke->closed());

  ASSERT_TRUE(remote::revoke(server->auth, state(), device_id).ok());
  EXPECT_TRUE(to_revoke->wait_end(500ms));
  EXPECT_EQ(to_revoke->text().find("error"), std::string::npos);
}

TEST_F(PhoneApi, AQuietStreamSendsKeepAlivesAtItsPeriod) {
  server->keepalive = 150ms;
  run("quiet");
  auto body = open(call("GET", "/api/agents/quiet/events"));
  ASSERT_TRUE(body->wait([](const std::string& s, bool) { return s.starts_with(":\n\n:\n\n"); }, 2000ms));
  body->leave();
}

// ---- the list and one run ---------------------------------------------------------------------

TEST_F(PhoneApi, TheListNamesSavedProjectsAndKeepsTheNewest50) {
  run("unsaved", (scratch() / "elsewhere").string());
  for (int i = 0; i < 55; ++i) run("r" + std::to_string(100 + i));
  const Response r = call("GET", "/api/agents");
  ASSERT_EQ(r.status, 200u);
  const auto list = json_of(r);
  ASSERT_EQ(list.size(), 50u);
  const std::string first = r.body.substr(0, r.body.find('}') + 1);
  // Every key present in order, nulls written, the project's name in place of its folder.
  EXPECT_TRUE(first.find(R"("project_path":"proj","access":"ask")") != std::string::npos) << first;
  EXPECT_TRUE(first.find(R"("last_action":null,"harness":"wren","resumed_from":null,"resumed_into":null)") !=
              std::string::npos)
      << first;
  EXPECT_EQ(r.body.find(scratch().string()), std::string::npos);
  EXPECT_EQ(r.body.find(home().string()), std::string::npos);

  const Response other = call("GET", "/api/agents/unsaved");
  ASSERT_EQ(other.status, 200u);
  EXPECT_EQ(json_of(other)["summary"]["project_path"], "");
}

TEST_F(PhoneApi, OneRunIsSentWithItsEventsCutAndItsPathsRelative) {
  auto r = run("d1");
  runs::push_event(*r, runs::event::ToolCall{"c", "write_file", {{"path", project.path + "/a.txt"}}, "a.txt"});
  runs::push_event(*r, runs::event::ToolResult{"c", true, "wrote " + project.path + "/a.txt", std::string(10'000, 'x')});
  runs::push_event(*r, runs::event::FileChanged{project.path + "/a.txt", "created"});
  const Response got = call("GET", "/api/agents/d1");
  ASSERT_EQ(got.status, 200u) << got.body;
  const auto v = json_of(got);
  EXPECT_EQ(v["events"][0]["event"]["args"]["path"], "a.txt");
  EXPECT_EQ(v["events"][1]["event"]["summary"], "wrote a.txt");
  EXPECT_EQ(v["events"][1]["event"]["output"], std::string(4000, 'x') + "\n… (cut for the phone)");
  EXPECT_EQ(v["events"][2]["event"]["path"], "a.txt");
  EXPECT_EQ(v["meter"]["evidence"][0]["label"], "created a.txt");
  EXPECT_EQ(got.body.find(scratch().string()), std::string::npos) << got.body;
  EXPECT_EQ(got.body.substr(0, 12), R"({"summary":{)");
  EXPECT_NE(got.body.find(R"(,"changed_files":[)"), std::string::npos);

  const Response none = call("GET", "/api/agents/no%20such");
  EXPECT_EQ(none.status, 404u);
  EXPECT_EQ(none.body, R"({"error":"No agent session with id no such."})");
}

// A run whose events hold a project's secrets (a file read whole to edit it, a command's echo)
// shows none of them on the phone.
TEST_F(PhoneApi, TheRunViewShowsNoSecretOfItsEvents) {
  const auto secrets = mv::testing::planted_secrets();
  auto r = run("s1");
  runs::push_event(*r, runs::event::ToolCall{"c", "run_command", {{"command", secrets.script}}, "deploy"});
  runs::push_event(*r, runs::event::ToolResult{"c", true, "read deploy.sh", secrets.env + secrets.script});
  runs::push_event(*r, runs::event::AssistantText{"The script logs in with " + secrets.script});
  const Response got = call("GET", "/api/agents/s1");
  ASSERT_EQ(got.status, 200u) << got.body;
  EXPECT_NE(got.body.find("APP_KEY=[redacted]"), std::string::npos) << got.body;
  for (const auto& v : secrets.values) EXPECT_EQ(got.body.find(v), std::string::npos) << v << "\n" << got.body;
}

// The answer is written as text, straight from the run; writing the tree it stands for must give
// the same bytes for every kind of event, the changed files and the meter's evidence.
TEST_F(PhoneApi, OneRunsTextIsItsTreeWritten) {
  namespace ev = runs::event;
  auto r = run("every-kind");
  const std::string file = project.path + "/src/a.cpp";
  runs::push_events(*r, {ev::Thinking{"look at \"" + file + "\"\n\ttab"}, ev::AssistantText{"caf\u00e9 \xff"},
                         ev::ToolCall{"c1", "run_command", {{"command", "cargo test"}, {"n", 3}}, "cargo test"},
                         ev::ToolResult{"c1", false, "failed", "error[E0308] in " + file},
                         ev::ToolCall{"c2", "run_command", {{"command", "cargo test"}}, "cargo test"},
                         ev::ToolResult{"c2", true, "ok", "test result: ok"},
                         ev::ApprovalRequest{"a1", "write_file", {{"path", file}}, "+ line"},
                         ev::ApprovalResolved{"a1", true}, ev::FileChanged{file, "modified"}, ev::Note{"a note"},
                         ev::Context{{runs::ContextItem{"file", "a.cpp", "12 lines", 40}}, 40, 8192, "ctx"}, ev::Error{"boom"},
                         ev::Done{"all done", 7}, ev::Status{runs::kDone}});
  const Response got = call("GET", "/api/agents/every-kind");
  ASSERT_EQ(got.status, 200u) << got.body;

  auto session = runs::get_session(state(), *live, "every-kind");
  ASSERT_TRUE(session);
  ASSERT_FALSE(session->meter.evidence.empty());
  const remote::PhoneCleaner clean = remote::cleaner_for(session->summary, r.get());
  for (auto& e : session->events) e.event = remote::events_for_phone(std::move(e.event), clean);
  for (auto& f : session->changed_files) f = clean(f);
  for (auto& e : session->meter.evidence) {
    e.label = clean(e.label);
    e.excerpt = clean(e.excerpt);
  }
  json::Ordered tree = session->to_json();
  tree["summary"] = remote::summary_for_phone(session->summary, remote::read_project_names(*server));
  EXPECT_EQ(got.body, json::write(tree));
}

// ---- starting ---------------------------------------------------------------------------------

TEST_F(PhoneApi, StartRefusalsComeInTheirOrder) {
  const std::string ok_project = project.id;
  auto body = [](const std::string& project_id, const std::string& model, const std::string& objective,
                 const std::string& more = "") {
    return R"({"project_id":")" + project_id + R"(","model":")" + model + R"(","objective":")" + objective + "\"" +
           more + "}";
  };
  std::string e4000, e4001;
  for (int i = 0; i < 4000; ++i) e4000 += "é";
  e4001 = e4000 + "é";
  const struct {
    std::string what, body;
    unsigned status;
    std::string error;
  } cases[] = {
      {"objective of spaces", body(ok_project, "m", "   "), 400, "Describe what the agent should do (up to 4000 characters)."},
      {"4001 characters", body(ok_project, "m", e4001), 400, "Describe what the agent should do (up to 4000 characters)."},
      {"a model of 201 bytes", body(ok_project, std::string(201, 'm'), "go"), 400, "Choose a model first."},
      {"an unknown project", body("nope", "m", "go"), 404, "That project is not saved on the computer."},
      {"a project id with blanks", body(" " + ok_project, "m", "go"), 404, "That project is not saved on the computer."},
  };
  for (const auto& c : cases) {
    const Response r = call("POST", "/api/agents", c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(json_of(r)["error"], c.error) << c.what;
  }
  EXPECT_TRUE(recorder->started.empty());
  EXPECT_TRUE(activity_texts().empty());

  const Response missing = call("POST", "/api/agents", R"({"project_id":"x","objective":"go"})");
  EXPECT_EQ(missing.status, 422u);
  EXPECT_EQ(call("POST", "/api/agents", body(ok_project, std::string(200, 'm'), e4000)).status, 200u);
}

TEST_F(PhoneApi, StartTakesAccessAndWebFromTheComputer) {
  put_setting("agent_defaults", {{"access", "auto"}, {"max_steps", 12}});
  const struct {
    std::string harness, model;
    bool web;
    runs::AccessMode access;
    bool web_kept;
    std::string entry;
  } cases[] = {
      {"wren", "m", true, runs::AccessMode::auto_, true, "[Pixel] started an agent on proj with m with web access"},
      {"codex", "", true, runs::AccessMode::auto_, true, "[Pixel] started an agent on proj with Codex with web access"},
      {"claude", "sonnet", true, runs::AccessMode::auto_, false, "[Pixel] started an agent on proj with sonnet via Claude Code"},
      {"cursor", "", true, runs::AccessMode::read_only, false, "[Pixel] started an agent on proj with Cursor"},
  };
  for (const auto& c : cases) {
    const std::string body = R"({"project_id":")" + project.id + R"(","model":")" + c.model +
                             R"(","objective":"go","harness":")" + c.harness + R"(","web":)" + (c.web ? "true" : "false") +
                             "}";
    const Response r = call("POST", "/api/agents", body);
    ASSERT_EQ(r.status, 200u) << c.harness << ": " << r.body;
    EXPECT_EQ(r.body, R"({"id":"run-9"})");
    const runs::AgentConfig got = recorder->started.back();
    EXPECT_EQ(got.access, c.access) << c.harness;
    EXPECT_EQ(got.web, c.web_kept) << c.harness;
    EXPECT_EQ(got.max_steps, 12u);
    EXPECT_EQ(got.project_path, project.path);
    EXPECT_EQ(activity_texts().back(), c.entry);
  }
  put_setting("agent_defaults", {{"access", "ask"}});
  ASSERT_EQ(call("POST", "/api/agents", R"({"project_id":")" + project.id + R"(","model":"","objective":"go","harness":"gemini"})").status, 200u);
  EXPECT_EQ(recorder->started.back().access, runs::AccessMode::read_only);

  recorder->answer = fail(ErrorCode::refused, "Cannot start in " + project.path + ".");
  const Response refused = call("POST", "/api/agents", R"({"project_id":")" + project.id + R"(","model":"m","objective":"go"})");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body, R"({"error":"Cannot start in …/proj."})");
}

// ---- stop and resume --------------------------------------------------------------------------

TEST_F(PhoneApi, StopEndsAWaitAsADenialAndReachesOnlyLiveRuns) {
  auto r = run("s1");
  auto answer = runs::request_approval(r, "write_file", json::Value::object(), "p");
  std::atomic<int> allowed{-1};
  answer.then([&](Result<bool> v) { allowed = v.ok() && *v ? 1 : 0; });
  const Response stopped = call("POST", "/api/agents/s1/stop");
  EXPECT_EQ(stopped.status, 200u);
  EXPECT_EQ(stopped.body, R"({"ok":true})");
  EXPECT_EQ(allowed.load(), 0);
  EXPECT_EQ(activity_texts().back(), "[Pixel] stopped an agent");
  r->finished = true;
  EXPECT_EQ(call("POST", "/api/agents/s1/stop").status, 404u);
  EXPECT_EQ(call("POST", "/api/agents/none/stop").body, R"({"error":"No agent session with id none."})");
}

TEST_F(PhoneApi, ResumeTakesTheLowerAccessAndTheDefaultsStepLimit) {
  put_setting("agent_defaults", {{"access", "ask"}, {"max_steps", 7}});
  auto make = [&](const std::string& id, const std::function<void(runs::AgentConfig&)>& edit, const char* state) {
    auto r = run(id, "", edit);
    runs::push_event(*r, runs::event::Status{state});
    r->finished = true;
    live->erase(id);
  };
  make("auto-run", [](runs::AgentConfig& c) { c.access = runs::AccessMode::auto_; c.skills = {"s"}; }, runs::kStopped);
  make("ro-run", [](runs::AgentConfig& c) { c.access = runs::AccessMode::read_only; }, runs::kFailed);
  make("claude-run", [](runs::AgentConfig& c) { c.harness = runs::Harness::claude; }, runs::kStopped);
  make("no-model", [](runs::AgentConfig& c) { c.model = "  "; }, runs::kStopped);
  make("done-run", {}, runs::kDone);

  const struct {
    std::string id;
    unsigned status;
    std::string body;
  } cases[] = {
      {"auto-run", 200, R"({"id":"run-9"})"},
      {"ro-run", 200, R"({"id":"run-9"})"},
      {"claude-run", 400,
       R"({"error":"The phone can only resume runs of the built-in harness. Resume this one on the computer."})"},
      {"no-model", 400, R"({"error":"Choose a model first."})"},
      {"done-run", 400, R"({"error":"A run that is done cannot be resumed."})"},
      {"missing", 404, R"({"error":"No agent session with id missing."})"},
  };
  for (const auto& c : cases) {
    const Response r = call("POST", "/api/agents/" + c.id + "/resume");
    EXPECT_EQ(r.status, c.status) << c.id;
    EXPECT_EQ(r.body, c.body) << c.id;
  }
  ASSERT_EQ(recorder->resumed.size(), 2u);
  EXPECT_EQ(recorder->resumed[0].access, runs::AccessMode::ask);
  EXPECT_EQ(recorder->resumed[1].access, runs::AccessMode::read_only);
  EXPECT_EQ(recorder->resumed[0].max_steps, 7u);
  EXPECT_TRUE(recorder->resumed[0].skills.empty());
  EXPECT_EQ(activity_texts().back(), "[Pixel] resumed an agent on proj");
}

TEST_F(PhoneApi, FollowUpNeverRaisesAccessAboveTheDefaults) {
  auto make = [&](const std::string& id, runs::AccessMode access, runs::Harness h) {
    auto r = run(id, "", [&](runs::AgentConfig& c) {
      c.access = access;
      c.harness = h;
    });
    runs::push_event(*r, runs::event::Status{runs::kDone});
  };
  make("ask-wren", runs::AccessMode::ask, runs::Harness::wren);
  make("auto-wren", runs::AccessMode::auto_, runs::Harness::wren);
  make("cursor", runs::AccessMode::read_only, runs::Harness::cursor);
  const auto RO = runs::AccessMode::read_only, ASK = runs::AccessMode::ask, AUTO = runs::AccessMode::auto_;
  const struct {
    std::string what, defaults, id, body;
    unsigned status;
    std::optional<runs::AccessMode> handed;
  } cases[] = {
      {"auto under ask", "ask", "ask-wren", R"({"instruction":"more","access":"auto"})", 400, {}},
      {"ask under ask", "ask", "ask-wren", R"({"instruction":"more","access":"ask"})", 200, ASK},
      {"lowered to the ceiling", "read_only", "auto-wren", R"({"instruction":"more"})", 200, RO},
      {"kept when within", "auto", "ask-wren", R"({"instruction":"more"})", 200, std::nullopt},
      {"claude asks: read only", "auto", "ask-wren", R"({"instruction":"more","harness":"claude","access":"ask"})", 200, RO},
      {"cursor: always read only", "auto", "cursor", R"({"instruction":"more","access":"auto"})", 200, RO},
      {"blank instruction", "auto", "ask-wren", R"({"instruction":"  
"})", 400, {}},
      {"a long model", "auto", "ask-wren", R"({"instruction":"x","model":")" + std::string(201, 'm') + R"("})", 400, {}},
      {"a padded id", "auto", "ask-wren%20", R"({"instruction":"x"})", 400, {}},
      {"an unknown access", "auto", "ask-wren", R"({"instruction":"x","access":"Auto"})", 422, {}},
  };
  (void)AUTO;
  for (const auto& c : cases) {
    put_setting("agent_defaults", {{"access", c.defaults}});
    const auto before = recorder->followed.size();
    const Response r = call("POST", "/api/agents/" + c.id + "/follow-up", c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.status != 200) {
      EXPECT_EQ(recorder->followed.size(), before) << c.what;
      continue;
    }
    ASSERT_EQ(recorder->followed.size(), before + 1) << c.what;
    EXPECT_EQ(recorder->followed.back().access, c.handed) << c.what;
    EXPECT_EQ(recorder->followed.back().instruction, "more");
  }
  EXPECT_EQ(activity_texts().back(), "asked an agent for changes · from phone (Pixel)");
}

TEST_F(PhoneApi, DeletingRunsFromThePhone) {
  auto finished = [&](const std::string& id) {
    auto r = run(id);
    runs::push_event(*r, runs::event::Status{runs::kDone});
    r->finished = true;
  };
  finished("f1");
  finished("f2");
  finished("f3");
  run("working");
  const struct {
    std::string target;
    unsigned status;
    std::string body;
  } cases[] = {
      {"/api/agents/f1?remove_copy=TRUE", 400,
       "Failed to deserialize query string: provided string was not `true` or `false`"},
      {"/api/agents/working", 400, R"({"error":"This run is still working. Stop it first."})"},
      {"/api/agents/a.b", 400, R"({"error":"That is not a run id."})"},
      {"/api/agents/f1?remove_copy=false", 200, R"({"ok":true})"},
  };
  for (const auto& c : cases) {
    const Response r = call("DELETE", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  EXPECT_EQ(call("GET", "/api/agents/f1").status, 404u);
  EXPECT_EQ(activity_texts().back(), "deleted an agent run · from phone (Pixel)");

  const Response cleared =
      call("POST", "/api/agents/clear-finished", R"({"ids":["working","f2","f2","a/b","f3","f2"]})");
  ASSERT_EQ(cleared.status, 200u);
  EXPECT_EQ(cleared.body, R"({"deleted":2,"skipped":[{"id":"working","reason":"This run is still working."},)"
                          R"({"id":"a/b","reason":"Not available from the phone."}]})");
  EXPECT_EQ(activity_texts().back(), "cleared 2 finished runs · from phone (Pixel)");
  std::string many = R"({"ids":[)";
  for (int i = 0; i < 201; ++i) many += std::string(i ? "," : "") + "\"x\"";
  EXPECT_EQ(call("POST", "/api/agents/clear-finished", many + "]}").body, R"({"error":"That is too many runs at once."})");
  EXPECT_EQ(call("POST", "/api/agents/clear-finished", R"({"ids":[]})").body, R"({"deleted":0,"skipped":[]})");
  EXPECT_EQ(activity_texts().back(), "cleared 0 finished runs · from phone (Pixel)");
}

TEST_F(PhoneApi, TheNewestScreenshotIsReadWithoutFollowingLinks) {
  run("shot-1");
  run("shot_2");
  run("far", (scratch() / "unsaved").string());
  const fs::path dir = data_dir() / "previews" / "shot-1";
  fs::create_directories(dir);
  auto write = [](const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  };
  for (const char* odd : {"shot.png", "12.PNG", "5.jpg"}) write(dir / odd, "odd");
  EXPECT_EQ(call("GET", "/api/agents/shot-1/screenshot").body, R"({"error":"No screenshot yet."})");

  write(dir / "100.png", "a");
  write(dir / "250.png", "newest");
  write(dir / "99.png", "b");
  const Response r = call("GET", "/api/agents/shot-1/screenshot");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "newest");
  EXPECT_EQ(r.header("content-type").value_or(""), "image/png");

  write(dir / "300.png", std::string(12'582'912, 'p'));
  EXPECT_EQ(call("GET", "/api/agents/shot-1/screenshot").body.size(), 12'582'912u);
  write(dir / "301.png", std::string(12'582'913, 'p'));
  EXPECT_EQ(call("GET", "/api/agents/shot-1/screenshot").body, R"({"error":"That screenshot is too large to send."})");

  write(scratch() / "secret.png", "elsewhere");
  fs::create_symlink(scratch() / "secret.png", dir / "400.png");
  EXPECT_EQ(call("GET", "/api/agents/shot-1/screenshot").body,
            R"({"error":"Refusing to read a screenshot outside the previews folder."})");

  EXPECT_EQ(call("GET", "/api/agents/shot_2/screenshot").body, R"({"error":"That is not a run id."})");
  EXPECT_EQ(call("GET", "/api/agents/far/screenshot").body, R"({"error":"That project is not saved on the computer."})");
}

TEST_F(PhoneApi, ReviewListsAndUndoesOneHunk) {
  const fs::path repo = scratch() / "repo";
  make_repo(repo, {{"a.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n"}});
  auto saved = app::add_project(state(), repo.string());
  ASSERT_TRUE(saved.ok()) << saved.error();
  std::ofstream(repo / "a.txt") << "one\n2\n3\n4\n5\n6\n7\n8\n9\nten\n";
  auto r = run("rev", saved->path);
  runs::push_event(*r, runs::event::FileChanged{"a.txt", "modified"});
  runs::push_event(*r, runs::event::Status{runs::kDone});
  r->finished = true;
  run("quiet", saved->path)->finished = true;
  runs::push_event(*live->find("quiet"), runs::event::Status{runs::kDone});

  EXPECT_EQ(call("GET", "/api/agents/quiet/review").body,
            R"({"files":[],"in_place":true,"note":"This run didn't record any file changes, so there's nothing to review here."})");
  const Response listed = call("GET", "/api/agents/rev/review");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  const auto v = json_of(listed);
  ASSERT_EQ(v["files"][0]["hunks"].size(), 2u);
  EXPECT_TRUE(listed.body.ends_with(R"(,"in_place":true,"note":null})")) << listed.body;
  const std::string hash = v["files"][0]["hunks"][1]["hash"];

  auto undo = [&](const std::string& body) { return call("POST", "/api/agents/rev/review/undo", body); };
  const struct {
    std::string body;
    unsigned status;
  } refusals[] = {
      {R"({"file":"a.txt","hunk_id":1})", 422},
      {R"({"file":"a.txt","hunk_id":-1,"hunk_hash":"x"})", 422},
      {R"({"file":"a.txt","hunk_id":1.5,"hunk_hash":"x"})", 422},
      {R"({"file":"a.txt","hunk_id":1,"hunk_hash":"0000000000000000"})", 400},
  };
  for (const auto& c : refusals) EXPECT_EQ(undo(c.body).status, c.status) << c.body;
  EXPECT_TRUE(activity_texts().empty());
  const Response done = undo(R"({"file":"a.txt","hunk_id":1,"hunk_hash":")" + hash + R"(","confirm_delete":false})");
  EXPECT_EQ(done.body, R"({"path":"a.txt","hunk":1,"deleted_file":false})");
  EXPECT_EQ(activity_texts().back(), "undid a change in a.txt · from phone (Pixel)");
  EXPECT_EQ(call("GET", "/api/agents/%20rev%20/review").body, R"({"error":"That is not a run id."})");
}

TEST_F(PhoneApi, ShipQueriesKeepFoldersAndSecretsOnTheComputer) {
  const fs::path repo = scratch() / "shiprepo";
  make_repo(repo, {{"a.txt", "1\n"}, {".env.local", "K=1\n"}});
  git(repo, {"remote", "add", "origin", "https://user:secret@example.com/o/r.git"});
  auto saved = app::add_project(state(), repo.string());
  ASSERT_TRUE(saved.ok()) << saved.error();
  const auto secrets = mv::testing::planted_secrets();
  std::ofstream(repo / "a.txt") << "2\n" + secrets.script;
  std::ofstream(repo / ".env.local") << "K=2\n";
  auto r = run("ship-1", saved->path);
  runs::push_event(*r, runs::event::FileChanged{"a.txt", "modified"});
  runs::push_event(*r, runs::event::Status{runs::kDone});
  r->finished = true;

  const struct {
    std::string target;
    unsigned status;
    std::string body;
  } cases[] = {
      {"/api/ship/records", 400, "Failed to deserialize query string: missing field `run_id`"},
      {"/api/ship/records?run_id=a&run_id=b", 400, "Failed to deserialize query string: duplicate field `run_id`"},
      {"/api/ship/records?run_id=%20ship-1", 400, R"({"error":"That is not a run id."})"},
      {"/api/ship/records?run_id=ship-1&x=1", 200, "[]"},
      {"/api/ship/diff?run_id=none", 400, R"({"error":"Which file?"})"},
      {"/api/ship/diff?run_id=none&path=a.txt", 404, R"({"error":"No agent session with id none."})"},
      {"/api/ship/diff?run_id=ship-1&path=.env.local", 400,
       R"({"error":"Keys and .env files are not shown on the phone. Open them on your computer."})"},
      {"/api/ship/diff?run_id=ship-1&path=b.txt", 400, R"({"error":"That file is not one of the changed files."})"},
      {"/api/ship/is-repo?run_id=ship-1", 200, "true"},
  };
  for (const auto& c : cases) {
    const Response got = call("GET", c.target);
    EXPECT_EQ(got.status, c.status) << c.target;
    EXPECT_EQ(got.body, c.body) << c.target;
  }
  const Response diff = call("GET", "/api/ship/diff?run_id=ship-1&path=a.txt");
  ASSERT_EQ(diff.status, 200u) << diff.body;
  EXPECT_NE(json_of(diff).get<std::string>().find("+2"), std::string::npos);
  for (const auto& v : secrets.values) EXPECT_EQ(diff.body.find(v), std::string::npos) << v << "\n" << diff.body;

  const Response info = call("GET", "/api/ship/info?run_id=ship-1");
  ASSERT_EQ(info.status, 200u) << info.body;
  const auto v = json_of(info);
  EXPECT_EQ(v["root"], "shiprepo");
  EXPECT_EQ(info.body.find("secret"), std::string::npos) << info.body;
  EXPECT_EQ(info.body.find(scratch().string()), std::string::npos) << info.body;
  EXPECT_TRUE(info.body.starts_with(R"({"root":"shiprepo","branch":)")) << info.body;

  git(repo, {"remote", "set-url", "origin", "file:///srv/git/repo.git"});
  EXPECT_EQ(json_of(call("GET", "/api/ship/info?run_id=ship-1"))["remote"]["url"], "repo.git");
}

TEST_F(PhoneApi, TheWorkingCopyIsShownWithoutFoldersAndNeverRemovedByForce) {
  run("plain")->finished = true;
  run("copied")->finished = true;
  ship::ThreadRecord rec;
  rec.run_id = "copied";
  rec.repo_root = project.path;
  rec.path = (scratch() / "not-a-copy").string();
  rec.branch = "mv/fix";
  rec.base_sha = "abc";
  rec.created_at = "2026-01-01T10:00:00+00:00";
  ASSERT_TRUE(state().db.with([&](app::Connection& db) { return threads::record_copy(db, rec); }).ok());

  EXPECT_EQ(call("GET", "/api/agents/plain/thread").body, "null");
  EXPECT_EQ(call("GET", "/api/agents/copied/thread").body,
            R"({"run_id":"copied","repo_root":"","subdir":"","path":"","branch":"mv/fix","base_sha":"abc",)"
            R"("created_at":"2026-01-01T10:00:00+00:00","removed_at":null,"root":"","removed":false})");
  const struct {
    std::string target, body, answer;
  } cases[] = {
      {"/api/agents/nope/thread/remove", R"({"force":true})", R"({"error":"Do this on your computer."})"},
      {"/api/agents/plain/thread/remove", R"({})", R"({"error":"This run has no branch copy."})"},
      {"/api/agents/copied/thread/remove", R"({"force":false})",
       R"({"error":"Refusing to remove …/not-a-copy: it is not a copy made by Morrowvane."})"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("POST", c.target, c.body).body, c.answer) << c.target;
  EXPECT_TRUE(activity_texts().empty());
}

TEST_F(PhoneApi, AShownPlanIsCarriedOutWithTheRepositoryFromTheRun) {
  const fs::path repo = scratch() / "shipme";
  make_repo(repo, {{"a.txt", "1\n"}});
  add_bare_origin(repo, scratch() / "origin.git");
  git(repo, {"config", "user.email", "phone@example.com"});
  git(repo, {"config", "user.name", "Phone Test"});
  auto saved = app::add_project(state(), repo.string());
  ASSERT_TRUE(saved.ok()) << saved.error();
  std::ofstream(repo / "a.txt") << "2\n";
  auto r = run("ship-2", saved->path);
  runs::push_event(*r, runs::event::FileChanged{"a.txt", "modified"});
  runs::push_event(*r, runs::event::Status{runs::kDone});
  r->finished = true;

  const Response draft = call("POST", "/api/ship/draft", R"({"run_id":"ship-2","files":["a.txt"]})");
  ASSERT_EQ(draft.status, 200u) << draft.body;
  EXPECT_TRUE(draft.body.starts_with(R"({"commit_message":")")) << draft.body;
  EXPECT_TRUE(draft.body.ends_with(R"(,"source":"template"})")) << draft.body;

  json::Ordered req = {{"project_path", "/etc"}, {"run_id", "ship-2"}, {"files", json::Ordered::array({"a.txt"})},
                       {"branch", "main"}, {"base", "main"}, {"message", "Change a"}, {"pr_title", ""},
                       {"pr_body", ""}, {"action", "push"}};
  auto without_run = req;
  without_run["run_id"] = "";
  EXPECT_EQ(call("POST", "/api/ship/plan", json::write(without_run)).body, R"({"error":"Which run?"})");
  const Response plan = call("POST", "/api/ship/plan", json::write(req));
  ASSERT_EQ(plan.status, 200u) << plan.body;
  EXPECT_TRUE(plan.body.starts_with(R"({"root":"shipme","branch":"main",)")) << plan.body;
  EXPECT_NE(plan.body.find(R"("remote_url":"origin.git","push_urls":["origin.git"])"), std::string::npos) << plan.body;
  EXPECT_EQ(plan.body.find(scratch().string()), std::string::npos) << plan.body;
  const auto shown = json::Ordered::parse(plan.body);

  auto tampered = shown;
  tampered["message"] = "Something else";
  const Response refused = call("POST", "/api/ship/execute",
                                json::write(json::Ordered{{"req", req}, {"plan", tampered}, {"shown_hash", shown["hash"]}}));
  EXPECT_EQ(refused.status, 400u) << refused.body;
  EXPECT_TRUE(activity_texts().back().starts_with("ship on main was refused: ")) << activity_texts().back();
  EXPECT_EQ(git(repo, {"log", "-1", "--format=%s"}), "first");

  const Response shipped = call("POST", "/api/ship/execute",
                                json::write(json::Ordered{{"req", req}, {"plan", shown}, {"shown_hash", shown["hash"]}}));
  ASSERT_EQ(shipped.status, 200u) << shipped.body;
  EXPECT_EQ(json_of(shipped)["error"], nullptr) << shipped.body;
  EXPECT_EQ(git(repo, {"log", "-1", "--format=%s"}), "Change a");
  EXPECT_EQ(git(scratch() / "origin.git", {"log", "-1", "--format=%s", "main"}), "Change a");
  EXPECT_EQ(activity_texts().back(), "shipped on main: committed, pushed · from phone (Pixel)");
  const Response records = call("GET", "/api/ship/records?run_id=ship-2");
  EXPECT_EQ(json_of(records)[0]["via"], "Pixel");
  EXPECT_EQ(json_of(records)[0]["root"], "shipme");
}

// ---- approvals --------------------------------------------------------------------------------

TEST_F(PhoneApi, AnAgentsApprovalIsAnsweredButAShellStepOnlyDenied) {
  auto r = run("ap");
  auto answer = runs::request_approval(r, "run_command", {{"command", "ls " + project.path + "/src"}},
                                       "$ ls " + project.path + "/src");
  std::atomic<int> agent_answer{-1};
  answer.then([&](Result<bool> v) { agent_answer = v.ok() && *v ? 1 : 0; });
  auto [shell_later, shell_promise] = app::make_later<bool>();
  std::atomic<int> shell_answer{-1};
  shell_later.then([&](Result<bool> v) { shell_answer = v.ok() && *v ? 1 : 0; });
  decisions->with([&](auto& table) {
    table.emplace(runs::FlowDecisions::Key{"flow-1", "n1"},
                  runs::PendingDecision{"flow-1", "n1", "shell", "Clean up", "", "rm -rf build", "2026-01-01T00:00:00Z",
                                        shell_promise});
  });

  const Response list = call("GET", "/api/approvals");
  ASSERT_EQ(list.status, 200u);
  const auto queue = json_of(list);
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(list.body.find(scratch().string()), std::string::npos) << list.body;
  std::string agent_id, shell_id;
  for (const auto& a : queue) (a["kind"] == "shell" ? shell_id : agent_id) = a["id"].get<std::string>();

  auto resolve = [&](const std::string& id, bool allow) {
    return call("POST", "/api/approvals/resolve",
                json::write(json::Value{{"id", id}, {"allow", allow}}));
  };
  const Response refused = resolve(shell_id, true);
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.body, R"({"error":"Approve shell steps on the computer."})");
  EXPECT_EQ(shell_answer.load(), -1);
  EXPECT_TRUE(activity_texts().empty());

  EXPECT_EQ(resolve(shell_id, false).body, R"({"ok":true})");
  EXPECT_EQ(shell_answer.load(), 0);
  EXPECT_EQ(resolve(agent_id, true).body, R"({"ok":true})");
  EXPECT_EQ(agent_answer.load(), 1);
  const auto log = activity_texts();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[1].starts_with("[Pixel] approved run_command (")) << log[1];

  const Response again = resolve(agent_id, true);
  EXPECT_EQ(again.status, 409u);
  EXPECT_EQ(again.body, R"({"error":"That approval was already answered."})");
  EXPECT_EQ(call("POST", "/api/approvals/resolve", R"({"id":"x","allow":"true"})").status, 422u);
}

// ---- chat -------------------------------------------------------------------------------------

std::string chat_body(const std::string& chat_id, const std::string& model, const json::Value& messages) {
  return json::write(json::Value{{"chat_id", chat_id}, {"model", model}, {"messages", messages}});
}
json::Value say(const std::string& role, const std::string& text) { return {{"role", role}, {"content", text}}; }

TEST_F(PhoneApi, ChatRefusals) {
  const json::Value hi = json::Value::array({say("user", "hi")});
  json::Value many = json::Value::array();
  for (int i = 0; i < 201; ++i) many.push_back(say("user", "x"));
  const struct {
    std::string what, body, error;
  } cases[] = {
      {"blank model", chat_body("c", "   ", hi), "Choose a model first."},
      {"long model", chat_body("c", std::string(201, 'm'), hi), "Choose a model first."},
      {"no messages", chat_body("c", "m", json::Value::array()), "Send between 1 and 200 messages."},
      {"201 messages", chat_body("c", "m", many), "Send between 1 and 200 messages."},
      {"a system message", chat_body("c", "m", json::Value::array({say("system", "x"), say("user", "y")})),
       "Messages must be from the user or the assistant."},
      {"User", chat_body("c", "m", json::Value::array({say("User", "y")})), "Messages must be from the user or the assistant."},
      {"ends with the assistant", chat_body("c", "m", json::Value::array({say("user", "a"), say("assistant", "b")})),
       "The last message must be yours."},
  };
  for (const auto& c : cases) {
    const Response r = call("POST", "/api/chat", c.body);
    EXPECT_EQ(r.status, 400u) << c.what;
    EXPECT_EQ(json_of(r)["error"], c.error) << c.what;
  }
  EXPECT_TRUE(activity_texts().empty());
  EXPECT_EQ(call("POST", "/api/chat", R"({"model":"m","messages":[{"role":"user"}]})").status, 422u);
  EXPECT_EQ(call("POST", "/api/chat/cancel", R"({"chat_id":"nothing"})").body, R"({"ok":true})");

  const std::pair<std::string, std::string> keys[] = {
      {"a b", "remote:d:chat"}, {"", "remote:d:chat"}, {"  c-1  ", "remote:d:c-1"}, {std::string(65, 'a'), "remote:d:chat"}};
  for (const auto& [id, key] : keys) EXPECT_EQ(remote::phone_chat_key("d", id), key) << id;
}

TEST_F(PhoneApi, AChatStreamsTheAnswerAndEndsWithDone) {
  Standin model(models::script({models::ollama_route({models::ollama_chat({models::ndjson_content("Hel"),
                                                                          models::ndjson_content("lo"),
                                                                          models::ndjson_done(3, 2, 1000)})
                                                          .to_json()})}));
  put_setting_text("endpoint", json::write(json::Ordered(model.base_url())));
  put_setting("system_prompt", "  ");
  const Response head = call("POST", "/api/chat", chat_body("c1", " llama3 ", json::Value::array({say("user", "hi")})));
  ASSERT_EQ(head.status, 200u) << head.body;
  EXPECT_EQ(head.header("content-type").value_or(""), "text/event-stream");
  auto body = open(head);
  ASSERT_TRUE(body->wait_end());
  const std::string text = body->text();
  EXPECT_TRUE(text.starts_with("data: {\"type\":\"token\",\"text\":\"Hel\"}\n\ndata: {\"type\":\"token\",\"text\":\"lo\"}\n\n"
                               "data: {\"type\":\"done\",\"metrics\":{"))
      << text;
  EXPECT_EQ(activity_texts().back(), "[Pixel] chat with llama3");
  EXPECT_EQ(remote::running_phone_chats(*server), 0u);
}

TEST_F(PhoneApi, CancelReachesEveryChatUnderTheKeyAndRevokingStopsTheModel) {
  auto slow = models::ollama_chat({models::ndjson_content("one")});
  slow.end = "hang";
  Standin model(models::script({models::ollama_route({slow.to_json(), slow.to_json(), slow.to_json()})}));
  put_setting_text("endpoint", json::write(json::Ordered(model.base_url())));
  const json::Value hi = json::Value::array({say("user", "hi")});
  auto first = open(call("POST", "/api/chat", chat_body("same", "llama3", hi)));
  auto second = open(call("POST", "/api/chat", chat_body("same", "llama3", hi)));
  for (auto* b : {&first, &second})
    ASSERT_TRUE((*b)->wait([](const std::string& s, bool) { return s.find("one") != std::string::npos; }));
  EXPECT_EQ(remote::running_phone_chats(*server), 2u);
  EXPECT_EQ(call("POST", "/api/chat/cancel", R"({"chat_id":"same"})").body, R"({"ok":true})");
  for (auto* b : {&first, &second}) {
    ASSERT_TRUE((*b)->wait_end(3000ms));
    EXPECT_NE((*b)->text().find("\"type\":\"done\""), std::string::npos);
  }

  server->keepalive = 200ms;  // the device check comes with the keep-alive period
  auto third = open(call("POST", "/api/chat", chat_body("other", "llama3", hi)));
  ASSERT_TRUE(third->wait([](const std::string& s, bool) { return s.find("one") != std::string::npos; }));
  ASSERT_TRUE(remote::revoke(server->auth, state(), device_id).ok());
  EXPECT_TRUE(third->wait_end(2000ms));
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (remote::running_phone_chats(*server) != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(remote::running_phone_chats(*server), 0u);  // the model call stopped too
}

TEST_F(PhoneApi, TheServersStopLeavesNoChatOrStreamBehind) {
  auto slow = models::ollama_chat({models::ndjson_content("one")});
  slow.end = "hang";
  Standin model(models::script({models::ollama_route({slow.to_json()})}));
  put_setting_text("endpoint", json::write(json::Ordered(model.base_url())));
  server->poll = 400ms;
  run("open-run");
  auto stream = open(call("GET", "/api/agents/open-run/events"));
  auto chat = open(call("POST", "/api/chat", chat_body("c", "llama3", json::Value::array({say("user", "hi")}))));
  ASSERT_TRUE(chat->wait([](const std::string& s, bool) { return s.find("one") != std::string::npos; }));
  const auto t0 = std::chrono::steady_clock::now();
  // What the stop does: the server drops every connection (their writers close) and every
  // phone chat is cancelled.
  stream->leave();
  chat->leave();
  remote::cancel_phone_chats(*server);
  while (remote::running_phone_chats(*server) != 0 && std::chrono::steady_clock::now() - t0 < 2s)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(remote::running_phone_chats(*server), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

// ---- the catalogue ----------------------------------------------------------------------------

TEST_F(PhoneApi, TheCatalogueNeverSendsAFolder) {
  const Response projects = call("GET", "/api/projects");
  ASSERT_EQ(projects.status, 200u);
  EXPECT_EQ(projects.body, R"([{"added_at":")" + project.added_at + R"(","id":")" + project.id +
                               R"(","name":"proj","path":""}])");

  const Response harnesses = call("GET", "/api/harnesses");
  ASSERT_EQ(harnesses.status, 200u);
  const auto list = json_of(harnesses);
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(json::write(list[0]), R"({"experimental":false,"harness":"wren","installed":true,"name":"Morrowvane","path":null})");
  EXPECT_EQ(list[4]["harness"], "cursor");
  EXPECT_EQ(list[4]["experimental"], true);
  for (const auto& h : list) EXPECT_TRUE(h["path"].is_null());

  const Response usage = call("GET", "/api/usage");
  ASSERT_EQ(usage.status, 200u);
  EXPECT_EQ(json_of(usage)["days"].size(), 14u);
  EXPECT_EQ(usage.body.substr(0, 10), R"({"today":{)");

  EXPECT_EQ(json_of(call("GET", "/api/me"))["version"], "0.2.8");
}

}  // namespace
}  // namespace mv::testing
