// System-audio capture against a real PulseAudio started by the test: its own socket, no
// configuration of the machine, one null sink as the default output.
#include "sysaudio/capture.hpp"

#include <pulse/def.h>
#include <pulse/error.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/process.hpp"
#include "sysaudio/analyzer.hpp"
#include "support/app_test.hpp"

namespace mv::sysaudio {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A page's frame channel: keeps the frames with their arrival times; can play dead.
class FramePage : public app::Channel {
 public:
  explicit FramePage(std::size_t die_after = SIZE_MAX) : die_after_(die_after) {}
  void send(const json::Ordered&) override {}
  void send_bytes(std::vector<std::uint8_t> frame) override {
    std::lock_guard lk(m_);
    std::vector<float> f(frame.size() / 4);
    std::memcpy(f.data(), frame.data(), frame.size());
    frames_.push_back(std::move(f));
    times_.push_back(Clock::now());
  }
  bool alive() const override {
    std::lock_guard lk(m_);
    return frames_.size() < die_after_;
  }
  std::size_t count() const {
    std::lock_guard lk(m_);
    return frames_.size();
  }
  std::vector<float> frame(std::size_t i) const {
    std::lock_guard lk(m_);
    return frames_.at(i);
  }
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = 5s) const {
    const auto until = Clock::now() + limit;
    while (count() < n && Clock::now() < until) std::this_thread::sleep_for(5ms);
    return count() >= n;
  }

 private:
  mutable std::mutex m_;
  const std::size_t die_after_;
  std::vector<std::vector<float>> frames_;
  std::vector<Clock::time_point> times_;
};

class SysAudioTest : public mv::testing::AppTest {
 protected:
  void TearDown() override {
    sysaudio_stop_all(*audio());
    stop_server();
    ::unsetenv("PULSE_SERVER");
    AppTest::TearDown();
  }
  fs::path pulse_dir() { return scratch() / "pulse"; }

  // A sound server whose default output is a null sink of `rate`.
  void start_server(int rate = 48000) {
    stop_server();
    fs::create_directories(pulse_dir());
    const std::string socket = (pulse_dir() / "native").string();
    fs::remove(socket);
    process::Command cmd;
    cmd.argv = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes",
                "-L", "module-native-protocol-unix socket=" + socket + " auth-anonymous=1",
                "-L", "module-null-sink sink_name=mvtest rate=" + std::to_string(rate)};
    cmd.env = {{"PULSE_RUNTIME_PATH", pulse_dir().string()}, {"HOME", pulse_dir().string()}};
    // Off the session bus, where the server would claim a name that only one of them may hold;
    // without DISPLAY too, or it would start a bus of its own through X11 that the servers of
    // other tests then share.
    cmd.unset_env = {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY"};
    cmd.out = process::Stdout::null;
    cmd.err = process::Stderr::null;
    auto started = process::Child::start(cmd);
    ASSERT_TRUE(started.ok()) << started.error();
    server_.emplace(std::move(*started));
    ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    const auto until = Clock::now() + 10s;
    while (Clock::now() < until) {
      auto info = process::run({.argv = {"pactl", "info"}});
      if (info.ok() && info->status.success() && info->out.find("Default Sink: mvtest") != std::string::npos) return;
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "the sound server did not come up";
  }
  void stop_server() {
    if (!server_) return;
    server_->kill();
    server_->reap();
    server_.reset();
  }
  std::shared_ptr<SysAudio> audio() { return sysaudio_state(state()); }

  // A tone played into the default output for `seconds`.
  std::optional<process::Child> play_tone(double seconds) {
    const fs::path wav = scratch() / "tone.wav";
    auto made = process::run({.argv = {"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", wav.string(), "synth",
                                       std::to_string(seconds), "sine", "1500", "vol", "0.5"}});
    EXPECT_TRUE(made.ok() && made->status.success());
    auto p = process::Child::start({.argv = {"paplay", wav.string()}, .out = process::Stdout::null,
                                    .err = process::Stderr::null});
    EXPECT_TRUE(p.ok());
    if (!p) return std::nullopt;
    return std::move(*p);
  }

  // Our recording streams on the server, and our capture threads.
  std::size_t source_outputs() {
    auto r = process::run({.argv = {"pactl", "list", "short", "source-outputs"}});
    if (!r.ok()) return 999;
    std::size_t n = 0;
    for (char c : r->out) n += c == '\n';
    return n;
  }
  static std::size_t capture_threads() {
    std::size_t n = 0;
    for (const auto& t : fs::directory_iterator("/proc/self/task")) {
      std::ifstream comm(t.path() / "comm");
      std::string name;
      std::getline(comm, name);
      n += name.rfind("sysaudio-", 0) == 0;
    }
    return n;
  }
  // Within 300 ms nothing of a capture is left.
  ::testing::AssertionResult released_within_300ms() {
    const auto until = Clock::now() + 300ms;
    while (Clock::now() < until && (capture_threads() > 0 || source_outputs() > 0)) std::this_thread::sleep_for(10ms);
    if (capture_threads() == 0 && source_outputs() == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << capture_threads() << " threads, " << source_outputs() << " streams";
  }

  std::optional<process::Child> server_;
};

TEST_F(SysAudioTest, ATonePlayedShowsAtItsBinAtTheOutputsRate) {
  start_server(48000);
  auto page = std::make_shared<FramePage>();
  auto out = sysaudio_start(*audio(), 1, page);
  ASSERT_TRUE(out.ok) << out.error.message;
  EXPECT_EQ(out.rate, 48000.0f);
  auto tone = play_tone(5);
  ASSERT_TRUE(page->wait_for(90, 10s));
  // One frame per 1024 new samples, none lost: each frame's newer half is the next one's older
  // half. (Their pace is the server's clock; the benchmark measures it.)
  for (std::size_t i = 40; i < 80; ++i) {
    auto a = page->frame(i), b = page->frame(i + 1);
    ASSERT_TRUE(std::equal(a.begin() + 1 + 1024, a.begin() + 1 + 2048, b.begin() + 1)) << i;
  }
  // Somewhere in the middle of the tone, bin 64 shows its level.
  float best = 0;
  for (std::size_t i = 0; i < page->count(); ++i) {
    auto f = page->frame(i);
    ASSERT_EQ(f.size(), kFrameFloats);
    EXPECT_EQ(f[0], 48000.0f);
    best = std::max(best, f[1 + 2048 + 64]);
  }
  EXPECT_NEAR(best, 0.5f, 0.02f);
  sysaudio_stop(*audio(), 1);
  EXPECT_TRUE(released_within_300ms());
}

TEST_F(SysAudioTest, OtherRatesSilenceAndANewerStart) {
  struct Case {
    int sink;
    float rate;
  };
  for (Case c : {Case{96000, 48000}, Case{44100, 44100}}) {
    start_server(c.sink);
    auto page = std::make_shared<FramePage>();
    auto out = sysaudio_start(*audio(), 7, page);
    ASSERT_TRUE(out.ok) << out.error.message;
    EXPECT_EQ(out.rate, c.rate) << c.sink;
    // Nothing plays, and frames keep coming.
    ASSERT_TRUE(page->wait_for(10)) << c.sink;
    EXPECT_EQ(page->frame(9)[0], c.rate);
    sysaudio_stop(*audio(), 7);
  }
  // A second start with another id ends the first; a later stop of the first id changes nothing.
  auto first = std::make_shared<FramePage>(), second = std::make_shared<FramePage>();
  ASSERT_TRUE(sysaudio_start(*audio(), 1, first).ok);
  ASSERT_TRUE(first->wait_for(2));
  ASSERT_TRUE(sysaudio_start(*audio(), 2, second).ok);
  const std::size_t first_had = first->count();
  sysaudio_stop(*audio(), 1);
  ASSERT_TRUE(second->wait_for(10));
  EXPECT_EQ(first->count(), first_had);
  EXPECT_EQ(capture_threads(), 2u);
  EXPECT_EQ(source_outputs(), 1u);
}

TEST_F(SysAudioTest, StopAPageThatIsGoneAndTheExitEachReleaseTheStream) {
  start_server();
  // A stop.
  auto page = std::make_shared<FramePage>();
  ASSERT_TRUE(sysaudio_start(*audio(), 1, page).ok);
  ASSERT_TRUE(page->wait_for(2));
  sysaudio_stop(*audio(), 1);
  EXPECT_TRUE(released_within_300ms()) << "after a stop";
  // A page that went away: no stop ever comes.
  auto gone = std::make_shared<FramePage>(3);
  ASSERT_TRUE(sysaudio_start(*audio(), 2, gone).ok);
  ASSERT_TRUE(gone->wait_for(3));
  EXPECT_TRUE(released_within_300ms()) << "after the page went";
  // The program's exit.
  ASSERT_TRUE(sysaudio_start(*audio(), 3, std::make_shared<FramePage>()).ok);
  sysaudio_stop_all(*audio());
  EXPECT_TRUE(released_within_300ms()) << "after the exit";
}

TEST_F(SysAudioTest, NoServerIsUnavailable) {
  start_server();
  ASSERT_TRUE(sysaudio_start(*audio(), 1, std::make_shared<FramePage>()).ok);
  sysaudio_stop(*audio(), 1);
  stop_server();
  auto out = sysaudio_start(*audio(), 2, std::make_shared<FramePage>());
  ASSERT_FALSE(out.ok);
  EXPECT_EQ(out.error.kind, "unavailable");
  EXPECT_NE(out.error.message.find("sound server"), std::string::npos) << out.error.message;
  // The failed start's threads end as it returns; on a loaded machine the last one may still be
  // leaving /proc for a moment.
  const auto until = Clock::now() + 300ms;
  while (Clock::now() < until && capture_threads() > 0) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(capture_threads(), 0u);
}

TEST(SysAudioErrors, KindsOfServerFailures) {
  // The server lets every client of the same user in, so a refusal is only seen here.
  for (auto [code, kind] : std::vector<std::pair<int, std::string>>{{PA_ERR_ACCESS, "permission"},
                                                                    {PA_ERR_AUTHKEY, "permission"},
                                                                    {PA_ERR_CONNECTIONREFUSED, "unavailable"},
                                                                    {PA_ERR_NOENTITY, "unavailable"},
                                                                    {PA_ERR_INVALID, "failed"}})
    EXPECT_EQ(error_kind(code), kind) << code;
  EXPECT_EQ(json::write(AudioError{"permission", "No."}.to_json()), R"({"kind":"permission","message":"No."})");
}

}  // namespace
}  // namespace mv::sysaudio
