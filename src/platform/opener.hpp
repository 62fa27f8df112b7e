#pragma once
// Opening addresses and showing files with the user's default programs. Programs are started
// with an argument list (never through a shell), detached, and reaped.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace mv::platform {

// Starts a program (looked up on PATH) without waiting for it; a thread reaps it.
Status launch_detached(const std::vector<std::string>& argv);

// xdg-open <url>.
Status open_url_default(const std::string& url);

// Opens addresses that carry a secret (browser mode's key) in the default browser without
// putting them on a command line, where every local user could read them in
// /proc/<pid>/cmdline: each address goes into a small page that redirects to it, a new file only
// the user can read (0600, created with O_EXCL) in `folder`, and xdg-open gets that file's
// file:// address. A page is removed `keep` after it was opened (the browser has read it by
// then), and every page still there when the opener goes. Pages carry a tag of `owner` (the
// data folder, of which one program runs at a time): making an opener removes the pages a
// killed run of the same owner left, and anyone's pages older than an hour. Thread-safe.
class SecretOpener {
 public:
  explicit SecretOpener(std::filesystem::path folder, std::chrono::milliseconds keep = std::chrono::seconds(10),
                        const std::filesystem::path& owner = {});
  ~SecretOpener();
  SecretOpener(const SecretOpener&) = delete;
  SecretOpener& operator=(const SecretOpener&) = delete;

  // Opens url in the user's browser through a page of ours (see above); fails with the sentence
  // of a page that cannot be written or a browser that cannot be started. Any thread.
  Status open(const std::string& url);

  struct State;

 private:
  // Shared with the cleanup that removes pages after `keep`.
  std::unique_ptr<State> state_;
};

// Where SecretOpener's pages go: $XDG_RUNTIME_DIR when it names a folder of ours, else
// `fallback` (the data folder).
std::filesystem::path private_page_folder(const std::filesystem::path& fallback);

// Shows the files in the file manager (org.freedesktop.FileManager1.ShowItems over D-Bus;
// when that fails, xdg-open on the first file's folder). Paths must be absolute and exist.
Status reveal_default(const std::vector<std::string>& paths);

}  // namespace mv::platform
