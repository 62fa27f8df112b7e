#include "platform/crash_hook.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <typeinfo>

namespace mv::platform::crash {

namespace {

// ---- what the hook prepared ------------------------------------------------------------------

constexpr std::size_t kPath = 4096;
constexpr std::size_t kSmall = 512;
constexpr std::size_t kReport = 64 * 1024;
constexpr int kFrames = 80;

char g_dir[kPath];      // <data_dir>/crashes
char g_header[kSmall];  // "Morrowvane Vesk Edition <version>\nlinux x86_64\n"
char g_home[kPath];     // hidden as "~" when at least 4 bytes
char g_user[kSmall];    // hidden as "<user>" when at least 3 bytes
std::atomic<bool> g_installed{false};
std::atomic<int> g_in_flight{0};
std::atomic_flag g_lock = ATOMIC_FLAG_INIT;  // one report assembled at a time
std::atomic<bool> g_terminating{false};      // the terminate path wrote its report already
std::terminate_handler g_previous_terminate = nullptr;
int g_pipe[2] = {-1, -1};  // backtrace_symbols_fd writes here, we read it back
// A descriptor kept in reserve and closed just before the report is written, so a program that
// died of having none left can still write it.
std::atomic<int> g_reserve{-1};

// The report being assembled, and the copy with the home folder and user name hidden.
char g_report[kReport];
char g_clean[kReport];

// ---- async-signal-safe helpers -----------------------------------------------------------------

struct Buf {
  char* p;
  std::size_t cap;
  std::size_t len = 0;
  void put(const char* s, std::size_t n) {
    if (len + n >= cap) n = cap - 1 - len;
    std::memcpy(p + len, s, n);
    len += n;
  }
  void put(const char* s) { put(s, std::strlen(s)); }
  void put_u64(unsigned long long v) {
    char d[24];
    int i = 0;
    do {
      d[i++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    while (i) put(&d[--i], 1);
  }
  void put_2(int v) {
    char d[2] = {static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
    put(d, 2);
  }
};

void lock() {
  while (g_lock.test_and_set(std::memory_order_acquire)) {
    timespec ts{0, 1'000'000};
    nanosleep(&ts, nullptr);
  }
}
void unlock() { g_lock.clear(std::memory_order_release); }

// UTC as RFC 3339 with nanoseconds, from the raw clock (gmtime is not signal-safe).
void put_time(Buf& b, const timespec& ts) {
  long long days = ts.tv_sec / 86400;
  long long rem = ts.tv_sec % 86400;
  // Civil date from days since 1970 (Howard Hinnant's algorithm).
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long doe = days - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = yoe + era * 400;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long d = doy - (153 * mp + 2) / 5 + 1;
  const long long m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  b.put_u64(static_cast<unsigned long long>(y));
  b.put("-");
  b.put_2(static_cast<int>(m));
  b.put("-");
  b.put_2(static_cast<int>(d));
  b.put("T");
  b.put_2(static_cast<int>(rem / 3600));
  b.put(":");
  b.put_2(static_cast<int>(rem % 3600 / 60));
  b.put(":");
  b.put_2(static_cast<int>(rem % 60));
  b.put(".");
  char ns[9];
  long v = ts.tv_nsec;
  for (int i = 8; i >= 0; --i) {
    ns[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  b.put(ns, 9);
  b.put("+00:00");
}

// Copies src into dst with every occurrence of `from` replaced by `to` (nothing when `from` is
// shorter than `min`).
std::size_t replace_into(const char* src, std::size_t n, char* dst, std::size_t cap, const char* from, std::size_t min,
                         const char* to) {
  const std::size_t fl = std::strlen(from), tl = std::strlen(to);
  std::size_t o = 0;
  for (std::size_t i = 0; i < n && o + 1 < cap;) {
    if (fl >= min && i + fl <= n && std::memcmp(src + i, from, fl) == 0) {
      for (std::size_t k = 0; k < tl && o + 1 < cap; ++k) dst[o++] = to[k];
      i += fl;
    } else {
      dst[o++] = src[i++];
    }
  }
  dst[o] = '\0';
  return o;
}

bool write_all(int fd, const char* p, std::size_t n) {
  while (n) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The seconds of "crash-<digits>..." names, or -1.
long long crash_seconds(const char* name) {
  if (std::strncmp(name, "crash-", 6) != 0) return -1;
  const char* p = name + 6;
  if (*p == '+') ++p;
  if (*p < '0' || *p > '9') return -1;
  unsigned long long v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (v > 1'000'000'000'000'000ull) return -1;
    v = v * 10 + static_cast<unsigned long long>(*p - '0');
  }
  if (*p != '-' && *p != '.' && *p != '\0') return -1;
  return static_cast<long long>(v);
}

struct LinuxDirent64 {
  unsigned long long d_ino;
  long long d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// Keeps the newest kept reports: the oldest (by seconds, then by name) go first.
void prune(int dirfd) {
  static char names[256][256];
  static long long secs[256];
  static char dents[32 * 1024];
  for (;;) {
    int count = 0, oldest = -1;
    if (lseek(dirfd, 0, SEEK_SET) < 0) return;
    for (;;) {
      const long n = syscall(SYS_getdents64, dirfd, dents, sizeof dents);
      if (n <= 0) break;
      for (long off = 0; off < n;) {
        auto* d = reinterpret_cast<LinuxDirent64*>(dents + off);
        off += d->d_reclen;
        const long long s = crash_seconds(d->d_name);
        if (s < 0 || count >= 256 || std::strlen(d->d_name) >= 256) continue;
        std::strcpy(names[count], d->d_name);
        secs[count] = s;
        if (oldest < 0 || s < secs[oldest] || (s == secs[oldest] && std::strcmp(d->d_name, names[oldest]) < 0))
          oldest = count;
        ++count;
      }
    }
    if (count <= 10 || oldest < 0) return;
    (void)unlinkat(dirfd, names[oldest], 0);  // a failed removal still counts as gone
    if (count - 1 <= 10) return;
  }
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

// Assembles, cleans and writes one report. `message` and `at` are already plain texts.
void report(const char* message, const char* at) {
  g_in_flight.fetch_add(1);
  lock();
  Buf b{g_report, sizeof g_report};
  b.put(g_header);
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  b.put("time: ");
  put_time(b, ts);
  b.put("\nthread: ");
  char name[64] = {0};
  if (syscall(SYS_gettid) == getpid()) {
    b.put("main");
  } else if (pthread_getname_np(pthread_self(), name, sizeof name) == 0 && name[0]) {
    b.put(name);
  } else {
    b.put("unnamed");
  }
  b.put("\npanic: ");
  b.put(message);
  b.put("\nat: ");
  b.put(at);
  b.put("\n\nbacktrace:\n");
  void* frames[kFrames];
  const int n = backtrace(frames, kFrames);
  if (g_pipe[1] >= 0) {
    backtrace_symbols_fd(frames, n, g_pipe[1]);
    for (;;) {
      const ssize_t r = ::read(g_pipe[0], g_report + b.len, b.cap - 1 - b.len);
      if (r <= 0) break;
      b.len += static_cast<std::size_t>(r);
    }
  }
  std::size_t len = replace_into(g_report, b.len, g_clean, sizeof g_clean, g_home, 4, "~");
  len = replace_into(g_clean, len, g_report, sizeof g_report, g_user, 3, "<user>");

  char stem[128];
  Buf s{stem, sizeof stem};
  s.put("crash-");
  s.put_u64(ts.tv_sec > 0 ? static_cast<unsigned long long>(ts.tv_sec) : 0);
  s.put("-");
  s.put_u64(static_cast<unsigned long long>(getpid()));
  stem[s.len] = '\0';
  if (const int spare = g_reserve.exchange(-1); spare >= 0) ::close(spare);
  (void)::mkdir(g_dir, 0700);
  char written[256];
  if (write_exclusive(g_dir, stem, g_report, len, written, sizeof written) >= 0) {
    const int dirfd = ::open(g_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd >= 0) {
      prune(dirfd);
      ::close(dirfd);
    }
  }
  unlock();
  g_in_flight.fetch_sub(1);
  // Another thread that crashed at the same moment writes its own report before we all go: a
  // moment's grace for it to arrive, and up to a second while one is writing.
  for (int quiet = 0, i = 0; i < 1000 && quiet < 100; ++i) {
    quiet = g_in_flight.load() > 0 ? 0 : quiet + 1;
    timespec wait{0, 1'000'000};
    nanosleep(&wait, nullptr);
  }
}

void on_signal(int sig, siginfo_t* info, void*) {
  if (!(sig == SIGABRT && g_terminating.load())) {
    char message[128];
    Buf m{message, sizeof message};
    m.put("signal ");
    m.put_u64(static_cast<unsigned long long>(sig));
    m.put(" (");
    m.put(signal_name(sig));
    m.put(")");
    if (sig == SIGSEGV || sig == SIGBUS) {
      m.put(" at address 0x");
      static const char* hex = "0123456789abcdef";
      auto a = reinterpret_cast<unsigned long long>(info ? info->si_addr : nullptr);
      char h[16];
      for (int i = 15; i >= 0; --i, a >>= 4) h[i] = hex[a & 15];
      m.put(h, 16);
    }
    message[m.len] = '\0';
    report(message, "unknown");
  }
  // Die of the same signal, as without the hook.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);
}

void on_terminate() {
  // Outside a signal: the message may be built with the library.
  std::string message = "(non-text panic payload)";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      message = std::string(ex.what()) + " (" + typeid(ex).name() + ")";
    } catch (const std::string& s) { message = s; } catch (const char* s) {
      message = s ? s : message;
    } catch (...) {}
  } else {
    message = "std::terminate called without an active exception";
  }
  if (!g_terminating.exchange(true)) report(message.c_str(), "unknown");
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

void copy(char* dst, std::size_t cap, const std::string& s) {
  const std::size_t n = std::min(cap - 1, s.size());
  std::memcpy(dst, s.data(), n);
  dst[n] = '\0';
}

}  // namespace

int write_exclusive(const char* dir, const char* stem, const char* bytes, std::size_t len, char* name,
                    std::size_t cap) {
  char path[kPath];
  for (int n = 0; n < 1000; ++n) {
    Buf p{path, sizeof path};
    p.put(dir);
    p.put("/");
    const std::size_t at = p.len;
    p.put(stem);
    if (n > 0) {
      p.put("-");
      p.put_u64(static_cast<unsigned long long>(n));
    }
    p.put(".txt");
    path[p.len] = '\0';
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    const bool ok = write_all(fd, bytes, len);
    ::close(fd);
    if (!ok) return -1;
    const std::size_t nl = std::min(cap - 1, p.len - at);
    std::memcpy(name, path + at, nl);
    name[nl] = '\0';
    return static_cast<int>(nl);
  }
  return -1;
}

void install(const HookConfig& config) {
  copy(g_dir, sizeof g_dir, (config.data_dir / "crashes").string());
  copy(g_header, sizeof g_header, "Morrowvane Vesk Edition " + config.version + "\nlinux x86_64\n");
  const char* home = std::getenv("HOME");
  const char* user = std::getenv("USER");
  copy(g_home, sizeof g_home, home ? home : "");
  copy(g_user, sizeof g_user, user ? user : "");
  if (g_installed.exchange(true)) return;

  // The first backtrace loads the unwinder; in the handler it must not.
  void* warm[4];
  (void)backtrace(warm, 4);
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_pipe[0] = g_pipe[1] = -1;
  g_reserve.store(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (g_pipe[1] >= 0) (void)fcntl(g_pipe[1], F_SETPIPE_SZ, 256 * 1024);

  // An alternate stack for this (the main) thread, so a stack overflow still gets its report.
  static char alt[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt;
  ss.ss_size = sizeof alt;
  (void)sigaltstack(&ss, nullptr);

  struct sigaction sa {};
  sa.sa_sigaction = on_signal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &sa, nullptr);
  g_previous_terminate = std::set_terminate(on_terminate);
}

}  // namespace mv::platform::crash
