#pragma once
// Stand-ins for the desktop's programs (dbus-send, xdg-open, ...): put first on PATH for the
// object's life, each writes its arguments, one a line, to <scratch>/<name>.args and exits with
// the code it was given.

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "support/temp_home.hpp"

namespace mv::testing {

class DesktopPrograms {
 public:
  explicit DesktopPrograms(std::filesystem::path scratch) : scratch_(std::move(scratch)), bin_(scratch_ / "bin") {
    std::filesystem::create_directories(bin_);
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin_.string() + ":" + saved_path_).c_str(), 1);
  }
  ~DesktopPrograms() { ::setenv("PATH", saved_path_.c_str(), 1); }
  DesktopPrograms(const DesktopPrograms&) = delete;
  DesktopPrograms& operator=(const DesktopPrograms&) = delete;

  void program(const std::string& name, int exit_code) {
    const std::filesystem::path p = bin_ / name;
    write_file(p, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + (scratch_ / name).string() +
                      ".args'\nexit " + std::to_string(exit_code) + "\n");
    ::chmod(p.c_str(), 0755);
  }
  // The arguments a stand-in was started with, waiting a bounded time; "" when it never ran.
  std::string args_of(const std::string& name) const {
    const std::filesystem::path f = scratch_ / (name + ".args");
    for (int i = 0; i < 200 && !std::filesystem::exists(f); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return std::filesystem::exists(f) ? read_file(f) : "";
  }

 private:
  std::filesystem::path scratch_;
  std::filesystem::path bin_;
  std::string saved_path_;
};

}  // namespace mv::testing
