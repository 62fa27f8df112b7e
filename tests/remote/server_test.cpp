// The phone server for real: Remote switched on through its command with the Tailscale stand-in
// on PATH, serving HTTPS on the tailnet address of a network namespace of the test's own, with a
// phone in a namespace beside it.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "agent/start.hpp"
#include "flows/mod.hpp"
#include "runs/approvals.hpp"
#include "base/text.hpp"
#include "providers/secrets.hpp"
#include "app/projects.hpp"
#include "remote/remote.hpp"
#include "runs/live_runs.hpp"
#include "remote/remote_fixture.hpp"
#include "support/ci.hpp"
#include "webassets/assets.hpp"
#include "support/proc_scan.hpp"
#include "support/fake_model_servers.hpp"
#include "support/git_repo.hpp"
#include "support/standin.hpp"

namespace mv::testing {
namespace {


class RemoteServer : public AppTest {
 protected:
  void SetUp() override {
    lab_ = std::make_unique<NetLab>();
    if (!lab_->ok()) GTEST_SKIP() << "needs CAP_NET_ADMIN for network namespaces";
    AppTest::SetUp();
    state().parts.manage(std::make_shared<providers::secrets::SecretStore>(keyring_));
    remote_ = std::make_shared<remote::RemoteState>();
    driver().manage(remote_);
    ca_ = std::make_unique<TestCa>(scratch() / "ca");
    tool_ = std::make_unique<FakeTailscale>(scratch() / "tool");
    tool_->answer(FakeTailscale::running(*ca_));
    path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (tool_->bin.string() + ":" + path_).c_str(), 1);
  }
  void TearDown() override {
    if (!lab_ || !lab_->ok()) return;
    (void)driver().call("remote_set_enabled", R"({"enabled":false})");
    ::setenv("PATH", path_.c_str(), 1);
    AppTest::TearDown();
    lab_.reset();
  }
  void register_commands(app::CommandTable& t) override { remote::register_remote_commands(t); }

  json::Ordered set_enabled(bool on) {
    return driver().ok("remote_set_enabled", on ? R"({"enabled":true})" : R"({"enabled":false})");
  }
  std::string port_text() const { return std::to_string(port_); }
  Ran phone(std::vector<std::string> argv, int timeout = 60) { return run_argv(lab_->in_phone(std::move(argv)), timeout); }
  Ran curl(std::vector<std::string> extra, const std::string& path = "/api/nope") {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20", "--cacert", ca_->ca_cert.string(), "--resolve",
                                     std::string(kTailnetName) + ":" + port_text() + ":100.64.0.1", "-o", "/dev/null",
                                     "-w", "%{http_code} %{http_version}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("https://" + std::string(kTailnetName) + ":" + port_text() + path);
    return phone(argv);
  }
  Ran client(std::vector<std::string> args, const std::string& src = "") {
    std::vector<std::string> argv = {"env"};
    if (!src.empty()) argv.push_back("PHONE_SRC=" + src);
    argv.push_back("python3");
    argv.push_back((source_dir() / "tests/remote/programs/phone_client.py").string());
    argv.insert(argv.end(), args.begin(), args.end());
    return phone(argv, 90);
  }
  bool listening() {
    auto r = run_argv({"ss", "-Hltn", "src", "100.64.0.1"});
    return r.out.find(":" + port_text()) != std::string::npos;
  }

  std::unique_ptr<NetLab> lab_;
  std::shared_ptr<providers::secrets::FakeBackend> keyring_ = std::make_shared<providers::secrets::FakeBackend>();
  std::shared_ptr<remote::RemoteState> remote_;
  std::unique_ptr<TestCa> ca_;
  std::unique_ptr<FakeTailscale> tool_;
  std::string path_;
  std::uint16_t port_ = 47821;
};

TEST_F(RemoteServer, ServesHttp2AndHttp11OnTheTailnetAddressOnly) {
  const auto st = set_enabled(true);
  ASSERT_EQ(st["status"]["state"], "running") << st.dump();
  EXPECT_EQ(st["status"]["url"], "https://mv-test.tail1234.ts.net:47821");
  EXPECT_EQ(st["status"]["host"], kTailnetName);
  EXPECT_EQ(st["status"]["ip"], "100.64.0.1");
  EXPECT_EQ(st["status"]["port"], 47821);
  EXPECT_EQ(curl({"--http2"}).out, "404 2");
  EXPECT_EQ(curl({"--http1.1"}).out, "404 1.1");
  // A peer outside the tailnet's ranges: 403 and nothing else, on every path.
  for (const std::string path : {"/", "/api/me", "/api/pair", "/pair"}) {
    auto r = curl({"--http2", "--interface", "10.0.0.5"}, path);
    EXPECT_EQ(r.out, "403 2") << path << r.err;
    auto h = phone({"curl", "-sS", "-i", "--http1.1", "--interface", "10.0.0.5", "--cacert", ca_->ca_cert.string(),
                    "--resolve", std::string(kTailnetName) + ":47821:100.64.0.1",
                    "https://" + std::string(kTailnetName) + ":47821" + path});
    const std::string head = text::ascii_lower(h.out);
    EXPECT_EQ(head.find("strict-transport-security"), std::string::npos) << h.out;
    EXPECT_NE(head.find("content-length: 0"), std::string::npos) << h.out;
  }
  // The tool was asked what the start relies on, with the key file in the data folder.
  const auto argv = tool_->argv();
  ASSERT_GE(argv.size(), 3u);
  EXPECT_EQ(argv[0], json::Value::parse(R"(["status","--json"])"));
  EXPECT_EQ(argv[1], json::Value::parse(R"(["ip","-4"])"));
  EXPECT_EQ(argv[2][0], "cert");
  const auto key = data_dir() / "remote" / (std::string(kTailnetName) + ".key");
  EXPECT_EQ(argv[2][4], key.string());
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(data_dir() / "remote").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(RemoteServer, APhonePairsAndSignsIn) {
  ASSERT_EQ(set_enabled(true)["status"]["state"], "running");
  const auto code = driver().ok("remote_pair_start");
  const std::string url = code["url"];
  ASSERT_TRUE(url.starts_with("https://mv-test.tail1234.ts.net:47821/pair#"));
  EXPECT_TRUE(code["svg"].get<std::string>().starts_with("<svg"));
  EXPECT_GE(code["expires_in_secs"].get<int>(), 299);
  const std::string secret = url.substr(url.find('#') + 1);
  auto r = client({"pair", ca_->ca_cert.string(), "100.64.0.1", "47821", secret, "Pocket"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto reply = json::Value::parse(r.out);
  ASSERT_EQ(reply["status"], 200) << r.out;
  const std::string token = json::Value::parse(reply["body"].get<std::string>())["token"];
  auto again = json::Value::parse(client({"pair", ca_->ca_cert.string(), "100.64.0.1", "47821", secret, "Other"}).out);
  EXPECT_EQ(again["status"], 403);
  auto me = json::Value::parse(client({"get", ca_->ca_cert.string(), "100.64.0.1", "47821", "/api/me", token}).out);
  EXPECT_EQ(me["status"], 200);
  EXPECT_EQ(json::Value::parse(me["body"].get<std::string>())["name"], "Pocket");
  const auto status = driver().ok("remote_status");
  ASSERT_EQ(status["devices"].size(), 1u);
  EXPECT_EQ(status["devices"][0]["name"], "Pocket");
  const std::string id = status["devices"][0]["id"];
  EXPECT_EQ(providers::secrets::get(state(), "remote-device:" + id), remote::token_digest(token));

  // Revoked: the next request is refused.
  EXPECT_EQ(driver().ok("remote_revoke", R"({"id":")" + id + R"("})")["devices"].size(), 0u);
  auto gone = json::Value::parse(client({"get", ca_->ca_cert.string(), "100.64.0.1", "47821", "/api/me", token}).out);
  EXPECT_EQ(gone["status"], 401);
}

// Over either protocol a token with blanks after it is the same token (HTTP/2's own check of
// header values would otherwise end the stream with PROTOCOL_ERROR).
TEST_F(RemoteServer, AnAuthorizationWithTrailingBlanksIsTrimmedOnBothProtocols) {
  ASSERT_EQ(set_enabled(true)["status"]["state"], "running");
  const std::string url = driver().ok("remote_pair_start")["url"];
  auto r = json::Value::parse(client({"pair", ca_->ca_cert.string(), "100.64.0.1", "47821", url.substr(url.find('#') + 1), "P"}).out);
  const std::string token = json::Value::parse(r["body"].get<std::string>())["token"];
  for (const std::string proto : {"--http2", "--http1.1"}) {
    for (const std::string blanks : {"", "  ", " \t "}) {
      auto me = curl({proto, "-H", "Authorization: Bearer " + token + blanks}, "/api/me");
      EXPECT_EQ(me.out, "200 " + std::string(proto == "--http2" ? "2" : "1.1")) << proto << " [" << blanks << "] " << me.err;
    }
  }
}

// A body over the limit is answered 413 with its sentence over both protocols, with a token or
// without, and nothing else of the request is run.
TEST_F(RemoteServer, ABodyOverTheLimitIsAnswered413OnBothProtocols) {
  ASSERT_EQ(set_enabled(true)["status"]["state"], "running");
  const fs::path body = scratch() / "big.json";
  {
    std::ofstream out(body, std::ios::binary);
    out << "{\"secret\":\"" << std::string(remote::kBodyLimit, 'x') << "\"}";
  }
  for (const std::string proto : {"--http2", "--http1.1"}) {
    for (const std::string auth : {"", "Authorization: Bearer not-a-token"}) {
      std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20", "--cacert", ca_->ca_cert.string(), "--resolve",
                                       std::string(kTailnetName) + ":" + port_text() + ":100.64.0.1", proto, "-w",
                                       "\n%{http_code}", "-H", "Content-Type: application/json", "--data-binary",
                                       "@" + body.string()};
      if (!auth.empty()) argv.insert(argv.end(), {"-H", auth});
      for (const std::string path : {"/api/pair", "/api/chat"}) {
        std::vector<std::string> one = argv;
        one.push_back("https://" + std::string(kTailnetName) + ":" + port_text() + path);
        auto a = phone(one);
        EXPECT_EQ(a.out, "Failed to buffer the request body: length limit exceeded\n413")
            << proto << " " << auth << " " << path << " " << a.err;
      }
    }
  }
}

TEST_F(RemoteServer, TheTokenSurvivesARestartOfTheServer) {
  ASSERT_EQ(set_enabled(true)["status"]["state"], "running");
  const std::string url = driver().ok("remote_pair_start")["url"];
  auto r = json::Value::parse(client({"pair", ca_->ca_cert.string(), "100.64.0.1", "47821", url.substr(url.find('#') + 1), "P"}).out);
  const std::string token = json::Value::parse(r["body"].get<std::string>())["token"];
  // A new process: a fresh Remote state over the same data folder and keyring.
  set_enabled(false);
  auto fresh = std::make_shared<remote::RemoteState>();
  CommandDriver other(table());
  other.manage(state_ptr());
  other.manage(fresh);
  ASSERT_EQ(other.ok("remote_set_enabled", R"({"enabled":true})")["status"]["state"], "running");
  EXPECT_EQ(other.ok("remote_status")["devices"].size(), 1u);
  auto me = json::Value::parse(client({"get", ca_->ca_cert.string(), "100.64.0.1", "47821", "/api/me", token}).out);
  EXPECT_EQ(me["status"], 200) << me.dump();
  other.ok("remote_set_enabled", R"({"enabled":false})");
}

TEST_F(RemoteServer, EachStateOfTailscaleHasItsTextAndOneWarning) {
  auto running_status = [](json::Value self, std::string backend = "Running") {
    json::Value s = {{"BackendState", backend}, {"Self", std::move(self)}};
    return s.dump();
  };
  const json::Value good_self = {{"DNSName", std::string(kTailnetName) + "."}, {"TailscaleIPs", {"100.64.0.1"}}};
  struct Case {
    std::string what;
    json::Value answers;
    std::string text;
  };
  auto with = [&](json::Value patch) {
    json::Value a = FakeTailscale::running(*ca_);
    a.merge_patch(patch);
    return a;
  };
  const std::string not_running = "Tailscale is not running. Open Tailscale, then turn Remote on again. Nothing is being served.";
  const std::string hint =
      "Enable HTTPS in the Tailscale admin console → DNS (https://login.tailscale.com/admin/dns: turn on MagicDNS, then "
      "HTTPS Certificates), then turn Remote on again.";
  const std::vector<Case> cases = {
      {"not JSON, no error", with({{"status", {{"out", "nope"}}}}), not_running},
      {"not JSON, an error", with({{"status", {{"out", ""}, {"err", " failed: Authorization: Bearer sekrit\n"}, {"code", 1}}}}),
       "Tailscale is not running (failed: Authorization: Bearer [redacted]). Open Tailscale, then turn Remote on again. Nothing is being "
       "served."},
      {"no state", with({{"status", {{"out", "{}"}}}}), not_running},
      {"NeedsLogin", with({{"status", {{"out", running_status(good_self, "NeedsLogin")}}}}),
       "Tailscale is installed but not signed in. Open Tailscale, sign in, then turn Remote on again. Nothing is being served."},
      {"Stopped", with({{"status", {{"out", running_status(good_self, "Stopped")}}}}),
       "Tailscale is installed but switched off. Turn it on (run tailscale up), then turn Remote on again. Nothing is being "
       "served."},
      {"NeedsMachineAuth", with({{"status", {{"out", running_status(good_self, "NeedsMachineAuth")}}}}),
       "This computer is waiting for approval in your Tailscale admin console. Approve it there, then turn Remote on again. "
       "Nothing is being served."},
      {"Starting", with({{"status", {{"out", running_status(good_self, "Starting")}}}}),
       "Tailscale is not connected yet (state: Starting). Wait a moment or open Tailscale, then turn Remote on again. "
       "Nothing is being served."},
      {"no name", with({{"status", {{"out", running_status({{"TailscaleIPs", {"100.64.0.1"}}})}}}}),
       "Tailscale did not report a name for this computer. Turn on MagicDNS in the Tailscale admin console → DNS, then turn "
       "Remote on again."},
      {"ip not tailnet", with({{"ip", {{"out", "192.168.1.5\n"}}}}),
       "192.168.1.5 is not a Tailscale address (100.64.0.0/10 or fd7a:115c:a1e0::/48), so Remote will not listen on it."},
      {"ip not an address", with({{"ip", {{"out", " banana \n"}}}}), "\"banana\" is not an IP address."},
      {"ip fails, only IPv6", with({{"ip", {{"code", 1}}}, {"status", {{"out", running_status({{"DNSName", kTailnetName}, {"TailscaleIPs", {"fd7a:115c:a1e0::1"}}})}}}}),
       "Tailscale has no address for this computer yet. Check that it is connected, then turn Remote on again."},
      {"odd name", with({{"status", {{"out", running_status({{"DNSName", "-bad.tail1.ts.net"}, {"TailscaleIPs", {"100.64.0.1"}}})}}}}),
       "Tailscale reported an unexpected name for this computer (\"-bad.tail1.ts.net\"), so no certificate was requested."},
      {"cert refused", with({{"cert", {{"code", 1}, {"err", "500 Internal: token Bearer abc.def\nsecond line\n"}}}}),
       "Tailscale could not get an HTTPS certificate: 500 Internal: token Bearer [redacted]. " + hint + " Nothing is being served."},
      {"cert not allowed", with({{"cert", {{"code", 1}, {"err", "Access denied: cert access denied\n"}}}}),
       "Tailscale could not get an HTTPS certificate: Access denied: cert access denied (run sudo tailscale set "
       "--operator=$USER once). " + hint + " Nothing is being served."},
      {"no key file", with({{"cert", {{"skip_key", true}}}}), "Tailscale could not get an HTTPS certificate. " + hint + " Nothing is being served."},
      {"key unusable", with({{"cert", {{"key", ca_->ca_cert.string()}}}}), ""},
  };
  std::size_t warned_before = 0;
  for (const auto& c : cases) {
    tool_->answer(c.answers);
    const auto st = set_enabled(true);
    ASSERT_EQ(st["status"]["state"], "error") << c.what << st.dump();
    const std::string message = st["status"]["message"];
    if (c.text.empty()) {
      EXPECT_TRUE(message.starts_with("The certificate from Tailscale could not be loaded: ")) << message;
      EXPECT_TRUE(message.ends_with(hint)) << message;
    } else {
      EXPECT_EQ(message, c.text) << c.what;
    }
    std::size_t warned = 0;
    for (const auto& e : activity_entries())
      if (e.level == "warn" && e.source == "remote") ++warned;
    EXPECT_EQ(warned, warned_before + 1) << c.what;
    EXPECT_EQ(activity_entries().back().text, "Remote did not start: " + message);
    warned_before = warned;
    EXPECT_FALSE(listening()) << c.what;
  }
  // Not installed: no place holds the tool.
  ::setenv("PATH", path_.c_str(), 1);
  const auto st = set_enabled(true);
  EXPECT_EQ(st["status"]["message"],
            "Tailscale isn't installed on this computer. Install it from https://tailscale.com/download, sign in on this "
            "computer and on your phone, then turn Remote on again. Nothing is being served.");
}

TEST_F(RemoteServer, ThePortSettingAndATakenPort) {
  const std::vector<std::pair<std::string, int>> cases = {{"80", 47821},   {"70000", 47821}, {"-5", 47821},
                                                          {"47000.5", 47821}, {"\"8080\"", 47821}, {"1024", 1024},
                                                          {"65535", 65535}};
  for (const auto& [value, port] : cases) {
    put_setting_text("remote_port", value);
    const auto st = set_enabled(true);
    EXPECT_EQ(st["status"]["port"], port) << value << st.dump();
    port_ = static_cast<std::uint16_t>(port);
    EXPECT_TRUE(listening()) << value;
    set_enabled(false);
    EXPECT_FALSE(listening()) << value;
  }
  put_setting_text("remote_port", "47821");
  port_ = 47821;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(47821);
  a.sin_addr.s_addr = htonl(0x64400001);  // 100.64.0.1
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  const auto st = set_enabled(true);
  EXPECT_EQ(st["status"]["message"], "Port 47821 on 100.64.0.1 is already in use by another program, so Remote cannot start.");
  ::close(fd);
}

TEST_F(RemoteServer, SilentAndSlowClientsAreDroppedWhileOthersAreServed) {
  ASSERT_EQ(set_enabled(true)["status"]["state"], "running");
  std::optional<Ran> silent, slow;
  std::thread a([&] { silent = client({"silent", "100.64.0.1", "47821"}); });
  std::thread b([&] { slow = client({"slow", ca_->ca_cert.string(), "100.64.0.1", "47821", "200"}); });
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // Meanwhile another phone is answered at once.
  const auto t0 = std::chrono::steady_clock::now();
  auto get = json::Value::parse(client({"get", ca_->ca_cert.string(), "100.64.0.1", "47821", "/api/nope"}, "100.64.0.10").out);
  EXPECT_EQ(get["status"], 404);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  // A body declared over the limit is refused before it is sent.
  auto big = client({"big", ca_->ca_cert.string(), "100.64.0.1", "47821"}, "100.64.0.10");
  EXPECT_EQ(json::Value::parse(big.out)["status"], 413) << big.out << big.err;
  a.join();
  b.join();
  const double closed_after = json::Value::parse(silent->out)["closed_after"];
  EXPECT_GE(closed_after, 9.0);
  EXPECT_LE(closed_after, 13.0);
  const auto s = json::Value::parse(slow->out);
  EXPECT_EQ(s["closed"], 200) << slow->out;
  EXPECT_LE(s["last"].get<double>(), 16.0) << slow->out;
}

TEST_F(RemoteServer, ARenewedCertificateServesNewConnectionsWhileOpenOnesGoOn) {
  remote_->options.renew_every = std::chrono::milliseconds(1500);
  ASSERT_EQ(set_enabled(true)["status"]["state"], "running");
  const std::string old_serial = ca_->serial_of(ca_->cert);
  const fs::path flag = scratch() / "renewed";
  std::optional<Ran> open;
  std::thread keep([&] { open = client({"renew", ca_->ca_cert.string(), "100.64.0.1", "47821", flag.string()}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string new_serial = ca_->issue("renewed");
  json::Value a = FakeTailscale::running(*ca_);
  a["cert"]["cert"] = (ca_->dir / "renewed.pem").string();
  a["cert"]["key"] = (ca_->dir / "renewed.key").string();
  tool_->answer(a);
  auto served_serial = [&] {
    auto r = phone({"sh", "-c", "openssl s_client -connect 100.64.0.1:47821 -servername " + std::string(kTailnetName) +
                                    " </dev/null 2>/dev/null | openssl x509 -noout -serial"});
    std::string s = r.out;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s.substr(s.find('=') + 1);
  };
  std::string serial;
  for (int i = 0; i < 50 && serial != new_serial; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    serial = served_serial();
  }
  EXPECT_EQ(serial, new_serial);
  EXPECT_NE(serial, old_serial);
  write_file(flag, "1");
  keep.join();
  EXPECT_NE(open->out.find("\"second\": 404"), std::string::npos) << open->out << open->err;
}

TEST_F(RemoteServer, SwitchingOffLeavesNothingBehindAtOnce) {
  ASSERT_EQ(set_enabled(true)["status"]["state"], "running");
  std::optional<Ran> holding;
  const fs::path flag = scratch() / "stopped";
  std::thread t([&] { holding = client({"renew", ca_->ca_cert.string(), "100.64.0.1", "47821", flag.string()}); });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto t0 = std::chrono::steady_clock::now();
  const auto st = set_enabled(false);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(st["status"]["state"], "off");
  EXPECT_FALSE(listening());
  write_file(flag, "1");
  t.join();  // the open connection was dropped: the client's second request failed
  EXPECT_EQ(holding->out.find("second"), std::string::npos) << holding->out;
  EXPECT_EQ(activity_entries().back().text, "Remote is off.");
}

TEST_F(RemoteServer, AStopDuringAStartWaitsForItThenStopsWhatItStarted) {
  json::Value a = FakeTailscale::running(*ca_);
  a["cert"]["sleep"] = 1.5;
  tool_->answer(a);
  auto on = driver().start("remote_set_enabled", R"({"enabled":true})");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(driver().ok("remote_status")["status"]["state"], "starting");
  const auto st = driver().ok("remote_set_enabled", R"({"enabled":false})");
  EXPECT_EQ(on.wait().value["status"]["state"], "running");
  EXPECT_EQ(st["status"]["state"], "off");
  EXPECT_FALSE(listening());
}

TEST_F(RemoteServer, TheExitKillsAStartsToolAndEndsEverything) {
  json::Value a = FakeTailscale::running(*ca_);
  a["cert"]["sleep"] = 60;
  tool_->answer(a);
  auto on = driver().start("remote_set_enabled", R"({"enabled":true})");
  // The certificate request names this test's own data folder; the tool's path alone is shared
  // with the tests running beside this one.
  const std::string mine = (state().data_dir / "remote").string();
  // A loaded machine can take long to come this far (three tool runs): wait for it generously.
  // The request is judged by the look that found it: the tool comes up through several execs
  // (env, the interpreter's launcher), and while one is under way its command line reads empty,
  // so a second look can miss it.
  std::vector<pid_t> requesting;
  for (int i = 0; i < 1200 && (requesting = processes_mentioning(mine)).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(requesting.empty())
      << "the certificate request did not start; phase: " << json::write(driver().ok("remote_status")) << "; tool runs: " << tool_->argv().size();
  const auto t0 = std::chrono::steady_clock::now();
  state().cancels.cancel_all();
  remote::on_exit(driver().app());
  (void)on.wait();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_FALSE(listening());
  std::vector<pid_t> left = processes_mentioning(mine);
  for (int i = 0; i < 20 && !left.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    left = processes_mentioning(mine);
  }
  EXPECT_TRUE(left.empty());
}

TEST_F(RemoteServer, AServerThatEndsByItselfIsUnregisteredAndStartsAnew) {
  ASSERT_EQ(set_enabled(true)["status"]["state"], "running");
  // The listening socket fails under the server: found among this process's descriptors.
  int listener = -1;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename().string());
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int listening = 0;
    socklen_t ll = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == 47821 && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &ll) == 0 && listening)
      listener = fd;
  }
  ASSERT_GE(listener, 0);
  ::shutdown(listener, SHUT_RDWR);
  json::Ordered st;
  for (int i = 0; i < 50; ++i) {
    st = driver().ok("remote_status");
    if (st["status"]["state"] == "error") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(st["status"]["state"], "error") << st.dump();
  EXPECT_TRUE(st["status"]["message"].get<std::string>().starts_with("The remote server stopped: ")) << st.dump();
  // Nothing stays registered: no pairing code, and switching on starts a new server.
  EXPECT_EQ(driver().err("remote_pair_start"), "Remote is not running. Turn it on first.");
  EXPECT_EQ(set_enabled(true)["status"]["state"], "running");
  EXPECT_EQ(curl({"--http2"}).out, "404 2");
}

TEST_F(RemoteServer, AChromiumPhonePairsFromTheLinkAndKnowsWhenItIsCutOff) {
  if (!webassets::front_end_built()) MV_SKIP_UNLESS_CI("the front end is not built into the program");
  const fs::path home = scratch() / "phone-home";
  const fs::path nss = home / ".pki" / "nssdb";
  fs::create_directories(nss);
  ASSERT_EQ(run_argv({"certutil", "-d", "sql:" + nss.string(), "-N", "--empty-password"}).code, 0);
  ASSERT_EQ(run_argv({"certutil", "-d", "sql:" + nss.string(), "-A", "-t", "C,,", "-n", "mv-test-ca", "-i",
                      ca_->ca_cert.string()}).code, 0);
  ASSERT_EQ(set_enabled(true)["status"]["state"], "running");
  const std::string url = driver().ok("remote_pair_start")["url"];
  const std::string base = "https://" + std::string(kTailnetName) + ":47821";
  const fs::path profile = scratch() / "phone-profile";
  auto browser = [&](const std::string& step, const std::string& address) {
    auto r = phone({"env", "HOME=" + home.string(), "MV_WEB_DIR=" + (source_dir() / "web").string(),
                    "MV_HOST_MAP=" + std::string(kTailnetName) + "=100.64.0.1", "node",
                    (source_dir() / "tests/remote/programs/phone_browser.mjs").string(), step, profile.string(), address},
                   90);
    EXPECT_EQ(r.code, 0) << r.err;
    auto v = json::Value::parse(r.out.empty() ? "{}" : r.out, nullptr, false);
    EXPECT_FALSE(v.contains("error")) << r.out;
    return v;
  };

  auto paired = browser("pair", url);
  EXPECT_EQ(paired["hashAtLoad"], "") << "the code left the address bar";
  EXPECT_NE(paired["cardText"].get<std::string>().find("This link pairs this device with your computer."), std::string::npos);
  EXPECT_NE(paired["header"].get<std::string>().find("●"), std::string::npos) << paired.dump();
  EXPECT_EQ(paired["token"].get<std::string>().size(), 64u);
  EXPECT_EQ(paired["sw"], "activated");
  ASSERT_EQ(driver().ok("remote_status")["devices"].size(), 1u);

  EXPECT_EQ(browser("open", base + "/remote")["phase"], "ready");
  // Revoked on the computer: the phone is asked to pair again.
  const std::string id = driver().ok("remote_status")["devices"][0]["id"];
  driver().ok("remote_revoke", R"({"id":")" + id + R"("})");
  auto after = browser("open", base + "/remote");
  EXPECT_EQ(after["phase"], "unpaired");
  EXPECT_TRUE(after["token"].is_null());

  // The computer is gone: the service worker says so.
  set_enabled(false);
  auto offline = browser("offline", base + "/remote");
  EXPECT_EQ(offline["status"], 503);
  EXPECT_EQ(offline["text"], "Morrowvane Remote cannot reach your computer. Is it on, awake and connected to Tailscale?");
}

// The phone's run routes over both protocols: the same bytes, no folder of the computer, and an
// open stream that ends with the server's stop.
TEST_F(RemoteServer, ARunAndItsEventsReachThePhoneAlikeOverBothProtocols) {
  ASSERT_EQ(set_enabled(true)["status"]["state"], "running");
  const std::string url = driver().ok("remote_pair_start")["url"];
  auto paired = json::Value::parse(client({"pair", ca_->ca_cert.string(), "100.64.0.1", "47821",
                                           url.substr(url.find('#') + 1), "Pocket"}).out);
  ASSERT_EQ(paired["status"], 200) << paired.dump();
  const std::string token = json::Value::parse(paired["body"].get<std::string>())["token"];

  fs::create_directories(scratch() / "proj");
  auto project = app::add_project(state(), (scratch() / "proj").string());
  ASSERT_TRUE(project.ok()) << project.error();
  auto live = driver().app().states().get_or_manage<runs::LiveRuns>([] { return std::make_shared<runs::LiveRuns>(); });
  runs::AgentConfig c;
  c.project_path = project->path;
  c.model = "m";
  c.objective = "Tidy";
  auto finished = runs::new_live_run("wire-1", c, c.project_path, nullptr);
  runs::register_live_run(*live, finished);
  runs::push_event(*finished, runs::event::Note{"edited " + project->path + "/a.txt and " + home().string() + "/x/y"});
  runs::push_event(*finished, runs::event::Status{runs::kDone});
  auto working = runs::new_live_run("wire-2", c, c.project_path, nullptr);
  runs::register_live_run(*live, working);

  auto get = [&](const std::string& protocol, const std::string& path) {
    return phone({"curl", "-sS", "-N", protocol, "--max-time", "20", "--cacert", ca_->ca_cert.string(), "--resolve",
                  std::string(kTailnetName) + ":47821:100.64.0.1", "-H", "Authorization: Bearer " + token,
                  "https://" + std::string(kTailnetName) + ":47821" + path});
  };
  const std::string events = "data: {\"type\":\"note\",\"text\":\"edited a.txt and …/y\"}\n\n"
                             "data: {\"type\":\"status\",\"state\":\"done\"}\n\n";
  for (const std::string protocol : {"--http2", "--http1.1"}) {
    const Ran stream = get(protocol, "/api/agents/wire-1/events");
    EXPECT_EQ(stream.out, events) << protocol << stream.err;
    const Ran one = get(protocol, "/api/agents/wire-1");
    EXPECT_TRUE(one.out.starts_with(R"({"summary":{"id":"wire-1","objective":"Tidy","model":"m","project_path":"proj",)"))
        << protocol << one.out;
    EXPECT_EQ(one.out.find(home().string()), std::string::npos) << one.out;
    EXPECT_EQ(one.out.find(scratch().string()), std::string::npos) << one.out;
    EXPECT_EQ(get(protocol, "/api/agents/nope/events").out, R"({"error":"No agent session with id nope."})");
  }

  // A stream of a working run stays open until the server stops.
  std::optional<Ran> open;
  std::thread t([&] { open = get("--http2", "/api/agents/wire-2/events"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  runs::push_event(*working, runs::event::Note{"still here"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto t0 = std::chrono::steady_clock::now();
  set_enabled(false);
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(open->out, "data: {\"type\":\"note\",\"text\":\"still here\"}\n\n");
}

// The phone's own screens against the real server, the real built-in agent and a model stand-in:
// Chromium at a phone's size walks the tabs the way a user would.
class PhoneWalk : public RemoteServer {
 protected:
  void SetUp() override {
    RemoteServer::SetUp();
    if (IsSkipped()) return;
    auto& states = driver().app().states();
    runs::register_states(states);
    agent::register_agent_states(states);
    decisions_ = states.get_or_manage<runs::FlowDecisions>([] { return std::make_shared<runs::FlowDecisions>(); });
  }
  void register_commands(app::CommandTable& t) override {
    RemoteServer::register_commands(t);
    flows::register_flow_commands(t);
  }
  std::size_t waiting_decisions() { return decisions_->with([](auto& table) { return table.size(); }); }
  std::shared_ptr<runs::FlowDecisions> decisions_;
  // The phone's browser, its HOME trusting the test CA.
  json::Value browser(const std::string& step, const std::string& address) {
    const fs::path home = scratch() / "phone-home";
    const fs::path nss = home / ".pki" / "nssdb";
    if (!fs::exists(nss)) {
      fs::create_directories(nss);
      EXPECT_EQ(run_argv({"certutil", "-d", "sql:" + nss.string(), "-N", "--empty-password"}).code, 0);
      EXPECT_EQ(run_argv({"certutil", "-d", "sql:" + nss.string(), "-A", "-t", "C,,", "-n", "mv-test-ca", "-i",
                          ca_->ca_cert.string()}).code, 0);
    }
    auto r = phone({"env", "HOME=" + home.string(), "MV_WEB_DIR=" + (source_dir() / "web").string(),
                    "MV_HOST_MAP=" + std::string(kTailnetName) + "=100.64.0.1", "node",
                    (source_dir() / "tests/remote/programs/phone_browser.mjs").string(), step,
                    (scratch() / "phone-profile").string(), address},
                   240);
    EXPECT_EQ(r.code, 0) << r.err;
    auto v = json::Value::parse(r.out.empty() ? "{}" : r.out, nullptr, false);
    EXPECT_FALSE(v.contains("error")) << r.out.substr(r.out.size() > 6000 ? r.out.size() - 6000 : 0);
    return v;
  }
};

TEST_F(PhoneWalk, APhoneStartsApprovesReviewsShipsFollowsUpChatsAndDeletes) {
  if (!webassets::front_end_built()) MV_SKIP_UNLESS_CI("the front end is not built into the program");
  namespace models = mv::testing::models;
  // README.md of twenty lines; the agent rewrites its first and last (two hunks, one approval),
  // then finishes; the follow-up finishes at once; then the chat's answer, whose second half
  // never comes.
  std::string readme, rewritten;
  for (int i = 1; i <= 20; ++i) {
    readme += "line " + std::to_string(i) + "\n";
    rewritten += (i == 1 || i == 20 ? "LINE " : "line ") + std::to_string(i) + "\n";
  }
  auto answer = [](const json::Ordered& message) {
    return models::json_reply(200, json::Ordered{{"model", "qwen3"}, {"message", message}, {"done", true},
                                                 {"prompt_eval_count", 10}, {"eval_count", 5}});
  };
  json::Ordered call = {{"function", {{"name", "write_file"}, {"arguments", {{"path", "README.md"}, {"content", rewritten}}}}}};
  auto chat = models::ollama_chat(std::vector<models::Piece>{{models::ndjson_content("Hel"), 0}, {models::ndjson_content("lo"), 60}});
  models::Route turns = models::ollama_route(
      {answer({{"role", "assistant"}, {"content", ""}, {"tool_calls", json::Ordered::array({call})}}),
       answer({{"role", "assistant"}, {"content", "DONE: wrote the greeting"}}),
       answer({{"role", "assistant"}, {"content", "DONE: said goodbye"}}), chat.to_json()});
  models::Route tags{"GET", "/api/tags", {models::json_reply(200, json::Ordered{{"models", json::Ordered::array({json::Ordered{{"name", "qwen3"}, {"model", "qwen3"}, {"size", 1000}}})}})}};
  auto text = *json::parse(models::script({turns, tags}));
  text["routes"][1]["repeat"] = true;
  Standin model(json::write(text));
  put_setting("endpoint", json::Value(model.base_url()));

  const fs::path project = scratch() / "site";
  const fs::path origin = scratch() / "origin.git";
  mv::testing::make_repo(project, {{"README.md", readme}});
  mv::testing::add_bare_origin(project, origin);
  // The origin's address carries a password; pushes go to the bare repository, and nothing ever
  // contacts the address itself.
  const std::string origin_url = "https://user:secret@git.example.invalid/site.git";
  mv::testing::git(project, {"remote", "set-url", "origin", origin_url});
  mv::testing::git(project, {"remote", "set-url", "--push", "origin", origin.string()});
  // The commit's author, as the user's own configuration would give it (the run's copy shares it).
  mv::testing::git(project, {"config", "user.name", "Phone Tester"});
  mv::testing::git(project, {"config", "user.email", "phone@example.invalid"});
  ASSERT_TRUE(app::add_project(state(), project.string()).ok());

  ASSERT_EQ(set_enabled(true)["status"]["state"], "running");
  const std::string url = driver().ok("remote_pair_start")["url"];
  (void)browser("pair", url);
  const std::string device = driver().ok("remote_status")["devices"][0]["name"];
  const std::string remote_page = "https://" + std::string(kTailnetName) + ":47821/remote";
  auto walk = browser("walk", remote_page);
  if (walk.contains("error")) return;

  auto has = [&](const char* key, const std::string& part) {
    const std::string t = walk[key].is_string() ? walk[key].get<std::string>() : "";
    EXPECT_NE(t.find(part), std::string::npos) << key << ": " << t;
  };
  has("whileWaiting", "waiting approval");
  has("approveBadge", "1");
  has("approval", "write_file");
  has("done", "wrote the greeting");
  has("review", "Undid that hunk in README.md.");
  has("shipped", "Pushed");
  has("followUp", "said goodbye");
  has("home", "TODAY'S COST");
  has("home", "Write the greeting");
  has("home", "none right now");
  has("chat", "Hel");
  EXPECT_EQ(walk["tabsGap"].dump(), "[0,0]") << "the bar of tabs does not stand on the bottom edge";

  // The run worked in its own copy: the project is untouched; the copy's commit holds the
  // second hunk only, it reached the bare origin, and its record names the phone.
  EXPECT_EQ(mv::testing::git(project, {"status", "--porcelain"}), "");
  const auto copies = column("SELECT DISTINCT path FROM threads WHERE removed_at IS NULL");
  ASSERT_EQ(copies.size(), 1u);
  const fs::path copy = copies[0];
  const std::string committed = mv::testing::git(copy, {"show", "HEAD:README.md"});
  EXPECT_EQ(committed.substr(0, 7), "line 1\n");
  EXPECT_NE(committed.find("LINE 20"), std::string::npos);
  const std::string branch = mv::testing::git(copy, {"rev-parse", "--abbrev-ref", "HEAD"});
  EXPECT_EQ(mv::testing::git(origin, {"rev-parse", "refs/heads/" + branch}), mv::testing::git(copy, {"rev-parse", "HEAD"}));
  EXPECT_EQ(column("SELECT via FROM ship_records"), std::vector<std::string>{device});

  auto removed = browser("delete", remote_page);
  EXPECT_EQ(column("SELECT id FROM agent_runs").size(), 0u);
  EXPECT_EQ(column("SELECT run_id FROM threads WHERE removed_at IS NULL").size(), 0u);

  // APPROVE with a flow's shell step waiting beside an agent's command: the step can only be
  // denied from the phone, the command is allowed.
  const fs::path ran = scratch() / "shell-ran";
  json::Ordered shell = {{"command", "touch " + ran.string()}, {"cwd", scratch().string()}};
  auto node = [](const std::string& id, const std::string& kind, json::Ordered config) {
    return json::Ordered{{"id", id}, {"kind", kind}, {"x", 0}, {"y", 0}, {"config", std::move(config)}};
  };
  auto wire = [](const std::string& from, const std::string& to) {
    return json::Ordered{{"id", from + "-" + to}, {"from", from}, {"from_port", "out"}, {"to", to}};
  };
  json::Ordered flow = {{"name", "tidy"},
                        {"nodes", json::Ordered::array({node("s", "start", {{"text", ""}}), node("sh", "shell", shell),
                                                        node("o", "output", json::Ordered::object())})},
                        {"edges", json::Ordered::array({wire("s", "sh"), wire("sh", "o")})}};
  auto started = driver().call_json("flow_run", {{"flow", flow}, {"onEvent", {{"__channel", 1}}}});
  ASSERT_TRUE(started.ok) << started;
  for (int i = 0; i < 500 && waiting_decisions() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string flow_events;
  for (const auto& e : driver().channel(1).data()) flow_events += json::write(e) + "\n";
  ASSERT_EQ(waiting_decisions(), 1u) << flow_events;
  auto live = driver().app().states().get_or_manage<runs::LiveRuns>([] { return std::make_shared<runs::LiveRuns>(); });
  runs::AgentConfig asking;
  asking.project_path = project.string();
  asking.model = "qwen3";
  asking.objective = "List the sources";
  auto waiting = runs::new_live_run("gate-run", asking, asking.project_path, nullptr);
  runs::register_live_run(*live, waiting);
  std::atomic<int> command_answer{-1};
  runs::request_approval(waiting, "run_command", {{"command", "ls src"}}, "$ ls src").then([&](Result<bool> v) {
    command_answer = v.ok() && *v ? 1 : 0;
  });
  auto gated = browser("gates", remote_page);
  EXPECT_NE(gated["shellCard"].get<std::string>().find("✗ DENY"), std::string::npos) << gated.dump();
  EXPECT_EQ(gated["shellApproveButtons"], 0);
  EXPECT_EQ(gated["allowShell"]["status"], 403);
  EXPECT_EQ(gated["allowShell"]["body"], R"({"error":"Approve shell steps on the computer."})");
  EXPECT_NE(gated["commandCard"].get<std::string>().find("ls src"), std::string::npos) << gated.dump();
  EXPECT_EQ(command_answer.load(), 1);
  EXPECT_EQ(waiting_decisions(), 0u);
  auto flow_finished = [&] {
    for (const auto& e : driver().channel(1).data())
      if (e.value("type", "") == "finished") return true;
    return false;
  };
  for (int i = 0; i < 1000 && !flow_finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(flow_finished());
  EXPECT_FALSE(fs::exists(ran)) << "the denied shell step ran";

  // No reply the page read names a folder of the computer or the origin's password, and the
  // page did read the origin's address.
  bool saw_origin = false;
  std::size_t replies = 0;
  for (const auto* step : {&walk, &removed, &gated}) {
    if (!(*step)["replies"].is_array()) continue;
    for (const auto& body : (*step)["replies"]) {
      ++replies;
      const std::string b = body.get<std::string>();
      EXPECT_EQ(b.find(home().string()), std::string::npos) << b.substr(0, 400);
      EXPECT_EQ(b.find(scratch().string()), std::string::npos) << b.substr(0, 400);
      EXPECT_EQ(b.find(data_dir().string()), std::string::npos) << b.substr(0, 400);
      EXPECT_EQ(b.find("secret"), std::string::npos) << b.substr(0, 400);
      saw_origin = saw_origin || b.find("git.example.invalid") != std::string::npos;
    }
  }
  EXPECT_GT(replies, 0u) << "the page read no reply";
  EXPECT_TRUE(saw_origin) << "no reply showed the origin's address";
}

}  // namespace
}  // namespace mv::testing
