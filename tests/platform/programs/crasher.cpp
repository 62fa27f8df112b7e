// A program that installs the crash hook and then dies as its first argument says:
//   segv | overflow | terminate | throw | two-threads | exhausted   <data folder>
// exhausted: every descriptor is taken first, then it dies as segv does.
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/crash_hook.hpp"

namespace {

volatile int* null_pointer = nullptr;

// The faults below are this program's purpose: the sanitizer build must let them reach the crash
// hook instead of reporting them itself.
#define MV_CRASHES_ON_PURPOSE __attribute__((no_sanitize_undefined, no_sanitize_address))

[[gnu::noinline]] MV_CRASHES_ON_PURPOSE void store_through_null(int v) { *null_pointer = v; }

// Recurses until the stack runs out (the limit keeps the compiler from calling it endless).
[[gnu::noinline]] MV_CRASHES_ON_PURPOSE int deep(int n, int limit) {
  volatile char pad[4096];
  pad[0] = static_cast<char>(n);
  if (n == limit) return pad[0];
  return deep(n + 1, limit) + pad[0];
}

}  // namespace

MV_CRASHES_ON_PURPOSE int main(int argc, char** argv) {
  if (argc < 3) return 2;
  mv::platform::crash::install({"0.2.8", argv[2]});
  const std::string how = argv[1];
  if (how == "segv") {
    store_through_null(1);
  } else if (how == "exhausted") {
    rlimit low{64, 64};
    ::setrlimit(RLIMIT_NOFILE, &low);
    while (::open("/dev/null", O_RDONLY) >= 0) {
    }
    store_through_null(1);
  } else if (how == "overflow") {
    return deep(0, argc + 1'000'000'000);
  } else if (how == "terminate") {
    std::terminate();
  } else if (how == "throw") {
    std::thread([] {
      pthread_setname_np(pthread_self(), "mv-worker");
      throw std::runtime_error("boom at token=abc123secret");
    }).join();
  } else if (how == "two-threads") {
    std::atomic<int> ready{0};
    auto crash = [&] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      store_through_null(2);
    };
    std::thread a(crash), b(crash);
    a.join();
    b.join();
  }
  return 0;
}
