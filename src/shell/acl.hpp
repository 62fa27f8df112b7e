#pragma once
// Which window may call which operation of the window shell ("plugin:<name>|<operation>").
// The program's own commands are open to the main window, and to the quick-ask window those its
// page needs; shell operations are closed unless granted, and the grants are those of the
// operations table (operations.hpp). Windows: "main"
// (the main window, and the page of browser mode) and "quick".

#include <string>
#include <string_view>
#include <vector>

namespace mv::shell::acl {

// True when some grant of `key` names `window`.
bool allowed(std::string_view key, std::string_view window);

// The program's commands a window may call: every one from "main"; from "quick" only those of
// the quick-ask page (the status of the local runtime, the default model, models and
// providers, the run list, one chat and its saving, and bringing up the main window).
bool command_allowed(std::string_view command, std::string_view window);

// "Command <key> not allowed by ACL".
std::string refusal(std::string_view key);

// The opener's scope: addresses matching "mailto:*", "tel:*", "http://*" or "https://*"
// (the scheme compared without regard to case). Addresses holding control characters or
// blanks are refused.
bool url_in_opener_scope(std::string_view url);

// Every granted key, sorted (for tests and diagnostics).
std::vector<std::string> granted_keys();

}  // namespace mv::shell::acl
