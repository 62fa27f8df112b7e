#pragma once
// The tray icon: its menu model and tooltip (pure), and the icon itself, our own
// StatusNotifierItem with a com.canonical.dbusmenu menu on the session bus. The item is
// registered with the desktop's StatusNotifierWatcher, again whenever a watcher (re)appears.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/background.hpp"

namespace mv::platform {

class SessionBus;

// One entry of the menu: an item, or a separator (empty id).
struct TrayMenuEntry {
  std::string id;
  std::string label;
  bool enabled = true;
  bool separator() const { return id.empty(); }
  bool operator==(const TrayMenuEntry&) const = default;
};

// What the tray shows, kept behind its own lock by the platform services.
struct TrayRecord {
  std::vector<WorkingRun> runs;
  std::optional<std::string> update_version;
  std::size_t approvals = 0;
  std::size_t other_work = 0;
  bool operator==(const TrayRecord&) const = default;
};

// The tray's labels and menu for the current work; pure.
std::string tray_working_label(std::size_t count);
std::string tray_approvals_label(std::size_t count);
std::vector<TrayMenuEntry> tray_menu_build(std::size_t approvals, const std::optional<std::string>& update_version,
                                           const std::vector<WorkingRun>& runs, std::size_t other_work);
std::string tray_tooltip(const TrayRecord& record);

// A menu label in dbusmenu's form: "_" marks a mnemonic there, so a literal one is doubled.
std::string dbusmenu_label(const std::string& label);

// What the tray calls back, on the bus thread.
struct TrayHandlers {
  // The id of the chosen menu item (bus thread).
  std::function<void(const std::string& id)> menu;
  // A left click on the icon: where, in screen pixels; nothing when the host gave no place.
  std::function<void(std::optional<std::pair<int, int>> at)> activate;
};

// An icon image: ARGB32 pixels in network byte order, as StatusNotifierItem carries them.
struct TrayPixmap {
  int width = 0;
  int height = 0;
  std::string argb;
};
// The PNG's pixels as a pixmap; nothing when it cannot be decoded.
std::optional<TrayPixmap> pixmap_from_png(const std::string& png);

// The status-notifier tray item and its menu, exported on the session bus. Its bus callbacks run
// on the bus thread; refresh() may be called from any thread.
class Tray {
 public:
  // Exports the item and its menu and starts watching for the watcher. Fails only when the bus
  // refuses the objects; no watcher is no failure (the tray is then not shown, see shown()).
  static Result<std::shared_ptr<Tray>> create(SessionBus& bus, TrayHandlers handlers, std::optional<TrayPixmap> icon);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Sets the menu and tooltip; a menu equal to the one shown changes nothing on the bus.
  void refresh(const TrayRecord& record);
  // True while a watcher has taken the item and a host shows it.
  bool shown() const { return registered_ && host_; }
  // The bus name the item is exported under.
  const std::string& bus_name() const { return bus_name_; }
  // The menu's layout revision (raised once per menu change).
  std::uint32_t revision() const;

  struct Impl;
  // The life of a Tray as the bus thread's callbacks see it: cleared (on that thread) before the
  // Tray goes, so a late answer of the watcher finds nothing.
  struct Life {
    Tray* tray = nullptr;
  };

 private:
  // Made by create() alone.
  Tray(SessionBus& bus, TrayHandlers handlers, std::optional<TrayPixmap> icon);

  // bus_ outlives the tray; the atomics are written on the bus thread; m_ guards the menu.
  SessionBus& bus_;
  TrayHandlers handlers_;
  std::optional<TrayPixmap> icon_;
  std::string bus_name_;
  std::atomic<bool> registered_{false};
  std::atomic<bool> host_{false};

  mutable std::mutex m_;  // guards what follows
  std::vector<TrayMenuEntry> menu_;
  std::string tooltip_ = "Morrowvane";
  std::uint32_t revision_ = 1;
  std::int32_t next_id_ = 1;
  std::map<std::int32_t, std::size_t> ids_;  // the current revision's ids → entries of menu_

  // life_ is shared with the bus callbacks; the ids are GIO's, touched only on the bus thread.
  std::shared_ptr<Life> life_;
  unsigned owner_id_ = 0, watch_id_ = 0, item_reg_ = 0, menu_reg_ = 0, host_sub_ = 0, host_gone_sub_ = 0;
  friend struct Impl;
};

}  // namespace mv::platform
