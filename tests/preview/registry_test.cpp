// The preview registry: reuse, eviction, the idle rule with busy marks, remembered ports.
#include "preview/registry.hpp"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "preview/wire.hpp"
#include "support/app_test.hpp"
#include "support/descriptors_taken.hpp"

namespace mv::preview {
namespace {

namespace fs = std::filesystem;
using namespace mv::testing;

class RegistryTest : public AppTest {
 protected:
  // The page holds the site's name, so the body of an answer shows which folder was served. The
  // path is canonical because the tests look it up in reg.servers.
  std::string site(const std::string& name, const std::string& page = "index.html") {
    const fs::path d = home() / "sites" / name;
    fs::create_directories(d);
    std::ofstream(d / page) << name;
    return fs::canonical(d).string();
  }
  std::uint16_t port_of(const PreviewInfo& info) {
    const std::string u = info.url.value();
    return static_cast<std::uint16_t>(std::stoi(u.substr(17, u.find('/', 17) - 17)));
  }
};

TEST_F(RegistryTest, OpeningTwiceReusesTheServer) {
  PreviewRegistry reg;
  const std::string a = site("a", "docs page.html");
  auto first = start_static_server(reg, a, std::nullopt, std::nullopt, true);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->entry, "docs page.html");
  EXPECT_TRUE(first->url->ends_with("/docs%20page.html"));
  auto again = start_static_server(reg, a, std::nullopt, std::nullopt, true);
  EXPECT_EQ(again->url, first->url);
  EXPECT_EQ(http_get(port_of(*first), first->url->substr(first->url->find('/', 7))).body, "a");

  // With false as the last argument the caller learns the entry and the signature but gets no URL,
  // even though a server for the folder is running.
  auto quiet = start_static_server(reg, a, std::nullopt, std::nullopt, false);
  EXPECT_EQ(quiet->entry, "docs page.html");
  EXPECT_FALSE(quiet->url);
  EXPECT_EQ(quiet->signature, first->signature);

  const fs::path empty = home() / "empty";
  fs::create_directories(empty);
  // A folder without a page is no error, but it gets no server either, so the count stays at 1.
  auto none = start_static_server(reg, empty.string(), std::nullopt, std::nullopt, true);
  EXPECT_FALSE(none->entry);
  EXPECT_FALSE(none->url);
  EXPECT_EQ(reg.servers.size(), 1u);

  auto bad = start_static_server(reg, "/no/such/folder", std::nullopt, std::nullopt, true);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Project folder /no/such/folder is not usable: ")) << bad.error();
}

// The first preview opened with no descriptor left for the servers' event loops answers a
// sentence (not Asio's words for its parts); the shortage is not remembered: once descriptors
// are back, the same open serves. A few are left, so the folder can still be looked at.
TEST_F(RegistryTest, OutOfDescriptorsOpeningAnswersASentenceUntilTheyComeBack) {
  PreviewRegistry reg;
  const std::string a = site("a");
  {
    DescriptorsTaken taken(2);
    ASSERT_TRUE(taken.taking());
    auto refused = start_static_server(reg, a, std::nullopt, std::nullopt, true);
    // The descriptors come back before the checks, so a failing assertion and whatever follows it
    // can open files again.
    taken.give_back();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Could not start the preview server: Too many open files (os error 24).");
  }
  auto served = start_static_server(reg, a, std::nullopt, std::nullopt, true);
  ASSERT_TRUE(served) << served.error();
  EXPECT_EQ(http_get(port_of(*served), served->url->substr(served->url->find('/', 7))).body, "a");
}

TEST_F(RegistryTest, AFifthFolderEvictsTheLeastRecentlyRequestedFreeOne) {
  PreviewRegistry reg;
  std::vector<std::string> folders;
  std::vector<std::uint16_t> ports;
  for (const char* n : {"s1", "s2", "s3", "s4"}) {
    folders.push_back(site(n));
    auto info = start_static_server(reg, folders.back(), std::nullopt, std::nullopt, true);
    ASSERT_TRUE(info);
    ports.push_back(port_of(*info));
    // The pause keeps the times of last use apart, which makes s1 the oldest and s2 the next.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // s1 is the oldest but busy; s2 goes.
  auto busy = runs::acquire_busy(reg.busy_folders, folders[0]);
  // With four servers running s5 needs a place; the count stays at 4 because one is stopped for
  // it.
  ASSERT_TRUE(start_static_server(reg, site("s5"), std::nullopt, std::nullopt, true));
  EXPECT_EQ(reg.servers.size(), 4u);
  EXPECT_TRUE(reg.servers.count(folders[0]));
  EXPECT_FALSE(reg.servers.count(folders[1]));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LT(connect_loopback(ports[1]), 0);

  // Every folder busy: the open fails and nothing stops.
  std::vector<runs::ProjectBusyGuard> guards;
  // s1 is marked a second time here while its first mark is still held.
  for (const auto& [f, _] : reg.servers) guards.push_back(runs::acquire_busy(reg.busy_folders, f.string()));
  auto refused = start_static_server(reg, site("s6"), std::nullopt, std::nullopt, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kAllBusy);
  EXPECT_EQ(reg.servers.size(), 4u);
}

TEST_F(RegistryTest, IdleServersStopUnlessTheirFolderIsBusy) {
  // An idle limit of 200 ms keeps the test short; the 800 ms pause below is four times as long, so
  // without the mark the server would be due to stop.
  PreviewRegistry reg(nullptr, std::chrono::milliseconds(200));
  const std::string a = site("idle");
  auto busy = std::make_optional(runs::acquire_busy(reg.busy_folders, a));
  auto info = start_static_server(reg, a, std::nullopt, std::nullopt, true);
  ASSERT_TRUE(info);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  {
    // The idle rule removes servers while the test runs, so the map is read under its lock. In the
    // loop below the lock ends with each pass, so it is not held during the next sleep.
    std::lock_guard lk(reg.servers_m);
    EXPECT_EQ(reg.servers.count(a), 1u) << "a busy folder keeps its server";
  }
  busy.reset();
  bool gone = false;
  for (int i = 0; i < 40 && !gone; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lk(reg.servers_m);
    gone = reg.servers.count(a) == 0;
  }
  EXPECT_TRUE(gone);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LT(connect_loopback(port_of(*info)), 0);
}

TEST_F(RegistryTest, PortsAreRememberedAndKeptToFifty) {
  PreviewRegistry reg;
  const std::string a = site("remember");
  auto info = start_static_server(reg, a, std::nullopt, remembered_port(state(), a), true);
  ASSERT_TRUE(info);
  remember_port(state(), reg, a);
  const auto port = remembered_port(state(), a);
  ASSERT_EQ(port, port_of(*info));
  // The server is stopped first because a running one would be reused whatever port is asked for;
  // the pause lets the port close so that it can be taken again.
  stop_preview_server(reg, a);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto back = start_static_server(reg, a, std::nullopt, port, true);
  EXPECT_EQ(port_of(*back), *port);
  stop_preview_server(reg, a);

  // Hints below 1024 and 1420 are not tried.
  for (std::uint16_t hint : {std::uint16_t{80}, std::uint16_t{1420}}) {
    auto other = start_static_server(reg, a, std::nullopt, hint, true);
    EXPECT_NE(port_of(*other), hint);
    stop_preview_server(reg, a);
  }

  // Shapes that are not a port read as none.
  for (const char* bad : {R"({"X":-1})", R"({"X":1.5})", R"({"X":70000})", R"({"X":"80"})", "[1]"}) {
    // In turn: a negative number, a fraction, a number above 65535, a string, and an array where
    // an object is expected.
    put_setting_text("preview_ports", bad);
    EXPECT_FALSE(remembered_port(state(), "X")) << bad;
  }

  json::Value many = json::Value::object();
  // Fills the setting to its limit with /k100 to /k149. This replaces what was stored before, so
  // the folder's port is a 51st entry and pushes out /k100.
  for (int i = 0; i < 50; ++i) many["/k" + std::to_string(100 + i)] = 2000 + i;
  put_setting("preview_ports", many);
  auto again = start_static_server(reg, a, std::nullopt, std::nullopt, true);
  remember_port(state(), reg, a);
  auto stored = state().settings_get("preview_ports");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 50u);
  EXPECT_FALSE(stored->contains("/k100"));
  EXPECT_EQ((*stored)[a], port_of(*again));
}

// Opens of different folders at once each keep their port: the read-change-write is guarded.
TEST_F(RegistryTest, ConcurrentRemembersLoseNothing) {
  PreviewRegistry reg;
  std::vector<std::string> folders;
  for (int i = 0; i < 4; ++i) {
    folders.push_back(site("c" + std::to_string(i)));
    ASSERT_TRUE(start_static_server(reg, folders.back(), std::nullopt, std::nullopt, true));
  }
  // Each round starts from an empty object and has four threads add a key each. If two read the
  // same object before either wrote, the later write would drop the other's key and fewer than
  // four would remain; ten rounds give such an overlap more chances.
  for (int round = 0; round < 10; ++round) {
    put_setting_text("preview_ports", "{}");
    std::vector<std::thread> threads;
    for (const auto& f : folders) threads.emplace_back([&, f] { remember_port(state(), reg, f); });
    for (auto& t : threads) t.join();
    auto stored = state().settings_get("preview_ports");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), folders.size()) << "round " << round;
  }
}

TEST(EncodeEntry, KeepsSlashesAndEncodesEachByte) {
  // Escaping works on bytes, so "ü", two bytes in UTF-8, gives %C3%BC. Slashes stay as they are,
  // and an empty part between two of them is kept.
  EXPECT_EQ(encode_entry("docs/My Page.html"), "docs/My%20Page.html");
  EXPECT_EQ(encode_entry("ü/a~b_c-d.e"), "%C3%BC/a~b_c-d.e");
  EXPECT_EQ(encode_entry("a//b"), "a//b");
}

}  // namespace
}  // namespace mv::preview
