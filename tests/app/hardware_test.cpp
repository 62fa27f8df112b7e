// The hardware snapshot over a test tree standing in for /proc, /sys and /etc (a copy of
// tests/app/fixtures/hardware that each test changes as it needs), with a clock and volume
// figures of the test's own.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "app/hardware.hpp"
#include "support/command_driver.hpp"
#include "support/temp_home.hpp"

namespace mv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mv::testing::read_file;
using mv::testing::write_file;

// Gives each test its own copy of the fixture tree, a clock that moves only through advance(), and
// a table of volume figures. The clock and the table sit behind shared pointers that sources()
// hands to the lambdas it builds, so a test can change either one after its sampler exists and the
// next reading sees the change. The usual order is to build the sampler, change files or time,
// then call sample().
class HardwareTest : public mv::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    tree_ = scratch() / "hw";
    // Without the recursive option only the files directly in the top folder would be copied, and
    // proc, sys and etc would be missing from the tree.
    fs::copy(mv::testing::source_dir() / "tests" / "app" / "fixtures" / "hardware", tree_,
             fs::copy_options::recursive);
    *space_ = {{"/", {100, 10}},
               {"/home", {200, 20}},
               {"/home/ann data", {300, 30}},
               {"/ho", {400, 40}},
               {"/proc", {999, 99}}};
  }

  // Sources over the tree, the test's clock and its volume figures.
  HardwareSources sources(std::optional<fs::path> home = fs::path("/home/ann")) {
    HardwareSources s;
    s.proc = tree_ / "proc";
    s.sys = tree_ / "sys";
    s.etc = tree_ / "etc";
    s.home = [home] { return home; };
    // The lambda holds the shared pointer and not the time it points to, so a later advance()
    // reaches samplers that were built before it.
    s.clock = [now = now_] { return *now; };
    s.space = [space = space_](const fs::path& p) -> std::optional<VolumeSpace> {
      // The lookup is by exact text: "/home" is found, while "/home/" would not be and would count
      // as a volume without figures.
      auto it = space->find(p.string());
      if (it == space->end()) return std::nullopt;
      return it->second;
    };
    return s;
  }

  // The path must be relative. With a leading slash the / operator would drop tree_, and put() or
  // remove() would touch the real path of the machine.
  void put(const std::string& rel, const std::string& content) { write_file(tree_ / rel, content); }
  // Takes single files and whole folders alike; a path that does not exist is no error.
  void remove(const std::string& rel) { fs::remove_all(tree_ / rel); }
  // A negative step turns the clock back, which the network test uses.
  void advance(std::chrono::milliseconds d) { *now_ += d; }

  fs::path tree_;
  std::shared_ptr<std::chrono::steady_clock::time_point> now_ =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{} + 1000h);
  // Figures by mount point, as total and then free. Two entries are there as traps: "/ho" shows up
  // if a home folder is matched by bare text, "/proc" if a kernel file system is taken for a
  // volume.
  std::shared_ptr<std::map<std::string, VolumeSpace>> space_ = std::make_shared<std::map<std::string, VolumeSpace>>();
};

// Comparing the written JSON pins the order of the members and the form of the numbers along with
// the values.
std::string text(const HardwareSnapshot& s) { return json::write(s.to_json()); }

TEST_F(HardwareTest, FirstReadingFromTheTree) {
  HardwareSampler sampler(sources());
  // Loads and rates are 0 because there is no earlier reading to measure from. Disk figures are
  // those of /home, the volume holding /home/ann. The last piece needs the j delimiter, since the
  // )" after bookworm would end a plain raw string.
  EXPECT_EQ(text(sampler.sample()),
            R"({"cpu_total":0.0,"cpu_per_core":[0.0,0.0],"ram_used":12288000000,"ram_total":16384000000,)"
            R"("disk_free":20,"disk_total":200,"net_down_bps":0.0,"net_up_bps":0.0,)"
            R"("battery":{"level":0.5,"charging":false},"gpu":null,)"
            R"j("os":"Debian GNU/Linux 12 (bookworm)","cpu_name":"Test CPU 9000 @ 3.00GHz"})j");
}

TEST_F(HardwareTest, LoadAndRatesComeFromTwoReadings) {
  HardwareSampler sampler(sources());
  sampler.sample();  // sets the network baseline

  // Whole processor: 1000 more ticks, 250 of them idle or waiting: 75 %. cpu0 only idled,
  // cpu1 never did.
  put("proc/stat",
      "cpu  1500 0 750 8200 550 0 0 0 0 0\n"
      "cpu0 500 0 250 4500 250 0 0 0 0 0\n"
      "cpu1 1000 0 250 4000 250 0 0 0 0 0\n");
  // 2 s later: 2500 bytes in and 1000 out over eth0 and wlan0; loopback traffic does not count.
  put("sys/class/net/eth0/statistics/rx_bytes", "1002000\n");
  // The download sum grows by 2000 bytes on eth0 and 500 on wlan0, the upload sum by 1000 on eth0.
  // Over 2 s that makes 1250 and 500 bytes per second.
  put("sys/class/net/eth0/statistics/tx_bytes", "501000\n");
  put("sys/class/net/wlan0/statistics/rx_bytes", "500\n");
  put("sys/class/net/lo/statistics/rx_bytes", "9000777\n");
  put("sys/class/net/lo/statistics/tx_bytes", "9000777\n");
  // Memory and battery are read again on every reading.
  put("proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 250 kB\n");
  put("sys/class/power_supply/BAT0/status", "Charging\n");
  advance(2000ms);

  HardwareSnapshot s = sampler.sample();
  // The new line adds up to 11000 ticks, 8750 of them idle or waiting. Against the reading taken
  // before, that is (1000 - 250) / 1000 = 0.75.
  EXPECT_FLOAT_EQ(s.cpu_total, 0.75f);
  EXPECT_EQ(s.cpu_per_core, (std::vector<float>{0.0f, 1.0f}));
  EXPECT_DOUBLE_EQ(s.net_down_bps, 1250.0);
  EXPECT_DOUBLE_EQ(s.net_up_bps, 500.0);
  EXPECT_EQ(s.ram_total, 1024000u);
  // Used memory is the total less what is available: (1000 - 250) * 1024 = 768000.
  EXPECT_EQ(s.ram_used, 768000u);
  ASSERT_TRUE(s.battery);
  EXPECT_TRUE(s.battery->charging);
}

TEST_F(HardwareTest, NetworkRatesOverEveryKindOfInterval) {
  HardwareSampler sampler(sources());
  sampler.sample();
  std::uint64_t rx = 1000000;
  // Moves the clock, writes the eth0 counter and returns the download rate of the reading that
  // follows. Arguments such as rx + 100 are worked out before the body runs, so they build on the
  // counter of the previous step.
  auto step = [&](std::int64_t ms, std::uint64_t new_rx) {
    advance(std::chrono::milliseconds(ms));
    rx = new_rx;
    put("sys/class/net/eth0/statistics/rx_bytes", std::to_string(rx));
    return sampler.sample().net_down_bps;
  };
  EXPECT_DOUBLE_EQ(step(200, rx + 100), 500.0);     // 100 bytes over 0.2 s
  EXPECT_DOUBLE_EQ(step(0, rx + 1), 1000.0);        // equal time points: over 1 ms
  EXPECT_DOUBLE_EQ(step(-1000, rx + 2), 2000.0);    // a clock that runs back: over 1 ms
  EXPECT_DOUBLE_EQ(step(1000, 10), 0.0);            // the counter was reset: never negative
  EXPECT_DOUBLE_EQ(step(1000, 30), 20.0);           // measured from the new, lower sum

  // An interface that goes away leaves the table; the sum drops and the rate reads 0.
  remove("sys/class/net/eth0");
  advance(1000ms);
  EXPECT_DOUBLE_EQ(sampler.sample().net_down_bps, 0.0);
  // The sum fell to 0 when eth0 went, and that became the new baseline: 4000 bytes over 2 s give
  // 2000.
  put("sys/class/net/wlan0/statistics/rx_bytes", "4000");
  advance(2000ms);
  EXPECT_DOUBLE_EQ(sampler.sample().net_down_bps, 2000.0);
}

// The memory a cache may size itself by: the machine's, or the lowest control group limit on
// the way up from this process's group (v2 and v1 alike); "max" sets none.
TEST_F(HardwareTest, MemoryLimitIsTheLowestOfTheMachineAndItsControlGroups) {
  // One process placed in a control group, with the limit files that exist for it and the limit
  // expected in bytes.
  struct Case {
    const char* name;
    std::string cgroup;                                       // proc/self/cgroup
    std::vector<std::pair<std::string, std::string>> files;  // under sys/fs/cgroup
    std::optional<std::uint64_t> limit;
  };
  // The machine has 1000 kB, that is 1024000 bytes, in each case. A group limit counts only when
  // it is lower: 300000 wins, 99999999999 does not. In the third case "max" is passed over and the
  // parent's 500000 applies.
  const std::vector<Case> cases = {
      {"no control group", "", {}, 1000 * 1024},
      {"v2, a limit below the machine", "0::/app/run\n", {{"app/run/memory.max", "300000\n"}}, 300000},
      {"v2, no limit there but one above it", "0::/app/run\n",
       {{"app/run/memory.max", "max\n"}, {"app/memory.max", "500000\n"}}, 500000},
      {"v2, a limit above the machine", "0::/app\n", {{"app/memory.max", "99999999999\n"}}, 1000 * 1024},
      {"v1 memory controller", "4:memory:/box\n1:cpu:/\n", {{"memory/box/memory.limit_in_bytes", "400000\n"}},
       400000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // put() only adds or overwrites, so limit files of the case before would otherwise stay in the
    // tree.
    remove("sys/fs/cgroup");
    put("proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 250 kB\n");
    put("proc/self/cgroup", c.cgroup);
    for (const auto& [rel, text] : c.files) put("sys/fs/cgroup/" + rel, text);
    EXPECT_EQ(memory_limit(sources()), c.limit);
  }
  remove("proc/meminfo");
  remove("proc/self/cgroup");
  // With neither source the answer is no value, not 0. The limit file of the last case is still in
  // the tree, but without proc/self/cgroup nothing leads to it.
  EXPECT_EQ(memory_limit(sources()), std::nullopt);
}

// Needs no tree, as the answer depends on the name alone. Starting with "lo" is not enough: "lo0"
// and the alias "lo0:1" are loopback, "local" and "lobby" are not, and "LO" shows that case is
// ignored.
TEST(HardwareNames, LoopbackInterfaces) {
  const std::pair<const char*, bool> cases[] = {
      {"lo", true},     {"LO", true},     {"lo0", true},    {"lo0:1", true}, {"Loopback Pseudo-Interface 1", true},
      {"local", false}, {"lobby", false}, {"eth0", false},  {"l", false},    {"wlo1", false}};
  for (const auto& [name, loop] : cases) EXPECT_EQ(is_loopback_interface(name), loop) << name;
}

// A home folder and a mount table, with the total and free figures of the volume that should be
// picked from them.
struct DiskCase {
  const char* what;
  std::optional<fs::path> home;
  const char* mounts;  // nullptr: no mount table
  std::uint64_t total;
  std::uint64_t free;
};

TEST_F(HardwareTest, DiskChoice) {
  // The figures tell which volume was picked, since each has its own pair in space_. "/house"
  // begins with the text "/ho" but does not lie below it, so "/" with 100 and 10 is right and 400
  // would betray a text match. In the /proc case a wrong pick would show 999.
  const DiskCase cases[] = {
      {"the longest mount point above home", fs::path("/home/ann"), nullptr, 200, 20},
      {"a mount point with an escaped blank", fs::path("/home/ann data/notes"), nullptr, 300, 30},
      {"a trailing slash on home", fs::path("/home/ann data/"), nullptr, 300, 30},
      {"no home folder: the first volume", std::nullopt, nullptr, 100, 10},
      {"a name prefix is not a leading part", fs::path("/house"), "/dev/a / ext4 rw 0 0\n/dev/c /ho ext4 rw 0 0\n",
       100, 10},
      {"no volume qualifies: the first one", fs::path("/srv/x"),
       "/dev/a /home ext4 rw 0 0\n/dev/b / ext4 rw 0 0\n", 100, 10},
      {"kernel file systems are not volumes", std::nullopt, "proc /proc proc rw 0 0\n/dev/b / ext4 rw 0 0\n", 100,
       10},
      {"an empty mount table", fs::path("/home/ann"), "", 0, 0},
  };
  // Read before the loop, because the cases overwrite this file.
  const std::string fixture_mounts = read_file(tree_ / "proc/self/mounts");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A null table puts the fixture's own back, while "" writes a file with no entries.
    put("proc/self/mounts", c.mounts ? c.mounts : fixture_mounts);
    // A new sampler for each case, since one that lives on would keep its disk figures while the
    // clock stands still.
    HardwareSnapshot s = HardwareSampler(sources(c.home)).sample();
    EXPECT_EQ(s.disk_total, c.total);
    EXPECT_EQ(s.disk_free, c.free);
  }
  // A missing table must give the same zeros as an empty one.
  remove("proc/self/mounts");
  HardwareSnapshot s = HardwareSampler(sources()).sample();
  EXPECT_EQ(s.disk_total, 0u);
  EXPECT_EQ(s.disk_free, 0u);
}

// The gauge of the program shows the disk that saving fills: the data folder's own filesystem,
// whatever the mount table or the home folder say.
TEST_F(HardwareTest, TheDataFoldersDiskIsTheOneShown) {
  HardwareSources s = sources();
  // This folder is in no mount table entry of the test; its figures are asked for by its own path.
  // Had the home folder decided, the total would be 200.
  s.folder = fs::path("/srv/data/morrowvane");
  (*space_)["/srv/data/morrowvane"] = {500, 50};
  HardwareSnapshot one = HardwareSampler(s).sample();
  EXPECT_EQ(one.disk_total, 500u);
  EXPECT_EQ(one.disk_free, 50u);

  // The application state's sampler reads its data folder's filesystem.
  auto st = AppState::open(data_dir());
  ASSERT_TRUE(st.ok()) << st.error();
  const fs::space_info real = fs::space(data_dir());
  const HardwareSnapshot shown = (*st)->sampler->sample();
  // Only the capacity is compared, because free space on a real disk can change between the two
  // calls.
  EXPECT_EQ(shown.disk_total, real.capacity);
}

// The figures are first taken when the sampler is built: the disk changes before any sample()
// call, yet 20 is still reported. They hold at 14999 ms and are read anew at 15000 ms, which
// starts the next period, so 1 s later the old 5 still stands. refresh_disk() brings the new
// figure without the clock moving.
TEST_F(HardwareTest, DiskFiguresAreKeptForFifteenSeconds) {
  HardwareSampler sampler(sources());
  (*space_)["/home"] = {200, 5};  // the disk fills up
  advance(14999ms);
  EXPECT_EQ(sampler.sample().disk_free, 20u);
  advance(1ms);
  EXPECT_EQ(sampler.sample().disk_free, 5u);
  (*space_)["/home"] = {200, 1};
  advance(1000ms);
  EXPECT_EQ(sampler.sample().disk_free, 5u);
  sampler.refresh_disk();
  EXPECT_EQ(sampler.sample().disk_free, 1u);
}

// Files of a power supply folder, keyed by path below it, and the JSON text expected for them;
// "null" stands for no usable battery.
struct BatteryCase {
  const char* what;
  std::map<std::string, std::string> files;  // below sys/class/power_supply
  const char* battery;                       // the battery member as JSON
};

TEST_F(HardwareTest, Battery) {
  // The level is now over full (45 / 50 = 0.9) or capacity over 100, and is capped at 1, as with
  // 70 over 60. "Full" and "Not charging" count as being on the charger. For "Unknown" an online
  // charger decides, but a critical level gives false even then. A full value of 0 yields null, as
  // no level can be worked out.
  const BatteryCase cases[] = {
      {"no power supply at all", {}, "null"},
      {"only a charger", {{"AC/type", "Mains"}, {"AC/online", "1"}}, "null"},
      {"energy now over full, discharging",
       {{"BAT0/type", "Battery"}, {"BAT0/energy_now", "30"}, {"BAT0/energy_full", "60"}, {"BAT0/status", "Discharging"}},
       R"({"level":0.5,"charging":false})"},
      {"charge now over full, charging",
       {{"BAT0/type", "Battery"}, {"BAT0/charge_now", "45"}, {"BAT0/charge_full", "50"}, {"BAT0/status", "Charging"}},
       R"({"level":0.9,"charging":true})"},
      {"full on its charger", {{"BAT0/type", "Battery"}, {"BAT0/capacity", "100"}, {"BAT0/status", "Full"}},
       R"({"level":1.0,"charging":true})"},
      {"held below full on its charger",
       {{"BAT0/type", "Battery"}, {"BAT0/capacity", "80"}, {"BAT0/status", "Not charging"}},
       R"({"level":0.8,"charging":true})"},
      {"unknown state with the charger online",
       {{"BAT0/type", "Battery"}, {"BAT0/capacity", "40"}, {"BAT0/status", "Unknown"}, {"AC/type", "Mains"},
        {"AC/online", "1"}},
       R"({"level":0.4,"charging":true})"},
      {"unknown state without a charger", {{"BAT0/type", "Battery"}, {"BAT0/capacity", "40"}, {"BAT0/status", "Unknown"}},
       R"({"level":0.4,"charging":false})"},
      {"critical comes before the charger",
       {{"BAT0/type", "Battery"}, {"BAT0/capacity", "2"}, {"BAT0/capacity_level", "Critical"}, {"AC/type", "Mains"},
        {"AC/online", "1"}},
       R"({"level":0.02,"charging":false})"},
      {"more than full is full",
       {{"BAT0/type", "Battery"}, {"BAT0/energy_now", "70"}, {"BAT0/energy_full", "60"}},
       R"({"level":1.0,"charging":false})"},
      {"an empty slot is skipped",
       {{"BAT0/type", "Battery"}, {"BAT0/present", "0"}, {"BAT1/type", "Battery"}, {"BAT1/capacity", "60"}},
       R"({"level":0.6,"charging":false})"},
      {"capacity unknown", {{"BAT0/type", "Battery"}, {"BAT0/energy_full", "0"}, {"BAT0/energy_now", "0"}}, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    remove("sys/class/power_supply");
    // The folder is made again even for a case without files, so the first case meets an empty
    // folder and not a missing one.
    fs::create_directories(tree_ / "sys/class/power_supply");
    // Each value gets a line end, as in the kernel's own files, so the reader has to cope with it.
    for (const auto& [rel, content] : c.files) put("sys/class/power_supply/" + rel, content + "\n");
    HardwareSnapshot s = HardwareSampler(sources()).sample();
    EXPECT_EQ(json::write(s.to_json()["battery"]), c.battery);
  }
}

// None of the three roots exists, and there is no home folder either. Volume figures are still on
// offer, but without a mount table no volume is chosen. The 20 s step makes the second reading go
// past the 15 s for which disk figures are kept, so the renewed disk reading is covered too.
TEST_F(HardwareTest, NothingToReadGivesZerosAndNulls) {
  HardwareSources s = sources(std::nullopt);
  s.proc = tree_ / "none" / "proc";
  s.sys = tree_ / "none" / "sys";
  s.etc = tree_ / "none" / "etc";
  HardwareSampler sampler(s);
  sampler.sample();
  advance(20s);
  EXPECT_EQ(text(sampler.sample()),
            R"({"cpu_total":0.0,"cpu_per_core":[],"ram_used":0,"ram_total":0,"disk_free":0,"disk_total":0,)"
            R"("net_down_bps":0.0,"net_up_bps":0.0,"battery":null,"gpu":null,"os":"Linux","cpu_name":""})");
}

TEST_F(HardwareTest, WithoutTheProcessorSourceAtStart) {
  const std::string stat = read_file(tree_ / "proc/stat");
  remove("proc/stat");
  // The sampler must be built while proc/stat is gone: that moment settles whether processor and
  // memory are reported at all.
  HardwareSampler sampler(sources());
  put("proc/stat", stat);  // coming back later changes nothing
  sampler.sample();
  put("sys/class/net/eth0/statistics/rx_bytes", "1001000");
  advance(1000ms);
  HardwareSnapshot s = sampler.sample();
  EXPECT_EQ(s.cpu_total, 0.0f);
  EXPECT_TRUE(s.cpu_per_core.empty());
  // Memory reads 0 although proc/meminfo is still in the tree, and the processor name stays empty
  // too. Disk, network and battery go on as usual: 1000 more bytes over 1 s give 1000.
  EXPECT_EQ(s.ram_used, 0u);
  EXPECT_EQ(s.ram_total, 0u);
  EXPECT_EQ(s.cpu_name, "");
  EXPECT_EQ(s.disk_total, 200u);
  EXPECT_DOUBLE_EQ(s.net_down_bps, 1000.0);
  EXPECT_TRUE(s.battery);
}

// NAME alone is not used; without PRETTY_NAME the result is "Linux " and the kernel release. In a
// quoted value only the outer pair of quotes is removed, so the double quotes inside single ones
// stay.
TEST_F(HardwareTest, OsNameFallsBackToTheKernel) {
  put("etc/os-release", "NAME=Debian\n");
  put("proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
  EXPECT_EQ(HardwareSampler(sources()).os(), "Linux 6.1.0-18-amd64");
  put("etc/os-release", "PRETTY_NAME='Custom \"Linux\"'\n");
  EXPECT_EQ(HardwareSampler(sources()).os(), "Custom \"Linux\"");
}

TEST_F(HardwareTest, TheCommandAnswersTheSamplersReading) {
  auto st = AppState::open(data_dir());
  ASSERT_TRUE(st.ok()) << st.error();
  std::shared_ptr<AppState> state = *st;
  // Replaces the sampler that open() set up, so that the command answers from the test tree and
  // not from the machine running the test.
  state->sampler = std::make_shared<HardwareSampler>(sources());
  CommandTable table;
  register_app_commands(table);
  mv::testing::CommandDriver driver(table);
  driver.manage(state);

  json::Ordered v = driver.ok("hardware_snapshot");
  std::vector<std::string> keys;
  // Collected in the order of the answer, so the comparison below checks the order of the members
  // as well as their names.
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu_total", "cpu_per_core", "ram_used", "ram_total", "disk_free",
                                            "disk_total", "net_down_bps", "net_up_bps", "battery", "gpu", "os",
                                            "cpu_name"}));
  EXPECT_EQ(v["disk_total"], 200);
  // The member is present with a null value; the list of keys above shows that it is not left out.
  EXPECT_TRUE(v["gpu"].is_null());
}

}  // namespace
}  // namespace mv::app
