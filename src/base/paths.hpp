#pragma once
// The program's well-known folders on Linux.

#include <filesystem>

namespace mv::paths {

// The user's home folder: $HOME when it is an absolute path, else the home folder of the
// user's password entry, else "/".
std::filesystem::path home_dir();

// The application data folder: $XDG_DATA_HOME/morrowvane, or ~/.local/share/morrowvane when
// XDG_DATA_HOME is unset, empty or relative (as the XDG base-directory rules say).
std::filesystem::path data_dir();

// The ".morrowvane" folder in the home folder (skills, tool-server lists and the like).
std::filesystem::path dot_dir();

// The running program's own path (/proc/self/exe); empty when it cannot be read.
std::filesystem::path own_program();

}  // namespace mv::paths
