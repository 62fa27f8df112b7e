/*
 * Holds the table of shell operations that a page can call and looks them up by name. Each handler
 * with typed parameters is wrapped by op(), which declares its parameters, has them decoded when a
 * call comes and passes them to the body after the OperationCall. Handlers act through that
 * OperationCall: the peer for listening, the bridge for emitting, the options for dialogs,
 * addresses and files. The dialog operations skip the wrapper because their Reply is answered
 * later. The table is built and sorted on first use and not changed afterwards, so a lookup is a
 * binary search without a lock.
 */
#include "shell/operations.hpp"

#include <algorithm>
#include <optional>
#include <tuple>

#include "app/command_table.hpp"
#include "base/paths.hpp"
#include "shell/acl.hpp"
#include "shell/autostart.hpp"
#include "shell/browse.hpp"

namespace mv::shell {

namespace {

// ---- parameters beside the command table's own (app::opt, app::arg) ---------------------------

// An optional member, read as T when present. Of another type it is nullopt when `refusal` is
// empty (the handler then answers its own sentence); otherwise the call is answered `refusal`.
template <class T>
struct Member {
  using value_type = std::optional<T>;
  std::string key;
  // Empty means a value of the wrong type is treated like a missing one.
  std::string refusal;
  // Declares the member as optional with T's shape; op() collects these for the limits.
  app::ParamInfo info() const { return {app::ParamKind::optional, key, {}, app::shape_of<T>::value}; }
  // For example, an eventId that the codec refuses becomes nullopt under loose(), and unlisten
  // answers its own sentence. A directory that is refused under checked() throws ArgumentError
  // with the given text instead. A member that is absent is nullopt in both cases, never an error.
  std::optional<T> decode(const app::CallView& c) const {
    const json::Ordered* m = app::detail::find_member(c, key);
    if (!m) return std::nullopt;
    try {
      return json::Codec<T>::read(*m);
    } catch (const json::DecodeError&) {
      if (refusal.empty()) return std::nullopt;
      throw app::ArgumentError(refusal);
    }
  }
};

// For handlers that check the value themselves: they cannot tell a missing member from one of the
// wrong type.
template <class T>
Member<T> loose(std::string key) {
  return {std::move(key), {}};
}
// For handlers where absent has a meaning of its own, so a wrong type must not pass for it. The
// refusal must not be empty, or this behaves as loose().
template <class T>
Member<T> checked(std::string key, std::string refusal) {
  return {std::move(key), std::move(refusal)};
}

// One operation: the body takes the OperationCall first, then the declared parameters in order,
// and returns what a command body returns (void, Status, T, Result<T>).
template <class F, class... P>
Operation op(std::string_view name, Grant grant, F body, P... params) {
  // Held to the command table's limits by shape, as a command's arguments are.
  std::vector<app::ParamInfo> infos{params.info()...};
  // The infos are collected and limited once, while the table is built, and before the parameters
  // are moved into the tuple below.
  app::detail::apply_limits(name, infos);
  // Operation::name is a view, so the text passed as name must outlive the table; string literals
  // do. The closure keeps a string of its own for run_command.
  return Operation{name, grant,
                   [name = std::string(name), body = std::move(body), ps = std::tuple<P...>(std::move(params)...),
                    infos = std::move(infos)](const OperationCall& call, const app::Invocation& inv) {
                     // These operations have no application handle to offer, so run_command gets
                     // an empty one; it is static because it is passed on each call.
                     static const app::AppHandlePtr no_app;
                     // Puts the OperationCall in front of the decoded values, so that run_command
                     // can treat the body like a command that takes only its declared parameters.
                     // It captures by reference and is used only during this call.
                     const auto bound = [&](auto&&... values) {
                       return body(call, std::forward<decltype(values)>(values)...);
                     };
                     app::detail::run_command(name, bound, ps, infos, no_app, inv);
                   }};
}

// An operation that hands its Reply on and answers later (the native dialogs).
Operation handing_on(std::string_view name, Grant grant,
                     std::function<void(const OperationCall&, const app::Invocation&)> run) {
  // Nothing is decoded or answered here: run must see to it that the Reply is answered once on
  // every path, including its failures.
  return Operation{name, grant, std::move(run)};
}

// ---- handlers --------------------------------------------------------------------------------

constexpr const char* kBadEventName = "Event names may only hold letters, digits, \"-\", \"/\", \":\" and \"_\".";

// Compares bytes with ASCII ranges, so the result does not depend on the locale and accented
// letters are refused. "scan:done/2" passes; "scan done" fails at the space, and an empty name
// fails at once.
bool valid_event_name(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
          c == ':' || c == '_'))
      return false;
  }
  return true;
}

// The number the peer returns is the answer to the page, which hands it back as eventId to
// unlisten. The registration belongs to the calling peer, not to the bridge as a whole.
Result<std::uint64_t> listen(const OperationCall& c, const std::optional<std::string>& event) {
  if (!event || !valid_event_name(*event)) return fail(kBadEventName);
  return c.peer->listen(*event);
}

// An id of the wrong type arrives here as nullopt and gets the same answer as a missing one.
Status unlisten(const OperationCall& c, std::optional<std::uint64_t> id) {
  if (!id) return fail("The call of " + c.key + " names no eventId.");
  c.peer->unlisten(*id);
  return {};
}

// Serves both emit and emit_to: without a target the bridge gets nullopt. The name follows the
// same rule as in listen, so a name that can be emitted can also be listened for.
Status emit(const OperationCall& c, const std::optional<std::string>& event, const std::optional<std::string>& target) {
  if (!event || !valid_event_name(*event)) return fail(kBadEventName);
  // The payload is passed on by reference, never copied (a page may nest it deep).
  static const json::Ordered none;
  // The payload is looked up in the raw arguments rather than declared as a parameter, as decoding
  // it would make a copy. A call without one emits the default json value, null.
  auto payload = c.args.find("payload");
  c.bridge.emit(*event, payload == c.args.end() ? none : *payload, target);
  return {};
}

// The "options" object of a dialog call; anything else counts as no options.
json::Ordered dialog_options(const json::Ordered& args) {
  auto it = args.find("options");
  return it != args.end() && it->is_object() ? *it : json::Ordered::object();
}

// The Reply goes to the dialog, which answers it when the user is done. The object given to show
// is a temporary in both cases, so an implementation that works later has to copy it, as
// GtkDialogs does in its captures.
void dialog(const OperationCall& c, const app::Invocation& inv,
            void (Dialogs::*show)(const json::Ordered&, app::ReplyPtr), bool whole_args) {
  // Without native dialogs the call is answered here, since nobody else would answer the Reply.
  if (!c.options.dialogs) {
    inv.reply->err(kNoDialogs);
    return;
  }
  ((*c.options.dialogs).*show)(whole_args ? c.args : dialog_options(c.args), inv.reply);
}

// The two levels of optional keep "no path member" apart from "a member that decoded to no text";
// value_or folds both into no path. A missing directory counts as false.
Result<BrowseListing> browse_folder(const OperationCall& c, std::optional<bool> directory,
                                    const std::optional<std::optional<std::string>>& path) {
  return browse(c.options.home.empty() ? paths::home_dir() : c.options.home, path.value_or(std::nullopt),
                directory.value_or(false));
}

Status open_url(const OperationCall& c, const std::optional<std::string>& url) {
  if (!url) return fail("The call of " + c.key + " names no url.");
  // The scope is checked before the address reaches the opener, so a refused address starts no
  // program. Keep this order.
  if (!acl::url_in_opener_scope(*url)) return fail("Not allowed to open the address " + *url + ".");
  return c.options.open_url(*url);
}

// Takes a single path, a list, or both, with the single one first. The list is read as raw json
// and filtered here: path "/a" with paths ["/b", 3] gives "/a", "/b". The order matters to
// reveal_default, which falls back to the folder of the first path; it answers an empty list with
// an error.
Status reveal(const OperationCall& c, const std::optional<std::string>& path,
              const std::optional<std::vector<json::Ordered>>& list) {
  std::vector<std::string> paths;
  if (path) paths.push_back(*path);
  if (list)
    for (const auto& e : *list)
      if (e.is_string()) paths.push_back(e.get<std::string>());
  return c.options.reveal(paths);
}

// Granted to both windows and not carried by this shell: the core plug-ins' default sets.
// Nothing else is granted (notification, updater, the opener's open_path, and every core
// operation that creates or changes a window or web view).
constexpr std::string_view kGrantedOnly[] = {
    // app
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|supports_multiple_windows",
    "plugin:app|version",
    "plugin:app|shell_version",
    // image
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    // menu
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    // path
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    // resources
    "plugin:resources|close",
    // tray
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    // webview
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    // window
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|theme",
    "plugin:window|title",
};

// Grants are decided here, next to each handler: events go to both windows, while dialogs, opener
// and autostart go to the main one only. A new operation needs a name not yet in the table,
// because find_operation returns just one entry per name.
std::vector<Operation> build_table() {
  constexpr Grant both = Grant::main_and_quick, main = Grant::main;
  std::vector<Operation> t;
  // event
  t.push_back(op("plugin:event|listen", both, listen, loose<std::string>("event")));
  t.push_back(op("plugin:event|unlisten", both, unlisten, loose<std::uint64_t>("eventId")));
  // Declares no target, so one sent along with plugin:event|emit is ignored; only emit_to passes
  // it on.
  t.push_back(op(
      "plugin:event|emit", both,
      [](const OperationCall& c, const std::optional<std::string>& event) { return emit(c, event, std::nullopt); },
      loose<std::string>("event")));
  t.push_back(op("plugin:event|emit_to", both, emit, loose<std::string>("event"), loose<std::string>("target")));
  // dialog
  t.push_back(handing_on("plugin:dialog|open", main, [](const OperationCall& c, const app::Invocation& inv) {
    dialog(c, inv, &Dialogs::open, false);
  }));
  t.push_back(handing_on("plugin:dialog|save", main, [](const OperationCall& c, const app::Invocation& inv) {
    dialog(c, inv, &Dialogs::save, false);
  }));
  // Unlike open and save, message reads its fields from the whole argument object, not from
  // "options".
  t.push_back(handing_on("plugin:dialog|message", main, [](const OperationCall& c, const app::Invocation& inv) {
    dialog(c, inv, &Dialogs::message, true);
  }));
  t.push_back(
      op("plugin:dialog|browse", main, browse_folder,
         checked<bool>("directory", "The directory argument of plugin:dialog|browse must be true or false."),
         checked<std::optional<std::string>>("path", "The path argument of plugin:dialog|browse must be a text.")));
  // opener
  t.push_back(op("plugin:opener|open_url", main, open_url, loose<std::string>("url")));
  t.push_back(op("plugin:opener|reveal_item_in_dir", main, reveal, loose<std::string>("path"),
                 loose<std::vector<json::Ordered>>("paths")));
  // autostart (the XDG autostart entry starts the program with --hidden)
  t.push_back(op("plugin:autostart|is_enabled", main, [](const OperationCall&) { return autostart::is_enabled(); }));
  t.push_back(op("plugin:autostart|enable", main,
                 [](const OperationCall&) { return autostart::enable(autostart::own_executable()); }));
  t.push_back(op("plugin:autostart|disable", main, [](const OperationCall&) { return autostart::disable(); }));

  // An empty run marks these as granted without a handler; a caller must test it before calling,
  // as an empty std::function throws.
  for (auto name : kGrantedOnly) t.push_back(Operation{name, both, {}});
  // find_operation relies on this order.
  std::sort(t.begin(), t.end(), [](const Operation& a, const Operation& b) { return a.name < b.name; });
  return t;
}

}  // namespace

// The static is initialized once even when several threads come first together, and the pointers
// find_operation returns stay valid because the vector never changes.
const std::vector<Operation>& operations() {
  static const std::vector<Operation> table = build_table();
  return table;
}

const Operation* find_operation(std::string_view key) {
  const auto& t = operations();
  auto it =
      std::lower_bound(t.begin(), t.end(), key, [](const Operation& o, std::string_view k) { return o.name < k; });
  // lower_bound gives the first name not less than key, which may be a different one, hence the
  // comparison.
  return it != t.end() && it->name == key ? &*it : nullptr;
}

}  // namespace mv::shell
