#pragma once
// Every descriptor of this process but `spare` taken for as long as the object lives, for the
// tests of what a part does when the program has none left. The soft limit is lowered to a few
// above the descriptors open now (so taking the rest is quick) and put back, with every taken
// descriptor closed, when the object goes. Other threads of the test see the same shortage.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace mv::testing {

class DescriptorsTaken {
 public:
  explicit DescriptorsTaken(int spare = 0) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
      while (dirent* e = ::readdir(d)) highest = std::max(highest, std::atoi(e->d_name));
      ::closedir(d);
    }
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(highest + 1 + 32);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
    for (int i = 0; i < spare && !taken_.empty(); ++i) {
      ::close(taken_.back());
      taken_.pop_back();
    }
  }
  ~DescriptorsTaken() { give_back(); }
  DescriptorsTaken(const DescriptorsTaken&) = delete;
  DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;

  void give_back() {
    for (int fd : taken_) ::close(fd);
    taken_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  // Some were taken: the shortage is real.
  bool taking() const { return !taken_.empty(); }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

}  // namespace mv::testing
