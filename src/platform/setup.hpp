// First-run setup of the local model runtime (Ollama): what the setup sheet needs to know, and
// starting an installed runtime. On Linux the program never installs the runtime itself: the
// status carries the official install command for the user to run in a terminal.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace mv::app {
class AppState;
}

namespace mv::platform::setup {

// The runtime maker's site: a build setting (-DMV_OLLAMA_SITE=...).
#ifndef MV_OLLAMA_SITE
#define MV_OLLAMA_SITE "https://ollama.com"
#endif
inline constexpr const char* kOllamaSite = MV_OLLAMA_SITE;

// A model suggested for this machine, with its size and why.
struct SetupPick {
  std::string id;
  std::string size;
  std::string why;
  json::Ordered to_json() const;
};

// The suggested models for `gib` GiB of memory (0: unknown), best first.
std::vector<SetupPick> picks_for(double gib);
// round(gib × 10) / 10, halves away from zero.
double ram_rounded(double gib);
// MemTotal of /proc/meminfo in GiB; 0 when it cannot be read.
double total_memory_gib();

// The runtime program: "ollama" as a regular, executable file in a PATH folder, then
// /usr/local/bin, then /usr/bin; nothing when there is none.
std::optional<std::filesystem::path> ollama_find_exe(const std::optional<std::string>& path_env);
std::optional<std::filesystem::path> ollama_find_exe();

// SetupStatus {os, installed, install_path, running, version, endpoint, model_count, ram_gb,
// picks, cloud_configured, setup_done, can_auto_install, install_command, download_page}.
json::Ordered setup_status(app::AppState& state);

// Starts "<program> serve" detached: a double fork with setsid between, standard streams on
// /dev/null, no descriptor of ours, not our child; nothing waits for it.
Status setup_start_ollama(app::AppState& state);
// The start itself; the grandchild's pid (the started program) on success.
Result<int> start_detached(const std::vector<std::string>& argv);

// Refuses at once on Linux (the install command is the user's to run); the install flag is
// neither read nor written.
Status setup_install_ollama();
inline constexpr const char* kNoInstallerText =
    "Morrowvane does not install Ollama on Linux. Run the install command shown here in a terminal, then press CHECK "
    "AGAIN.";

}  // namespace mv::platform::setup
