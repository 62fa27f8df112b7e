#pragma once
// The hardware snapshot: one reading of the machine for the live gauges (processor load in total
// and per logical processor, memory, the disk holding the data folder (else the home folder),
// network rates, battery, system and processor names).
//
// On Linux the figures come from the kernel's own files: /proc/stat (processor load from the
// counter deltas between two readings), /proc/cpuinfo (processor name), /proc/meminfo (MemTotal,
// MemAvailable), /proc/self/mounts with statvfs (volumes), /sys/class/net/*/statistics (byte
// counters), /sys/class/power_supply (batteries) and /etc/os-release (PRETTY_NAME). The three
// roots can be pointed at a test tree. A figure that cannot be read comes out as 0, an empty list
// or null; a reading never fails.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace mv::app {

// The first battery's charge.
struct BatteryReading {
  float level = 0;  // 0..1
  bool charging = false;
};

// One reading of the machine's load, memory, disks, network and battery.
struct HardwareSnapshot {
  float cpu_total = 0;              // 0..1
  std::vector<float> cpu_per_core;  // 0..1 each, in the kernel's order
  std::uint64_t ram_used = 0;
  std::uint64_t ram_total = 0;
  std::uint64_t disk_free = 0;
  std::uint64_t disk_total = 0;
  double net_down_bps = 0;
  double net_up_bps = 0;
  std::optional<BatteryReading> battery;
  std::optional<float> gpu;  // no graphics source is read: always null
  std::string os;
  std::string cpu_name;

  // Keys: cpu_total, cpu_per_core, ram_used, ram_total, disk_free, disk_total, net_down_bps,
  // net_up_bps, battery {level, charging}, gpu, os, cpu_name.
  json::Ordered to_json() const;
};

// A volume's size and free space, in bytes.
struct VolumeSpace {
  std::uint64_t total = 0;
  std::uint64_t free = 0;  // the volume's whole free space, not what an unprivileged user may use
};

// Where the sampler reads from. The defaults read this machine.
struct HardwareSources {
  std::filesystem::path proc = "/proc";
  std::filesystem::path sys = "/sys";
  std::filesystem::path etc = "/etc";
  // The user's home folder: by default $HOME when set and not empty, else the password
  // database's entry of this user; nullopt when neither is known.
  std::function<std::optional<std::filesystem::path>()> home;
  // The folder whose disk the gauge shows, when set: the program's data folder, whose filling
  // is what stops saving. Its own filesystem is read (space of the folder itself), whatever is
  // mounted where; unset, the volume holding the home folder.
  std::optional<std::filesystem::path> folder;
  // Monotonic time (default std::chrono::steady_clock).
  std::function<std::chrono::steady_clock::time_point()> clock;
  // Size and free space of the volume mounted at a mount point (default statvfs); nullopt when
  // it cannot be read.
  std::function<std::optional<VolumeSpace>(const std::filesystem::path& mount_point)> space;
};

// This machine's sources, the gauge's disk the one holding `folder`.
HardwareSources disk_of(const std::filesystem::path& folder);

// Lives in AppState for the whole run. Every reading takes the sampler's own lock for its whole
// length, so readings from the command and from the diagnostics report never interleave; each
// moves the shared network baseline.
class HardwareSampler {
 public:
  // Takes the first processor reading, the names, the interface counters and the volume list,
  // and fills the disk cache.
  explicit HardwareSampler(HardwareSources sources = {});

  // One reading; any thread, under the sampler's lock (see above). Never fails: a figure that
  // cannot be read is zero or absent.
  HardwareSnapshot sample();
  // Refreshes the cached disk figures now (a reading does so itself at most every 15 s).
  void refresh_disk();

  // Read at construction; never change.
  const std::string& os() const { return os_; }
  const std::string& cpu_name() const { return cpu_name_; }

 private:
  // Readings are timed on the steady clock.
  using TimePoint = std::chrono::steady_clock::time_point;

  // The baselines the next reading is measured against, all under m_.
  struct CpuTimes {
    std::uint64_t total = 0;
    std::uint64_t idle = 0;
  };
  struct Core {
    std::string name;  // "cpu0", ...
    CpuTimes last;
  };
  struct SystemPart {
    CpuTimes last_total;
    std::vector<Core> cores;
  };
  struct Volume {
    std::filesystem::path mount_point;
    VolumeSpace space;
  };
  struct Interface {
    std::string name;
    std::uint64_t rx = 0;
    std::uint64_t tx = 0;
  };

  // Both called with m_ held.
  void refresh_disk_locked();
  std::optional<BatteryReading> read_battery() const;

  // Guards every field below (os_ and cpu_name_ are written only by the constructor).
  std::mutex m_;
  HardwareSources src_;
  std::string os_;
  std::string cpu_name_;
  std::optional<SystemPart> system_;
  std::optional<std::vector<Volume>> volumes_;
  std::optional<std::filesystem::path> home_;
  std::optional<TimePoint> last_net_time_;
  std::uint64_t last_rx_total_ = 0;
  std::uint64_t last_tx_total_ = 0;
  std::optional<TimePoint> last_disk_time_;
  std::uint64_t disk_free_ = 0;
  std::uint64_t disk_total_ = 0;
  std::optional<std::vector<Interface>> interfaces_;
};

// The memory this process may use, in bytes: the machine's (MemTotal), or less when a memory
// control group it runs in (v2 memory.max, v1 memory.limit_in_bytes, or one of their parents)
// holds it to less; nullopt when neither can be read. What a cache sizes itself by.
std::optional<std::uint64_t> memory_limit(const HardwareSources& sources = {});

// True for the names of loopback interfaces: "lo", and names beginning "lo0" or "loopback",
// compared without regard to ASCII case.
bool is_loopback_interface(const std::string& name);

// True when every component of mount_point leads home ("/" leads everything absolute;
// "/ho" does not lead "/home/ann").
bool mount_point_leads(const std::filesystem::path& mount_point, const std::filesystem::path& home);

}  // namespace mv::app
