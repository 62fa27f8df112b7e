#pragma once
// Opening addresses and showing files with the user's default programs. Programs are started
// with an argument list (never through a shell), detached, and reaped.

#include <string>
#include <vector>

#include "base/result.hpp"

namespace mv::shell {

// Starts a program (looked up on PATH) without waiting for it; a thread reaps it.
Status launch_detached(const std::vector<std::string>& argv);

// xdg-open <url>.
Status open_url_default(const std::string& url);

// Shows the files in the file manager (org.freedesktop.FileManager1.ShowItems over D-Bus;
// when that fails, xdg-open on the first file's folder). Paths must be absolute and exist.
Status reveal_default(const std::vector<std::string>& paths);

}  // namespace mv::shell
