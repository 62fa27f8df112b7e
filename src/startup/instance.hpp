#pragma once
// One running program per data folder: an exclusive lock on "morrowvane.lock" in the data
// folder. The holder listens on "morrowvane.sock" beside it (mode 0600, callers of another user
// refused through SO_PEERCRED); a second start sends "show" there and ends. The holder answers
// "ok" and what it did: "ok browser" when, in browser mode, it asked the browser to open its
// address again (through its private page: the key is never on a command line).

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "base/result.hpp"

namespace mv::startup {

// The one running instance: a lock file taken for the process's life, and a socket a second
// start asks to show the window through.
class Instance {
 public:
  // Takes the lock. nullptr (no failure) when another process holds it.
  static Result<std::unique_ptr<Instance>> acquire(const std::filesystem::path& data_dir);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // What the holder did for a show request: "" (it showed its window) or a word the second
  // start reads ("browser": it asked the browser to open its address).
  using OnShow = std::function<std::string()>;
  // Starts answering show requests; `on_show` runs on the listener's own thread.
  Status listen(OnShow on_show);
  // At exit: no more show requests are answered and the socket goes; the lock stays held until
  // the object (or the process) is gone, so a second start waits for it and then starts fresh.
  void stop_listening();

  // The lock file's and the socket's places in the data folder.
  static std::filesystem::path lock_path(const std::filesystem::path& data_dir);
  static std::filesystem::path socket_path(const std::filesystem::path& data_dir);

 private:
  // Made by acquire() alone; serve() runs on the listener's thread.
  Instance(std::filesystem::path data_dir, int lock_fd);
  void serve();

  // The descriptors are owned and closed by the destructor.
  std::filesystem::path data_dir_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  OnShow on_show_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Asks the running instance of this data folder to show its main window. Waits up to
// `patience` for it to start listening (it may be starting up itself). The answer is the word of
// what it did ("" or "browser", as Instance::OnShow gives it).
Result<std::string> request_show(const std::filesystem::path& data_dir,
                                 std::chrono::milliseconds patience = std::chrono::seconds(10));

// What a start does about the one running program per data folder.
struct Claim {
  std::unique_ptr<Instance> instance;  // ours: this start runs the program
  bool shown = false;                  // the running program showed itself: end with 0
  std::string shown_as;                // how (request_show's word): "browser" in browser mode
};

// Takes the lock, or asks its holder to show itself; a holder that is ending (it no longer
// answers) is waited for, up to `patience`, and the lock then taken. Fails with the last
// reason when neither happens in time.
Result<Claim> claim_instance(const std::filesystem::path& data_dir,
                             std::chrono::milliseconds patience = std::chrono::seconds(10));

}  // namespace mv::startup
