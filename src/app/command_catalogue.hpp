#pragma once
// The catalogue of every front-end command: its name, its mode and its argument keys, as data.
// The command table is checked against it (catalogue_mismatches): a registered command must have
// the catalogued mode and keys. A catalogued name that nobody registered is simply not handled
// yet (the transport answers its not-found text).
//
// Keys are written in the catalogue's short form: the camelCase keys in decoding order,
// separated by one blank; "?" after a key marks an optional argument, "@" a channel
// ("config apiKey?", "name onProgress@"). `states` names the managed states a command takes
// besides AppState, which any command may take.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_table.hpp"

namespace mv::app {

// One command as the catalogue states it: its mode and its keys and states as space-separated lists.
struct CatalogueEntry {
  std::string_view name;
  Mode mode;
  std::string_view keys;
  std::string_view states;
  // The keys that may be longer than their shape's limit (command_table.hpp, "Sizes"), each as
  // key=size with K or M for KiB or MiB: "text=16K", "messages=64M chatId=64".
  std::string_view limits = {};
};

// All commands, grouped by the area that owns them.
std::span<const CatalogueEntry> command_catalogue();

// nullptr when the name is not catalogued.
const CatalogueEntry* catalogue_entry(std::string_view name);

// The limit the catalogue states for a command's key, in bytes; nullopt when it states none.
std::optional<std::size_t> stated_limit(std::string_view command, std::string_view key);

// A declared command's argument keys and its states (AppState left out) in the catalogue's form.
std::string catalogue_keys(const CommandTable::Declared& d);
std::string catalogue_states(const CommandTable::Declared& d);

// One sentence per difference between the table and the catalogue: a registered name that is
// not catalogued, or a mode, keys or states that differ. Empty when everything matches.
std::vector<std::string> catalogue_mismatches(const CommandTable& table);

}  // namespace mv::app
