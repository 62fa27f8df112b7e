#include "base/internal/process_record.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "base/process.hpp"
#include "base/redact.hpp"

namespace mv::process {

namespace {

// More living children than this at once are not recorded (nothing the program does comes near).
constexpr std::size_t kMaxRecorded = 4096;
// A command's text in the record and the activity entry.
constexpr std::size_t kMaxLabel = 160;
// The record is ours, but a damaged one is never read past this.
constexpr std::size_t kMaxRecordBytes = 1 << 20;
// /proc entries looked at when searching for what is left: far more than a machine runs.
constexpr std::size_t kMaxProcEntries = 1 << 20;
constexpr const char* kHeader = "morrowvane-children 1\n";

struct Entry {
  unsigned long long start = 0;  // the leader's start time, in clock ticks after boot
  std::string label;
};

struct Record {
  // Shared by starts, whose children append their lines to the file; held alone by whatever
  // replaces the file, which would otherwise drop a line appended to the file it replaced.
  // Taken before `m`.
  std::shared_mutex rewrite;
  std::mutex m;
  std::string file;  // empty: not recording
  std::map<pid_t, Entry> entries;
};

Record& the_record() {
  static Record* r = new Record;  // never destroyed: children are reaped until the very end
  return *r;
}

// What /proc/<pid>/stat says of a process: its group, its session and its start time (fields
// 5, 6 and 22); the command name in field 2 may hold any byte, so fields are counted after its
// closing parenthesis.
struct ProcStat {
  pid_t group = 0;
  pid_t session = 0;
  unsigned long long start = 0;
};

// The fields of a stat line; allocates nothing (a child between vfork and exec uses it too).
bool parse_stat(std::string_view text, ProcStat& out) noexcept {
  const auto close = text.rfind(')');
  if (close == std::string_view::npos || close + 2 > text.size()) return false;
  long group = 0, session = 0;
  unsigned long long start = 0;
  bool got_group = false, got_session = false;
  std::size_t at = close + 2;
  for (int field = 3; field <= 22 && at < text.size(); ++field) {
    const auto sp = text.find(' ', at);
    const auto end = sp == std::string_view::npos ? text.size() : sp;
    const char* first = text.data() + at;
    const char* last = text.data() + end;
    if (field == 5) got_group = std::from_chars(first, last, group).ec == std::errc{};
    else if (field == 6) got_session = std::from_chars(first, last, session).ec == std::errc{};
    else if (field == 22) {
      if (!got_group || !got_session || std::from_chars(first, last, start).ec != std::errc{}) return false;
      out.group = static_cast<pid_t>(group);
      out.session = static_cast<pid_t>(session);
      out.start = start;
      return true;
    }
    at = end + 1;
  }
  return false;
}

// What the stat file at `path` says; allocates nothing.
bool read_stat_file(const char* path, ProcStat& out) noexcept {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n;
  do { n = ::read(fd, buf, sizeof buf - 1); } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n > 0 && parse_stat(std::string_view(buf, static_cast<std::size_t>(n)), out);
}

std::optional<ProcStat> read_stat(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  ProcStat s;
  if (!read_stat_file(path, s)) return std::nullopt;
  return s;
}

std::string label_of(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& a : argv) {
    if (!text.empty()) text += ' ';
    text += a;
    if (text.size() > kMaxLabel) break;
  }
  text = redact::secrets(text);
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  if (text.size() > kMaxLabel) {
    std::size_t cut = kMaxLabel;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // whole characters
    text = text.substr(0, cut) + "…";
  }
  return text;
}

// The record file's text for the entries.
std::string record_text(const Record& r) {
  std::string text = kHeader;
  for (const auto& [pid, e] : r.entries)
    text += std::to_string(pid) + ' ' + std::to_string(e.start) + ' ' + e.label + '\n';
  return text;
}

// Replaces the record file with the entries: a new file beside it, then a rename, so a kill at
// any moment leaves the old record or the new one whole. Called with the lock held. Nothing is
// written when the file holds that text already (`current`, when known): replacing a file by a
// rename makes the file system start writing the new one out at once, which waited several
// milliseconds of every start on a busy disk for an unchanged, empty record.
void write_record(const Record& r, const std::string* current = nullptr) {
  if (r.file.empty()) return;
  const std::string text = record_text(r);
  if (current && *current == text) return;
  const std::string temp = r.file + ".new";
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::size_t off = 0;
  bool ok = true;
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), r.file.c_str()) != 0) ::unlink(temp.c_str());
}

struct Recorded {
  pid_t group;
  unsigned long long start;
  std::string label;
};

// The entries of a record file; a line that does not read is passed over. `raw`, when given,
// gets the file's text.
std::vector<Recorded> read_record(const std::string& file, std::string* raw = nullptr) {
  std::vector<Recorded> out;
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buf[16384];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      if (text.size() >= kMaxRecordBytes) break;
    }
  }
  ::close(fd);
  if (raw) *raw = text;
  if (!text.starts_with(kHeader)) return out;
  std::string_view rest = std::string_view(text).substr(std::string_view(kHeader).size());
  while (!rest.empty() && out.size() < kMaxRecorded) {
    const auto nl = rest.find('\n');
    if (nl == std::string_view::npos) break;  // a line cut short
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    const auto a = line.find(' ');
    const auto b = a == std::string_view::npos ? a : line.find(' ', a + 1);
    if (b == std::string_view::npos) continue;
    long group = 0;
    unsigned long long start = 0;
    if (std::from_chars(line.data(), line.data() + a, group).ec != std::errc{} ||
        std::from_chars(line.data() + a + 1, line.data() + b, start).ec != std::errc{} || group <= 1)
      continue;
    out.push_back({static_cast<pid_t>(group), start, std::string(line.substr(b + 1))});
  }
  return out;
}

// SIGKILL for `pid` when it is still the process seen (same group, same start time): through a
// pidfd, so a process that ended meanwhile and whose pid was taken again is never hit.
bool kill_if_same(pid_t pid, const ProcStat& seen) {
  const int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pfd < 0) return false;
  bool sent = false;
  if (auto now = read_stat(pid); now && now->group == seen.group && now->start == seen.start)
    sent = ::syscall(SYS_pidfd_send_signal, pfd, SIGKILL, nullptr, 0) == 0;
  ::close(pfd);
  return sent;
}

}  // namespace

namespace record {

Starting::Starting(const std::vector<std::string>& argv) : lock_(the_record().rewrite) {
  Record& r = the_record();
  std::string file;
  {
    std::lock_guard lk(r.m);
    if (r.file.empty() || r.entries.size() >= kMaxRecorded) return;
    file = r.file;
  }
  label_ = label_of(argv);
  // No rewrite happens while the shared lock is held: what the child appends stays in the file
  // until a rewrite that includes its entry replaces it.
  fd_ = ::open(file.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
}

Starting::~Starting() {
  if (fd_ >= 0) ::close(fd_);
}

void Starting::started(pid_t pid) {
  if (fd_ < 0) return;
  auto st = read_stat(pid);
  if (!st) return;
  // The child's own line is the file's record of it; the entry keeps it in every later rewrite.
  // Entered before the shared lock is let go, so no rewrite can miss it.
  Record& r = the_record();
  std::lock_guard lk(r.m);
  if (!r.file.empty()) r.entries[pid] = Entry{st->start, label_};
}

namespace {

// `value` in decimal at `out`; the number of characters written (at most 20).
std::size_t put_decimal(char* out, unsigned long long value) noexcept {
  char digits[24];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value && n < sizeof digits);
  for (std::size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  return n;
}

}  // namespace

void child_append(int fd, const char* label, std::size_t size) noexcept {
  ProcStat self;
  if (fd < 0 || !read_stat_file("/proc/self/stat", self)) return;
  char line[48 + 2 * kMaxLabel];
  std::size_t n = put_decimal(line, static_cast<unsigned long long>(::getpid()));
  line[n++] = ' ';
  n += put_decimal(line + n, self.start);
  line[n++] = ' ';
  for (std::size_t i = 0; i < size && n < sizeof line - 1; ++i) line[n++] = label[i];
  line[n++] = '\n';
  // One write of a short line to a file opened for appending: the line lands whole or not at all.
  while (::write(fd, line, n) < 0 && errno == EINTR) {}
}

void reaped(pid_t pid) {
  Record& r = the_record();
  std::unique_lock whole(r.rewrite);
  std::lock_guard lk(r.m);
  if (r.entries.erase(pid) == 0) return;
  write_record(r);
}

void stop() {
  Record& r = the_record();
  std::unique_lock whole(r.rewrite);
  std::lock_guard lk(r.m);
  r.file.clear();
  r.entries.clear();
}

}  // namespace record

std::vector<LeftGroup> end_left_children(const std::filesystem::path& file) {
  std::string was;
  const std::vector<Recorded> recorded = read_record(file.string(), &was);
  std::vector<LeftGroup> ended;
  if (!recorded.empty()) {
    // One pass over /proc: every process with its group, session and start time.
    std::vector<std::pair<pid_t, ProcStat>> seen;
    if (DIR* d = ::opendir("/proc")) {
      std::size_t looked = 0;
      while (dirent* e = ::readdir(d)) {
        if (++looked > kMaxProcEntries) break;
        long pid = 0;
        const std::string_view name(e->d_name);
        if (name.empty() || std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc{}) continue;
        if (auto st = read_stat(static_cast<pid_t>(pid))) seen.emplace_back(static_cast<pid_t>(pid), *st);
      }
      ::closedir(d);
    }
    const pid_t self = ::getpid();
    for (const auto& g : recorded) {
      // The leader's pid now belongs to another process: the group id was taken again, so
      // nothing in a group of that id is ours. (While any member of the old group lives the
      // kernel does not hand its id out again.)
      const auto leader = std::find_if(seen.begin(), seen.end(), [&](const auto& p) { return p.first == g.group; });
      if (leader != seen.end() && leader->second.start != g.start) continue;
      // Every child leads a session of its own, so what it started shares its session too; and
      // nothing in it started before it.
      std::size_t n = 0;
      for (const auto& [pid, st] : seen) {
        if (pid == self || st.group != g.group || st.session != g.group || st.start < g.start) continue;
        if (kill_if_same(pid, st)) ++n;
      }
      if (n) ended.push_back({g.label, n});
    }
  }
  Record& r = the_record();
  std::unique_lock whole(r.rewrite);
  std::lock_guard lk(r.m);
  r.file = file.string();
  write_record(r, recorded.empty() ? &was : nullptr);
  return ended;
}

}  // namespace mv::process
