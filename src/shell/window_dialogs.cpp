// The window module's native dialogs: file choosers and message boxes.
#include "shell/internal/window_dialogs.hpp"

#include <filesystem>
#include <string>

#include "base/text.hpp"

namespace mv::shell::window_module {

// What a dialog's response handler needs after the opening method has returned. Each dialog gets
// its own, passed as the signal's data; the handler deletes it after replying, so a dialog must be
// answered exactly once.
struct GtkDialogs::Pending {
  app::ReplyPtr reply;
  bool multiple = false;
  bool yes_is_ok = true;
};

namespace {

// Gives an empty string for a missing key and for a value of another type, so callers can treat
// empty as "use the default".
std::string text_of(const json::Ordered& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// Only a JSON true counts: a missing key, false, 1 or "true" all give false.
bool flag_of(const json::Ordered& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// Builds the chooser, shows it and returns at once; the reply comes later from the response
// handler. When saving, "directory" and "multiple" are ignored, so the answer is a single path or
// null.
void GtkDialogs::file_dialog(const json::Ordered& o, const app::ReplyPtr& reply, bool save) {
  const bool directory = !save && flag_of(o, "directory");
  const GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = text_of(o, "title");
  if (title.empty()) title = save ? "Save" : directory ? "Choose a folder" : "Open";
  GtkFileChooserNative* d =
      gtk_file_chooser_native_new(title.c_str(), parent_, action, save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
  auto* pending = new Pending{reply, !save && flag_of(o, "multiple"), true};
  gtk_file_chooser_set_select_multiple(chooser, pending->multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  const std::string def = text_of(o, "defaultPath");
  if (!def.empty()) {
    std::error_code ec;
    // For saving, "/home/a/report.pdf" opens /home/a with report.pdf filled in; if /home/a does
    // not exist, only the name is filled in. For opening, a path that does not exist is ignored.
    // The error_code overloads report a failed lookup as false instead of throwing.
    const std::filesystem::path p(def);
    if (std::filesystem::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(chooser, def.c_str());
    } else if (save) {
      if (p.has_parent_path() && std::filesystem::is_directory(p.parent_path(), ec))
        gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    } else if (std::filesystem::exists(p, ec)) {
      gtk_file_chooser_set_filename(chooser, def.c_str());
    }
  }
  if (auto f = o.find("filters"); f != o.end() && f->is_array()) {
    for (const auto& filter : *f) {
      if (!filter.is_object()) continue;
      GtkFileFilter* ff = gtk_file_filter_new();
      gtk_file_filter_set_name(ff, text_of(filter, "name").c_str());
      if (auto exts = filter.find("extensions"); exts != filter.end() && exts->is_array()) {
        for (const auto& e : *exts) {
          if (!e.is_string()) continue;
          std::string ext = e.get<std::string>();
          if (ext == "*") {
            gtk_file_filter_add_pattern(ff, "*");
            continue;
          }
          // Patterns are case-sensitive: accept any mix of cases.
          std::string pattern = "*.";
          // Each letter becomes a two-case set and other characters stay as they are: "jpg" gives
          // *.[jJ][pP][gG] and "mp3" gives *.[mM][pP]3.
          for (char c : ext) {
            if (text::ascii_lower(c) != text::ascii_upper(c)) {
              pattern += '[';
              pattern += text::ascii_lower(c);
              pattern += text::ascii_upper(c);
              pattern += ']';
            } else {
              pattern += c;
            }
          }
          gtk_file_filter_add_pattern(ff, pattern.c_str());
        }
      }
      // The chooser takes over the filter's floating reference, so it is not released here.
      gtk_file_chooser_add_filter(chooser, ff);
    }
  }
  g_signal_connect(d, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     auto* p = static_cast<Pending*>(data);
                     // Stays null when the dialog is cancelled or closed. An accepted choice gives
                     // an array with "multiple", otherwise the first path as a string.
                     json::Ordered value = nullptr;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                       json::Ordered list = json::Ordered::array();
                       // The caller owns both the list and the names in it: each name is freed
                       // once copied, the list nodes after the loop.
                       for (GSList* l = files; l; l = l->next) {
                         list.push_back(std::string(static_cast<char*>(l->data)));
                         g_free(l->data);
                       }
                       g_slist_free(files);
                       if (p->multiple) value = list;
                       else if (!list.empty()) value = list[0];
                     }
                     p->reply->ok(value);
                     delete p;
                     // A native chooser is not a widget that its parent destroys, so the reference
                     // from its creation is dropped here, after the file names have been read.
                     g_object_unref(dialog);
                   }),
                   pending);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
}

// Like file_dialog, returns before the user has answered; the handler replies with true or false.
void GtkDialogs::message_dialog(const json::Ordered& o, const app::ReplyPtr& reply) {
  const std::string kind = text_of(o, "kind");
  const GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                              : kind == "error" ? GTK_MESSAGE_ERROR
                                                : GTK_MESSAGE_INFO;
  const std::string buttons = text_of(o, "buttons");
  const std::string ok_label = text_of(o, "okLabel");
  const std::string cancel_label = text_of(o, "cancelLabel");
  // The message is an argument to "%s", so a percent sign in it, as in "50% done", is shown as
  // text and not read as a format.
  GtkWidget* d =
      gtk_message_dialog_new(parent_, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", text_of(o, "message").c_str());
  const std::string title = text_of(o, "title");
  gtk_window_set_title(GTK_WINDOW(d), title.empty() ? "Morrowvane" : title.c_str());
  // A cancel label alone is enough to get the second button. Given labels win over the built-in
  // ones: "YesNo" with the cancel label "Later" shows Later and Yes.
  const bool two = buttons == "OkCancel" || buttons == "YesNo" || !cancel_label.empty();
  if (two) {
    const char* cancel = !cancel_label.empty() ? cancel_label.c_str() : buttons == "YesNo" ? "_No" : "_Cancel";
    gtk_dialog_add_button(GTK_DIALOG(d), cancel, GTK_RESPONSE_CANCEL);
  }
  const char* okay = !ok_label.empty() ? ok_label.c_str() : buttons == "YesNo" ? "_Yes" : "_OK";
  gtk_dialog_add_button(GTK_DIALOG(d), okay, GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
  auto* pending = new Pending{reply, false, true};
  g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
                     auto* p = static_cast<Pending*>(data);
                     // Escape or the window's close button sends a different response, so it
                     // counts as false, even when OK is the only button.
                     p->reply->ok(response == GTK_RESPONSE_OK);
                     delete p;
                     gtk_widget_destroy(GTK_WIDGET(dialog));
                   }),
                   pending);
  gtk_widget_show_all(d);
}

}  // namespace mv::shell::window_module
