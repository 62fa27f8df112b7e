#include "shell/acl.hpp"

#include <algorithm>
#include <array>

#include "base/text.hpp"

namespace mv::shell::acl {

namespace {

enum Grant { kMain = 1, kBoth = 3 };

// The core plug-ins' default sets go to both windows; the opener, dialog and start-at-login
// defaults to "main" only. Nothing else is granted (notification, updater, opener's open_path,
// and every core operation that creates or changes a window or web view).
constexpr std::string_view kBothWindows[] = {
    // app
    "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name",
    "plugin:app|register_listener", "plugin:app|remove_listener",
    "plugin:app|supports_multiple_windows", "plugin:app|version", "plugin:app|shell_version",
    // event
    "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
    // image
    "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba",
    "plugin:image|size",
    // menu
    "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
    "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new",
    "plugin:menu|popup", "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at",
    "plugin:menu|set_accelerator", "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp", "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked",
    "plugin:menu|set_enabled", "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
    // path
    "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname",
    "plugin:path|is_absolute", "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve",
    "plugin:path|resolve_directory",
    // resources
    "plugin:resources|close",
    // tray
    "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template", "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu", "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path", "plugin:tray|set_title", "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    // webview
    "plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position", "plugin:webview|webview_size",
    // window
    "plugin:window|activity_name", "plugin:window|available_monitors",
    "plugin:window|current_monitor", "plugin:window|cursor_position",
    "plugin:window|get_all_windows", "plugin:window|inner_position", "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize", "plugin:window|is_always_on_top",
    "plugin:window|is_closable", "plugin:window|is_decorated", "plugin:window|is_enabled",
    "plugin:window|is_focused", "plugin:window|is_fullscreen", "plugin:window|is_maximizable",
    "plugin:window|is_maximized", "plugin:window|is_minimizable", "plugin:window|is_minimized",
    "plugin:window|is_resizable", "plugin:window|is_visible", "plugin:window|monitor_from_point",
    "plugin:window|outer_position", "plugin:window|outer_size", "plugin:window|primary_monitor",
    "plugin:window|scale_factor", "plugin:window|scene_identifier", "plugin:window|theme",
    "plugin:window|title",
};

constexpr std::string_view kMainOnly[] = {
    "plugin:autostart|disable", "plugin:autostart|enable",  "plugin:autostart|is_enabled",
    "plugin:dialog|browse",     "plugin:dialog|message",    "plugin:dialog|open",
    "plugin:dialog|save",
    "plugin:opener|open_url",   "plugin:opener|reveal_item_in_dir",
};

int windows_of(std::string_view key) {
  for (auto k : kBothWindows)
    if (k == key) return kBoth;
  for (auto k : kMainOnly)
    if (k == key) return kMain;
  return 0;
}

}  // namespace

bool allowed(std::string_view key, std::string_view window) {
  const int w = windows_of(key);
  if (window == "main") return (w & kMain) != 0;
  if (window == "quick") return w == kBoth;
  return false;
}

std::string refusal(std::string_view key) {
  return "Command " + std::string(key) + " not allowed by ACL";
}

bool url_in_opener_scope(std::string_view url) {
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  return text::istarts_with(url, "mailto:") || text::istarts_with(url, "tel:") ||
         text::istarts_with(url, "http://") || text::istarts_with(url, "https://");
}

std::vector<std::string> granted_keys() {
  std::vector<std::string> out;
  for (auto k : kBothWindows) out.emplace_back(k);
  for (auto k : kMainOnly) out.emplace_back(k);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace mv::shell::acl
