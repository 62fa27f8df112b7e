/*
 * Sweeps in two passes: the folder is listed and filtered by name first, then each match is
 * checked for age and removed. Work below the folder goes through open directory descriptors and
 * bare names instead of rebuilt paths. An entry that fails is passed over and the sweep goes on.
 */
#include "startup/temp_sweep.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace mv::startup {

bool is_sweepable_name(std::string_view name) {
  return name.starts_with("morrowvane-chrome-") || name.starts_with("morrowvane-view-") ||
         name.starts_with("morrowvane-check-") || name.starts_with("morrowvane-checktest-");
}

bool remove_entry_at(int dir_fd, const char* name) {
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir_fd, name, 0) == 0;

  // O_NOFOLLOW: should the folder be swapped for a link meanwhile, the open fails.
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return false;
  }
  // Names are collected before anything is deleted, so the listing is not read while it changes.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  bool ok = true;
  // The call stands left of && so that the remaining entries are still tried after one has failed.
  for (const auto& n : names) ok = remove_entry_at(::dirfd(d), n.c_str()) && ok;
  ::closedir(d);
  return ::unlinkat(dir_fd, name, AT_REMOVEDIR) == 0 && ok;
}

void sweep_temp(const std::filesystem::path& temp_dir, std::chrono::system_clock::time_point now) {
  const int dir_fd = ::open(temp_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return;
  DIR* d = ::fdopendir(dir_fd);
  if (!d) {
    ::close(dir_fd);
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (is_sweepable_name(e->d_name)) names.emplace_back(e->d_name);
  }
  for (const auto& n : names) {
    struct stat st {};
    if (::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const auto written =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // An entry written 3600 seconds ago goes, one written 3599 seconds ago stays. The first test
    // keeps entries dated in the future.
    if (now < written || now - written < kTempMaxAge) continue;
    (void)remove_entry_at(::dirfd(d), n.c_str());
  }
  ::closedir(d);
}

}  // namespace mv::startup
