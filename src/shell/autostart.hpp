#pragma once
// Start at login: an XDG autostart entry, $XDG_CONFIG_HOME/autostart/morrowvane.desktop, whose
// Exec line starts the program with "--hidden".

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace mv::shell::autostart {

// $XDG_CONFIG_HOME/autostart/morrowvane.desktop ($HOME/.config when XDG_CONFIG_HOME is unset).
std::filesystem::path entry_path();

// The entry exists and is not marked Hidden=true.
bool is_enabled();

// Writes the entry for the program at `exe` (atomically, mode 0644).
Status enable(const std::filesystem::path& exe);

// Removes the entry; an absent entry is no failure.
Status disable();

// The text of the entry.
std::string desktop_entry(const std::filesystem::path& exe);

// One argument of an Exec line, quoted as the desktop-entry format asks.
std::string exec_quote(std::string_view arg);

// The running program's own path (/proc/self/exe).
std::filesystem::path own_executable();

}  // namespace mv::shell::autostart
