#pragma once
// Inside the window module: running work on the GTK thread, and the native dialogs.

#include <gtk/gtk.h>

#include <functional>
#include <memory>

#include "shell/window_module.hpp"

namespace mv::shell::window_module {

// Runs f on the GTK thread (from any thread), after what is already queued there, or once
// `after_ms` milliseconds have passed.
void on_gtk_thread(std::function<void()> f, unsigned after_ms = 0);

// File dialogs through GtkFileChooserNative; message boxes through GtkMessageDialog.
class GtkDialogs final : public Dialogs, public std::enable_shared_from_this<GtkDialogs> {
 public:
  explicit GtkDialogs(GtkWindow* parent) : parent_(parent) {}
  void forget_parent() { parent_ = nullptr; }

  // Each dialog runs on the GTK thread (any thread may ask) and answers `reply` once, there;
  // a dialog whose window is gone answers nothing more.
  void open(const json::Ordered& options, app::ReplyPtr reply) override {
    on_gtk_thread([self = weak_from_this(), options, reply] {
      if (auto d = self.lock()) d->file_dialog(options, reply, false);
    });
  }
  void save(const json::Ordered& options, app::ReplyPtr reply) override {
    on_gtk_thread([self = weak_from_this(), options, reply] {
      if (auto d = self.lock()) d->file_dialog(options, reply, true);
    });
  }
  void message(const json::Ordered& args, app::ReplyPtr reply) override {
    on_gtk_thread([self = weak_from_this(), args, reply] {
      if (auto d = self.lock()) d->message_dialog(args, reply);
    });
  }

 private:
  struct Pending;
  // On the GTK thread only.
  void file_dialog(const json::Ordered& o, const app::ReplyPtr& reply, bool save);
  void message_dialog(const json::Ordered& o, const app::ReplyPtr& reply);

  // Borrowed from the window; null once it is gone (forget_parent, on the GTK thread).
  GtkWindow* parent_;
};

}  // namespace mv::shell::window_module
