/*
 * Starts the user's own programs to open addresses and show files. Starts go through one spawn
 * helper, and a background thread waits for each process so that no zombie stays. For a secret
 * address, a page is written and closed, the browser is started on it, and the page joins a queue
 * that a sweeper thread empties as each page's time comes. A mutex and a condition variable link
 * the opening threads to the sweeper, which the destructor joins before it deletes the remaining
 * pages.
 */
#include "platform/opener.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/files.hpp"
#include "base/ids.hpp"
#include "base/text.hpp"

extern char** environ;

namespace mv::platform {

namespace fs = std::filesystem;

namespace {

// Returns as soon as the process exists; the caller has to reap the pid with wait_exit. Standard
// input and output go to /dev/null, and error output stays ours unless `quiet` is set. argv must
// not be empty, since its first item names the program.
Result<pid_t> spawn(const std::vector<std::string>& argv, bool quiet = false) {
  std::vector<char*> args;
  // The pointers borrow from argv, which outlives the spawn call; the child gets its own copy.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (quiet) posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A process group of its own keeps terminal signals meant for us, such as Ctrl+C, from the
  // child. The empty mask matters because a child inherits the signals its spawning thread blocks.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  pid_t pid = 0;
  // The error comes back as the return value, not in errno, so rc is what the message uses.
  const int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0)
    return fail("Could not start " + argv[0] + ": " + std::strerror(rc) + " (os error " + std::to_string(rc) + ").");
  return pid;
}

// Gives the exit code, or -1 when the process was ended by a signal or the wait failed, so 0 means
// a normal, successful end.
int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

Status launch_detached(const std::vector<std::string>& argv) {
  auto pid = spawn(argv);
  if (!pid) return std::move(pid).take_error();
  std::thread([p = *pid] { wait_exit(p); }).detach();
  return {};
}

Status open_url_default(const std::string& url) { return launch_detached({"xdg-open", url}); }

namespace {

constexpr std::string_view kPagePrefix = "morrowvane-open-";

// Removes the pages an earlier run of the same owner left (a kill gives its opener no time to),
// and pages of any owner that are an hour old: no browser still needs them.
void remove_left_pages(const fs::path& folder, const std::string& own_prefix) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  // `ec` ends the walk, while `e2` belongs to one entry, so a file that vanishes midway does not
  // stop the rest from being looked at.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kPagePrefix) || !name.ends_with(".html")) continue;
    std::error_code e2;
    // is_regular_file follows links, so a link to a file passes it and needs the second test.
    if (!it->is_regular_file(e2) || it->is_symlink(e2)) continue;
    const auto written = fs::last_write_time(it->path(), e2);
    // Our own prefix goes whatever its age. Another owner's page goes only when its time could be
    // read: one 59 minutes old stays, one 60 minutes old goes.
    if (name.starts_with(own_prefix) || (!e2 && now - written >= std::chrono::hours(1))) fs::remove(it->path(), e2);
  }
}

}  // namespace

struct SecretOpener::State {
  fs::path folder;
  std::string prefix;  // the pages' names: kPagePrefix, the owner's tag, "-"
  std::chrono::milliseconds keep;
  std::mutex m;
  std::condition_variable cv;
  // Pages in the order they were opened, each with the time it goes.
  std::deque<std::pair<std::chrono::steady_clock::time_point, files::TempFile>> pages;
  bool stopping = false;
  std::thread sweeper;

  // Holds the lock except while waiting. Times are taken under the lock and `keep` is the same for
  // all pages, so the front page is the next due and no other needs checking. After a wake-up that
  // is not a timeout, the loop just looks again.
  void sweep() {
    std::unique_lock lk(m);
    while (!stopping) {
      if (pages.empty()) {
        cv.wait(lk);
      } else if (cv.wait_until(lk, pages.front().first) == std::cv_status::timeout && !pages.empty() &&
                 pages.front().first <= std::chrono::steady_clock::now()) {
        pages.pop_front();  // the file goes with its TempFile
      }
    }
  }
};

SecretOpener::SecretOpener(fs::path folder, std::chrono::milliseconds keep, const fs::path& owner)
    : state_(std::make_unique<State>()) {
  state_->folder = std::move(folder);
  state_->prefix = std::string(kPagePrefix) + sha256_hex(owner.string()).substr(0, 12) + "-";
  state_->keep = keep;
  // Has to run before this opener makes pages of its own, because it removes everything with our
  // prefix.
  remove_left_pages(state_->folder, state_->prefix);
  state_->sweeper = std::thread([s = state_.get()] { s->sweep(); });
}

SecretOpener::~SecretOpener() {
  {
    // Set under the lock, so the sweeper cannot test `stopping`, miss the change and then sleep
    // through the notify.
    std::lock_guard lk(state_->m);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  state_->sweeper.join();
  // The sweeper has been joined, so the queue needs no lock here.
  state_->pages.clear();
}

Status SecretOpener::open(const std::string& url) {
  (void)files::make_dirs(state_->folder);
  auto file = files::TempFile::create(state_->folder, state_->prefix, ".html");
  if (!file) return std::move(file).take_error();
  const std::string to = text::html_escape(url);
  const std::string page =
      "<!doctype html>\n<html><head><meta charset=\"utf-8\">"
      "<meta name=\"referrer\" content=\"no-referrer\">"
      "<meta http-equiv=\"refresh\" content=\"0;url=" +
      to +
      "\">"
      "<title>Morrowvane</title></head>\n<body><p><a href=\"" +
      to + "\">Open Morrowvane</a></p></body></html>\n";
  if (auto st = file->write(page); !st) return st;
  if (auto st = file->close(); !st) return st;
  const std::string address = "file://" + text::percent_encode_path(file->path().string());
  // Until the page is queued, `file` owns it: an early return here removes it at once, since no
  // browser will read it.
  if (auto st = launch_detached({"xdg-open", address}); !st) return st;
  {
    // The page's time starts after the launch, so a slow start of xdg-open does not use it up.
    std::lock_guard lk(state_->m);
    state_->pages.emplace_back(std::chrono::steady_clock::now() + state_->keep, std::move(*file));
  }
  // With an empty queue the sweeper waits without a time limit, so it has to be told of the first
  // page.
  state_->cv.notify_all();
  return {};
}

fs::path private_page_folder(const fs::path& fallback) {
  // The variable is believed only for an absolute path to a directory we own with no rights for
  // group or others: mode 0700 passes, while 0750 leaves 050 under the mask and gives the
  // fallback.
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/') {
    struct stat st {};
    if (::stat(run, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0)
      return fs::path(run);
  }
  return fallback;
}

// Checks the paths before returning and leaves the file manager to a detached thread. Success
// therefore means that the paths were accepted, not that a window appeared.
Status reveal_default(const std::vector<std::string>& paths) {
  if (paths.empty()) return fail("No file was given to show.");
  std::vector<std::string> uris;
  for (const auto& p : paths) {
    const fs::path path(p);
    if (!path.is_absolute()) return fail("The path must be absolute: " + p);
    std::error_code ec;
    // symlink_status does not follow the link, so a dangling link still counts as there and can be
    // shown.
    if (!fs::exists(fs::symlink_status(path, ec))) return fail("That file does not exist: " + p);
    uris.push_back("file://" + text::percent_encode_path(path.lexically_normal().string()));
  }
  std::string items = "array:string:";
  for (std::size_t i = 0; i < uris.size(); ++i) {
    if (uris[i].find(',') != std::string::npos) {
      items.clear();
      break;
    }
    items += (i ? "," : "") + uris[i];
  }
  const std::string folder = fs::path(paths.front()).parent_path().string();
  std::thread([items, folder] {
    // Stays -1 when the list was dropped or dbus-send could not start, so both cases reach the
    // fallback just as a failed call does.
    int rc = -1;
    if (!items.empty()) {
      auto pid = spawn(
          {"dbus-send", "--session", "--print-reply", "--reply-timeout=3000", "--dest=org.freedesktop.FileManager1",
           "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems", items, "string:"},
          true);
      if (pid) rc = wait_exit(*pid);
    }
    if (rc != 0) {
      if (auto pid = spawn({"xdg-open", folder})) wait_exit(*pid);
    }
  }).detach();
  return {};
}

}  // namespace mv::platform
