/*
 * Gives terminal tests a fixture that opens shells, types into them, and polls what they printed
 * or how they ended. Requests go through the driver as JSON commands, and the answers are events
 * kept on a numbered channel, which the readers scan from the start at each call. The channel
 * number leads to a terminal's output, while the id returned at opening addresses its input. The
 * session state comes from the app state, so it is fetched after the base setup and closed before
 * the base teardown.
 */
#pragma once
// Terminal sessions driven through their commands, with real shells on real pseudo-terminals.

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/proc_scan.hpp"
#include "support/app_test.hpp"
#include "support/marked_stream.hpp"
#include "terminal/commands.hpp"
#include "terminal/sessions.hpp"

namespace mv::terminal::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using mv::testing::base64_decode;

class TerminalTest : public mv::testing::AppTest {
 protected:
  void register_commands(app::CommandTable& t) override { register_terminal_commands(t); }
  void SetUp() override {
    AppTest::SetUp();
    ::setenv("SHELL", "/bin/bash", 1);
    terms_ = terminal_state(state());
    driver().manage(terms_);
    fs::create_directories(project());
  }
  void TearDown() override {
    wait_finished(terminal_close_all(*terms_), std::chrono::seconds(5));
    AppTest::TearDown();
  }
  fs::path project() { return scratch() / "project"; }

  // Opens a terminal in the project whose events go to channel `ch`; its id.
  std::string open(std::uint64_t ch, int cols = 100, int rows = 30) {
    json::Ordered args = json::Ordered::object();
    args["projectPath"] = project().string();
    args["cols"] = cols;
    args["rows"] = rows;
    args["onEvent"] = json::Ordered::object({{"__channel", ch}});
    auto a = driver().call_json("terminal_open", args);
    EXPECT_TRUE(a.ok) << a.error();
    return a.ok ? a.value["id"].get<std::string>() : std::string();
  }
  void type(const std::string& id, const std::string& text) {
    json::Ordered args = json::Ordered::object({{"id", id}, {"data", text}});
    auto a = driver().call_json("terminal_write", args);
    EXPECT_TRUE(a.ok) << a.error();
  }
  // Everything the terminal printed so far on channel `ch`.
  std::string output(std::uint64_t ch) {
    std::string out;
    // Each data event is decoded on its own and joined in arrival order, so a search still finds
    // text that was split over two events.
    for (const auto& m : driver().channel(ch).data())
      if (m.value("type", "") == "data") out += base64_decode(m["data"].get<std::string>());
    return out;
  }
  std::optional<int> exit_code(std::uint64_t ch) {
    // Stays empty until an exit event arrives; the first one found wins.
    for (const auto& m : driver().channel(ch).data())
      if (m.value("type", "") == "exit") return m["code"].get<int>();
    return std::nullopt;
  }
  // Waits until the output holds `text` (after `from` bytes); false after `limit`.
  bool wait_output(std::uint64_t ch, const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10),
                   std::size_t from = 0) {
    // Polls every 10 ms against a steady clock, which wall-clock changes do not move. The size
    // test below asks for at least one byte past `from`, even when `text` is empty.
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      std::string out = output(ch);
      if (out.size() > from && out.find(text, from) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  bool wait_exit(std::uint64_t ch, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (exit_code(ch)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::shared_ptr<TerminalState> terms_;
};

using mv::testing::processes_running;

}  // namespace mv::terminal::testing
