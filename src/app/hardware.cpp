/*
 * Takes snapshots of the machine's load, memory, disk space, network rates and battery from the
 * text files of /proc, /sys and /etc and from statvfs, and works out the memory limit that applies
 * to this process. The sampler's constructor reads the processor counters, names, interface table
 * and mount table once; sample() then turns the growth of the counters since the previous reading
 * into loads and rates, and stores the new reading as the next baseline. Disk figures come from a
 * cache that sample() renews by age and refresh_disk() renews on request. The mutex guards both of
 * these calls, since they change the shared baselines and cache. A source that cannot be read
 * yields nullopt, an empty string or zero rather than an error.
 */
#include "app/hardware.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string_view>

#include <pwd.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"

namespace mv::app {

namespace fs = std::filesystem;

namespace {

// The ceiling for add_sat and mul_sat: a sum or product too large for 64 bits stays here instead
// of wrapping round to a small, believable number.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// The age at which sample() renews the cached disk figures; refresh_disk() does not wait for it.
constexpr auto kDiskRefreshEvery = std::chrono::seconds(15);
constexpr std::size_t kSystemFileLimit = 4 * 1024 * 1024;

// The system's own files (/proc, /sys, /etc/os-release), through the one bounded reader.
std::optional<std::string> read_text(const fs::path& p) {
  auto read = files::read_regular_prefix(p, kSystemFileLimit);
  if (!read) return std::nullopt;
  return std::move(read->bytes);
}

// Succeeds only when the whole of the text is one decimal number that fits 64 bits. Empty text,
// "-1", "12 kB" and "max" give nullopt, so callers trim first; cgroup_limit relies on "max" being
// refused to mean no limit.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Compares with kMax - b, which cannot wrap, instead of testing the sum after it may have
// overflowed.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

// The test for a zero first factor also keeps the division from dividing by zero.
std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kMax / a) return kMax;
  return a * b;
}

std::string trim_white_space(std::string_view text) { return std::string(unicode::trim(text)); }

float clamp_unit(float v) {
  if (v < 0.0f) v = 0.0f;
  if (v > 1.0f) v = 1.0f;
  return v;  // NaN passes through and is written as null
}

// ---- processor -------------------------------------------------------------------------------

struct StatLine {
  // An owned copy, because the text the line was split from is gone once read_stat returns.
  std::string name;
  // Includes the idle time, so the busy time is total minus idle.
  std::uint64_t total = 0;
  std::uint64_t idle = 0;
};

// The "cpu" and "cpuN" lines of /proc/stat: user nice system idle iowait irq softirq steal
// (guest time is already counted in user time).
std::optional<std::vector<StatLine>> read_stat(const fs::path& proc) {
  auto text = read_text(proc / "stat");
  if (!text) return std::nullopt;
  std::vector<StatLine> out;
  for (auto line : mv::text::split_lines(*text)) {
    if (line.substr(0, 3) != "cpu") continue;
    auto f = mv::text::split_blanks(line);
    if (f.empty()) continue;
    StatLine s;
    s.name = std::string(f[0]);
    // Field 0 is the name, so fields 1 to 8 run from user to steal. Stopping at 8 leaves out the
    // guest fields that follow, which would be counted twice. Older or shorter lines with fewer
    // fields are accepted, and a field that does not parse adds 0.
    for (std::size_t i = 1; i < f.size() && i <= 8; ++i) {
      const std::uint64_t v = parse_u64(f[i]).value_or(0);
      s.total = add_sat(s.total, v);
      if (i == 4 || i == 5) s.idle = add_sat(s.idle, v);  // idle, iowait
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Load in percent over the interval between two counter readings; 0 for an empty interval.
float load_percent(std::uint64_t total0, std::uint64_t idle0, std::uint64_t total1, std::uint64_t idle1) {
  // A counter that went backwards counts as no progress; plain unsigned subtraction would wrap to
  // a huge interval. Example: total 1000 to 1200 and idle 800 to 950 give dt 200, di 150 and busy
  // 50, so the load is 25 percent.
  const std::uint64_t dt = total1 > total0 ? total1 - total0 : 0;
  const std::uint64_t di = idle1 > idle0 ? idle1 - idle0 : 0;
  if (dt == 0) return 0.0f;
  // Idle may have grown by more than the total when the counters are not consistent with each
  // other; the load is then 0 instead of a wrapped value.
  const std::uint64_t busy = dt > di ? dt - di : 0;
  return static_cast<float>(100.0 * static_cast<double>(busy) / static_cast<double>(dt));
}

std::string read_cpu_name(const fs::path& proc) {
  auto text = read_text(proc / "cpuinfo");
  if (!text) return {};
  // The first processor's entry ends at the first blank line. x86 names it "model name"; other
  // architectures use one of the later keys.
  static constexpr std::string_view kKeys[] = {"model name", "Processor", "cpu model", "Hardware"};
  // One slot for each key, so that the order in kKeys decides which name wins, not the order of
  // the lines in the file.
  std::optional<std::string> found[std::size(kKeys)];
  for (auto line : mv::text::split_lines(*text)) {
    if (trim_white_space(line).empty()) {
      // A blank line ends the search only once "model name" was seen. Otherwise reading goes on,
      // since one of the other keys may stand in a later block.
      if (found[0]) break;
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key = trim_white_space(line.substr(0, colon));
    for (std::size_t k = 0; k < std::size(kKeys); ++k) {
      // The first occurrence of a key is kept, so later processors do not replace the name of the
      // first.
      if (key == kKeys[k] && !found[k]) found[k] = trim_white_space(line.substr(colon + 1));
    }
  }
  // A key that is present but has an empty value is passed over in favour of the next one.
  for (auto& f : found)
    if (f && !f->empty()) return *f;
  return {};
}

// MemTotal and MemAvailable in bytes; nullopt when either cannot be read.
std::optional<std::pair<std::uint64_t, std::uint64_t>> read_memory(const fs::path& proc) {
  auto text = read_text(proc / "meminfo");
  if (!text) return std::nullopt;
  // Both start empty so that a missing line can be told from a reported 0.
  std::optional<std::uint64_t> total, available;
  for (auto line : mv::text::split_lines(*text)) {
    auto f = mv::text::split_blanks(line);
    if (f.size() < 2) continue;
    std::optional<std::uint64_t>* slot = f[0] == "MemTotal:" ? &total : f[0] == "MemAvailable:" ? &available : nullptr;
    if (!slot) continue;
    auto v = parse_u64(f[1]);
    if (!v) continue;
    // With the unit "kB" the number counts units of 1024 bytes: "MemTotal: 16384 kB" becomes
    // 16777216. Without that unit it is taken as bytes.
    const bool kib = f.size() >= 3 && mv::text::ascii_lower(f[2]) == "kb";
    *slot = kib ? mul_sat(*v, 1024) : *v;
  }
  if (!total || !available) return std::nullopt;
  return std::make_pair(*total, *available);
}

// The lowest limit in one control group's file and its parents' (below `root`); "max" is none.
std::optional<std::uint64_t> cgroup_limit(const fs::path& root, std::string_view group, const char* file) {
  std::optional<std::uint64_t> least;
  // The group path starts with "/", and joining an absolute path to root would discard root;
  // relative_path() removes that slash.
  fs::path rel = fs::path(std::string(group)).relative_path();
  // Walks from the group up to root itself, because a parent's limit binds its children too. For
  // "/a/b" it reads the file in a/b, then in a, then in root, and stops when rel is empty. The
  // fixed count bounds the walk whatever the path looks like.
  for (int depth = 0; depth < 64; ++depth) {
    if (auto text = read_text(root / rel / file)) {
      const std::string value = trim_white_space(*text);
      // A missing file, "max" or other text that is no number leaves the least value as it was.
      if (auto v = parse_u64(value); v && (!least || *v < *least)) least = v;
    }
    if (rel.empty()) break;
    rel = rel.parent_path();
  }
  return least;
}

}  // namespace

// Returns the smallest of the installed memory and the control group limits found, in bytes;
// nullopt when none of them could be read. A group limit above the installed memory therefore has
// no effect.
std::optional<std::uint64_t> memory_limit(const HardwareSources& sources) {
  std::optional<std::uint64_t> limit;
  if (auto mem = read_memory(sources.proc)) limit = mem->first;
  // Takes a value only if it is smaller than the one so far, or the first, so the order in which
  // the groups are visited does not matter.
  const auto lower = [&limit](std::optional<std::uint64_t> v) {
    if (v && (!limit || *v < *limit)) limit = v;
  };
  if (auto text = read_text(sources.proc / "self" / "cgroup")) {
    for (auto line : mv::text::split_lines(*text)) {
      // "<id>:<controllers>:<path>": v2 has no controllers, v1 names "memory" among them.
      const auto first = line.find(':');
      const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
      // Only the first two colons separate fields, so a group path may contain colons itself.
      // "0::/a" gives no controllers and the group "/a"; "5:cpu,memory:/b" gives two controllers
      // and the group "/b".
      if (second == std::string_view::npos) continue;
      const std::string_view controllers = line.substr(first + 1, second - first - 1);
      const std::string_view group = line.substr(second + 1);
      if (controllers.empty()) lower(cgroup_limit(sources.sys / "fs" / "cgroup", group, "memory.max"));
      // Controllers are compared one by one, as "memory" may share its line with others and must
      // match as a whole name.
      for (auto c : mv::text::split(controllers, ','))
        if (c == "memory")
          lower(cgroup_limit(sources.sys / "fs" / "cgroup" / "memory", group, "memory.limit_in_bytes"));
    }
  }
  return limit;
}

namespace {

// ---- system name -------------------------------------------------------------------------------

// One value of an os-release file: quotes removed, backslash escapes resolved.
std::string os_release_value(std::string_view raw) {
  // When the value is nothing but blanks, find_last_not_of gives npos, and npos + 1 wraps to 0,
  // which leaves an empty view.
  raw = std::string_view(raw).substr(0, raw.find_last_not_of(" \t\r") + 1);
  if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
    const char q = raw.front();
    raw = raw.substr(1, raw.size() - 2);
    // Between single quotes a backslash stands for itself, as in a shell, so no escapes are
    // resolved.
    if (q == '\'') return std::string(raw);
  }
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Takes the character after the backslash literally and steps past it, so an escaped backslash
    // does not start another escape. A lone backslash at the end is kept.
    if (raw[i] == '\\' && i + 1 < raw.size()) {
      out.push_back(raw[++i]);
    } else {
      out.push_back(raw[i]);
    }
  }
  return out;
}

// Prefers the distribution's own display name and falls back to "Linux" with the kernel release.
// If the release cannot be read either, the result is plain "Linux", so it is never empty.
std::string read_os_name(const fs::path& etc, const fs::path& proc) {
  if (auto text = read_text(etc / "os-release")) {
    for (auto line : mv::text::split_lines(*text)) {
      if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
      // The 12 is the length of "PRETTY_NAME=". The trim comes after unquoting, so blanks inside
      // the quotes go too, and a value of only blanks counts as missing.
      std::string v = trim_white_space(os_release_value(line.substr(12)));
      if (!v.empty()) return v;
    }
  }
  std::string name = "Linux";
  if (auto rel = read_text(proc / "sys" / "kernel" / "osrelease")) {
    const std::string r = trim_white_space(*rel);
    if (!r.empty()) name += " " + r;
  }
  return name;
}

// ---- volumes -----------------------------------------------------------------------------------

// Mount table fields escape blanks, tabs, new lines and backslashes as \ooo.
std::string unescape_mount_field(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const auto a = s[i + 1], b = s[i + 2], c = s[i + 3];
      // A first digit of at most 3 keeps the value within one byte: \377 is 3*64 + 7*8 + 7 = 255.
      // The blank is written \040, which gives 4*8 = 32. Anything that is not three such digits is
      // copied unchanged.
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Kernel file systems that hold no user data.
bool is_pseudo_fs(std::string_view type) {
  static constexpr std::string_view kPseudo[] = {
      "proc",     "sysfs",      "devpts",   "cgroup",    "cgroup2",  "securityfs", "pstore", "bpf",
      "debugfs",  "tracefs",    "configfs", "fusectl",   "mqueue",   "hugetlbfs",  "autofs", "binfmt_misc",
      "efivarfs", "rpc_pipefs", "nsfs",     "selinuxfs", "devtmpfs", "ramfs"};
  // Matches the exact type name. Types outside the list, such as tmpfs or overlay, are kept as
  // volumes.
  return std::find(std::begin(kPseudo), std::end(kPseudo), type) != std::end(kPseudo);
}

std::optional<std::vector<fs::path>> read_mount_points(const fs::path& proc) {
  auto text = read_text(proc / "self" / "mounts");
  if (!text) return std::nullopt;
  std::vector<fs::path> out;
  for (auto line : mv::text::split_lines(*text)) {
    auto f = mv::text::split_blanks(line);
    // The fields are device, mount point and type. The line is split at blanks before unescaping,
    // because an unescaped mount point may itself contain blanks.
    if (f.size() < 3 || is_pseudo_fs(f[2])) continue;
    out.emplace_back(unescape_mount_field(f[1]));
  }
  return out;
}

std::optional<VolumeSpace> statvfs_space(const fs::path& mount_point) {
  struct statvfs st {};
  if (::statvfs(mount_point.c_str(), &st) != 0) return std::nullopt;
  // Block counts are in units of f_frsize; f_bsize stands in when the file system reports 0 there.
  const std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  // The free figure comes from f_bfree, which includes blocks the file system reserves for the
  // superuser.
  return VolumeSpace{mul_sat(st.f_blocks, unit), mul_sat(st.f_bfree, unit)};
}

// Reduces a path to its bare names: "/home/./user/" gives "home" and "user", and "/" gives an
// empty list. The normalising works on the text alone and does not follow symbolic links.
std::vector<std::string> path_components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p.lexically_normal()) {
    const std::string s = c.string();
    if (s.empty() || s == "/" || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

std::optional<fs::path> default_home() {
  // An unset or empty HOME falls through to the user database.
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no size, hence the fallback size.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
      *result->pw_dir) {
    // pw_dir points into buf, so the path must copy it before buf goes out of scope.
    return fs::path(result->pw_dir);
  }
  return std::nullopt;
}

// ---- network -----------------------------------------------------------------------------------

std::optional<std::uint64_t> read_counter(const fs::path& p) {
  auto text = read_text(p);
  if (!text) return std::nullopt;
  return parse_u64(trim_white_space(*text));
}

std::optional<std::vector<std::string>> list_dir_names(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A directory that cannot be opened gives nullopt, unlike an empty one, which gives an empty
  // list. An error partway through keeps the names found so far.
  if (ec) return std::nullopt;
  std::vector<std::string> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path().filename().string());
  }
  // Directory order is not defined; sorting keeps the interface table's first order and the choice
  // among several batteries the same from run to run.
  std::sort(out.begin(), out.end());
  return out;
}

std::string read_word(const fs::path& p) {
  auto t = read_text(p);
  // A missing file reads as an empty string, which matches none of the words the battery code
  // compares with.
  return t ? trim_white_space(*t) : std::string();
}

}  // namespace

// ---- public helpers -----------------------------------------------------------------------------

bool is_loopback_interface(const std::string& name) {
  const std::string l = mv::text::ascii_lower(name);
  // Besides "lo" itself, names that begin with "lo0" or "loopback" match, in any letter case;
  // "lo1" or "lowpan0" do not.
  return l == "lo" || l.rfind("lo0", 0) == 0 || l.rfind("loopback", 0) == 0;
}

// Compares whole names rather than characters: "/home" leads "/home/user", but "/ho" does not. "/"
// has no components and so leads any absolute home. Relative paths never match.
bool mount_point_leads(const fs::path& mount_point, const fs::path& home) {
  if (!mount_point.is_absolute() || !home.is_absolute()) return false;
  const auto m = path_components(mount_point);
  const auto h = path_components(home);
  if (m.size() > h.size()) return false;
  return std::equal(m.begin(), m.end(), h.begin());
}

json::Ordered HardwareSnapshot::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["cpu_total"] = json::f32_value(cpu_total);
  json::Ordered cores = json::Ordered::array();
  for (float c : cpu_per_core) cores.push_back(json::f32_value(c));
  o["cpu_per_core"] = std::move(cores);
  o["ram_used"] = ram_used;
  o["ram_total"] = ram_total;
  o["disk_free"] = disk_free;
  o["disk_total"] = disk_total;
  o["net_down_bps"] = net_down_bps;
  o["net_up_bps"] = net_up_bps;
  // A missing battery or processor load for graphics is written as null instead of being left out,
  // so readers find the same keys in each object.
  if (battery) {
    json::Ordered b = json::Ordered::object();
    b["level"] = json::f32_value(battery->level);
    b["charging"] = battery->charging;
    o["battery"] = std::move(b);
  } else {
    o["battery"] = nullptr;
  }
  o["gpu"] = gpu ? json::Ordered(json::f32_value(*gpu)) : json::Ordered(nullptr);
  o["os"] = os;
  o["cpu_name"] = cpu_name;
  return o;
}

HardwareSources disk_of(const fs::path& folder) {
  // With a folder set, refresh_disk_locked asks about that folder alone and ignores the mount
  // table and the home folder.
  HardwareSources s;
  s.folder = folder;
  return s;
}

// ---- the sampler --------------------------------------------------------------------------------

HardwareSampler::HardwareSampler(HardwareSources sources) : src_(std::move(sources)) {
  // Empty hooks get the real system functions here, so the calls below and in sample() can use
  // them without a check. This must come before the first disk refresh and the home lookup.
  if (!src_.home) src_.home = default_home;
  if (!src_.clock) src_.clock = [] { return std::chrono::steady_clock::now(); };
  if (!src_.space) src_.space = statvfs_space;

  // 1. Processor counters: this first reading is what the first snapshot measures from.
  if (auto stat = read_stat(src_.proc)) {
    // Filled completely before it is stored: system_ stays empty when the counters could not be
    // read, and sample() then leaves out processor and memory alike.
    SystemPart sys;
    for (auto& line : *stat) {
      if (line.name == "cpu") {
        sys.last_total = {line.total, line.idle};
      } else {
        // The names and order of cores are fixed by this reading; sample() looks up later lines by
        // name.
        sys.cores.push_back(Core{line.name, {line.total, line.idle}});
      }
    }
    system_ = std::move(sys);
  }
  // 2. Processor name, only when the processor source is there and lists a processor.
  if (system_ && !system_->cores.empty()) cpu_name_ = read_cpu_name(src_.proc);
  // 3. System name.
  os_ = read_os_name(src_.etc, src_.proc);
  // 4. Interface table with the current counters; the first snapshot only sets the baseline.
  if (auto names = list_dir_names(src_.sys / "class" / "net")) {
    std::vector<Interface> table;
    for (auto& n : *names) {
      // An unreadable counter starts at 0. The table is not listed again later, so an interface
      // that appears after construction is not counted.
      const fs::path stats = src_.sys / "class" / "net" / n / "statistics";
      table.push_back(
          Interface{n, read_counter(stats / "rx_bytes").value_or(0), read_counter(stats / "tx_bytes").value_or(0)});
    }
    interfaces_ = std::move(table);
  }
  // 5. Volumes and the home folder.
  if (auto points = read_mount_points(src_.proc)) {
    std::vector<Volume> vols;
    // The space is left empty here and filled by the refresh at the end of the constructor.
    for (auto& p : *points) vols.push_back(Volume{std::move(p), {}});
    volumes_ = std::move(vols);
  }
  // Must be set before the refresh below, which picks the volume by it.
  home_ = src_.home();
  // 6. Fill the disk cache.
  refresh_disk_locked();
}

void HardwareSampler::refresh_disk() {
  // For callers that cannot wait for the cache to age. sample() already holds m_, so it calls the
  // _locked form instead.
  std::lock_guard lk(m_);
  refresh_disk_locked();
}

void HardwareSampler::refresh_disk_locked() {
  // Needs m_ held, except in the constructor, where no other thread can reach the object yet. The
  // figures are cleared first, so a failed query shows 0 and not an outdated value.
  disk_free_ = 0;
  disk_total_ = 0;
  // Set before the queries and whatever their outcome, so a volume that fails is not asked again
  // on each sample but only when the cache has aged.
  last_disk_time_ = src_.clock();
  if (src_.folder) {
    const VolumeSpace space = src_.space(*src_.folder).value_or(VolumeSpace{});
    disk_free_ = space.free;
    disk_total_ = space.total;
    return;
  }
  if (volumes_) {
    for (auto& v : *volumes_) v.space = src_.space(v.mount_point).value_or(VolumeSpace{});
    // Points into *volumes_, which is not resized from here on, so the pointer stays valid to the
    // end of the method.
    const Volume* chosen = nullptr;
    if (home_) {
      std::size_t best = 0;
      for (const auto& v : *volumes_) {
        if (!mount_point_leads(v.mount_point, *home_)) continue;
        // The longest mount point that leads the home folder is the one it lies on. With "/" and
        // "/home" mounted and the home "/home/user", both lead, and "/home" wins with 5 characters
        // against 1.
        const std::size_t len = v.mount_point.native().size();
        if (!chosen || len >= best) {  // of equal lengths the later one wins
          chosen = &v;
          best = len;
        }
      }
    }
    // Without a home folder, or with no mount point leading it, the first volume in the table is
    // used.
    if (!chosen && !volumes_->empty()) chosen = &volumes_->front();
    if (chosen) {
      disk_free_ = chosen->space.free;
      disk_total_ = chosen->space.total;
    }
  }
}

std::optional<BatteryReading> HardwareSampler::read_battery() const {
  const fs::path root = src_.sys / "class" / "power_supply";
  auto names = list_dir_names(root);
  if (!names) return std::nullopt;
  bool external_power = false;
  // Points into dirs, which must therefore be complete before the loop that sets it.
  const fs::path* battery = nullptr;
  std::vector<fs::path> dirs;
  dirs.reserve(names->size());
  for (auto& n : *names) dirs.push_back(root / n);
  for (const auto& d : dirs) {
    const std::string type = read_word(d / "type");
    if (type == "Battery") {
      // The first battery by name wins. One without a "present" file counts as present, since the
      // empty word is not "0".
      if (!battery && read_word(d / "present") != "0") battery = &d;
    } else if (type == "Mains" || type == "USB") {
      // The loop goes on after a battery is found, because a power supply that sorts later still
      // has to be seen.
      if (read_word(d / "online") == "1") external_power = true;
    }
  }
  if (!battery) return std::nullopt;
  const fs::path& b = *battery;

  // The level: energy or charge now over full, else the kernel's own percentage.
  std::optional<float> level;
  for (const char* kind : {"energy", "charge"}) {
    auto now = read_counter(b / (std::string(kind) + "_now"));
    auto full = read_counter(b / (std::string(kind) + "_full"));
    // Both figures must come from the same kind, as energy and charge have different units. A full
    // value of 0 is refused to avoid dividing by zero.
    if (now && full && *full > 0) {
      level = static_cast<float>(static_cast<double>(*now) / static_cast<double>(*full));
      break;
    }
  }
  if (!level) {
    // The kernel gives whole percent here: 87 becomes 0.87.
    if (auto pct = read_counter(b / "capacity")) level = static_cast<float>(*pct) / 100.0f;
  }
  // A battery whose level cannot be found is reported like no battery at all.
  if (!level) return std::nullopt;

  // Charging, by the reported state in this order: charging; critical (empty); discharging;
  // on external power (full) — charging counts for "charging" and for "full".
  const std::string status = read_word(b / "status");
  // Stays false for any state not matched below, such as an unknown one without external power.
  bool charging = false;
  if (status == "Charging") charging = true;
  else if (read_word(b / "capacity_level") == "Critical") charging = false;
  else if (status == "Discharging") charging = false;
  else if (status == "Full" || status == "Not charging" || external_power) charging = true;
  // A reading may exceed the recorded full value, for example 5100 of 5000, so the level is
  // brought back to 1.
  return BatteryReading{clamp_unit(*level), charging};
}

HardwareSnapshot HardwareSampler::sample() {
  // Held for the whole sample, so that each one measures from a complete earlier reading. The
  // baselines are shared: with two callers, each sees only the interval since the other's last
  // call.
  std::lock_guard lk(m_);
  HardwareSnapshot s;

  // 1. Processor and memory.
  if (system_) {
    float total_pct = 0.0f;
    std::vector<float> core_pct(system_->cores.size(), 0.0f);
    // If the counters cannot be read this time, the loads are 0 and the old baselines stay, so the
    // next load covers the longer interval.
    if (auto stat = read_stat(src_.proc)) {
      for (const auto& line : *stat) {
        if (line.name == "cpu") {
          total_pct = load_percent(system_->last_total.total, system_->last_total.idle, line.total, line.idle);
          system_->last_total = {line.total, line.idle};
          continue;
        }
        // Cores keep the order of the first reading; one missing from this reading reads 0.
        for (std::size_t i = 0; i < system_->cores.size(); ++i) {
          Core& core = system_->cores[i];
          if (core.name != line.name) continue;
          core_pct[i] = load_percent(core.last.total, core.last.idle, line.total, line.idle);
          core.last = {line.total, line.idle};
          break;
        }
      }
    }
    // load_percent works in percent, while the snapshot holds fractions from 0 to 1.
    s.cpu_total = clamp_unit(total_pct / 100.0f);
    s.cpu_per_core.reserve(core_pct.size());
    for (float p : core_pct) s.cpu_per_core.push_back(clamp_unit(p / 100.0f));

    const auto mem = read_memory(src_.proc);
    const std::uint64_t total = mem ? mem->first : 0;
    const std::uint64_t avail = mem ? mem->second : 0;
    s.ram_total = total;
    // Used memory is what is not available, so memory the kernel can reclaim does not count as
    // used. Without a reading both figures are 0.
    s.ram_used = avail < total ? total - avail : 0;
  }

  // 2. Disk, from the cache unless it is 15 s old.
  const TimePoint now_for_disk = src_.clock();
  // A clock that reads earlier than the last refresh also renews the cache; otherwise it would
  // stay unchanged until the clock caught up.
  if (!last_disk_time_ || now_for_disk < *last_disk_time_ || now_for_disk - *last_disk_time_ >= kDiskRefreshEvery) {
    refresh_disk_locked();
  }
  s.disk_free = disk_free_;
  s.disk_total = disk_total_;

  // 3. Network sums over every interface that is not a loopback.
  std::uint64_t rx_sum = 0;
  std::uint64_t tx_sum = 0;
  if (interfaces_) {
    const fs::path net = src_.sys / "class" / "net";
    std::vector<Interface> kept;
    kept.reserve(interfaces_->size());
    for (auto& itf : *interfaces_) {
      std::error_code ec;
      if (!fs::exists(net / itf.name, ec)) continue;  // gone: dropped from the table
      const fs::path stats = net / itf.name / "statistics";
      // A counter that cannot be read keeps its last value. Setting it to 0 would lower the sum
      // now and show up as a burst of traffic at the next good reading.
      if (auto rx = read_counter(stats / "rx_bytes")) itf.rx = *rx;
      if (auto tx = read_counter(stats / "tx_bytes")) itf.tx = *tx;
      kept.push_back(itf);
    }
    *interfaces_ = std::move(kept);
    for (const auto& itf : *interfaces_) {
      // Loopback traffic never leaves the machine, so it is kept out of the sums though its
      // interface stays in the table.
      if (is_loopback_interface(itf.name)) continue;
      rx_sum = add_sat(rx_sum, itf.rx);
      tx_sum = add_sat(tx_sum, itf.tx);
    }
  }

  // 4. Rates since the previous reading (never over less than 1 ms); this reading becomes the
  // baseline of the next.
  const TimePoint now = src_.clock();
  // Empty until the first sample has run, as the constructor does not set it; the first snapshot
  // therefore calculates no rates.
  if (last_net_time_) {
    double secs = now > *last_net_time_ ? std::chrono::duration<double>(now - *last_net_time_).count() : 0.0;
    secs = std::max(secs, 0.001);
    // The sum can fall when an interface is dropped or its counter restarts; the rate is then 0
    // instead of a wrapped value. Example: 3000000 more bytes over 2 seconds give 1500000 bytes
    // per second.
    const std::uint64_t down = rx_sum > last_rx_total_ ? rx_sum - last_rx_total_ : 0;
    const std::uint64_t up = tx_sum > last_tx_total_ ? tx_sum - last_tx_total_ : 0;
    s.net_down_bps = static_cast<double>(down) / secs;
    s.net_up_bps = static_cast<double>(up) / secs;
  }
  // Time and sums are replaced together, after the rates were worked out from the old ones; moving
  // this up would make each difference 0.
  last_net_time_ = now;
  last_rx_total_ = rx_sum;
  last_tx_total_ = tx_sum;

  // 5. Battery, looked up afresh every time.
  s.battery = read_battery();

  // 6, 7.
  s.gpu = std::nullopt;
  s.os = os_;
  s.cpu_name = cpu_name_;
  return s;
}

}  // namespace mv::app
