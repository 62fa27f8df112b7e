// The window module (libmv_window.so): the native window on GTK 3 and WebKitGTK (its dialogs
// are in window_dialogs.cpp). The module's files are the only ones that include those headers;
// it reaches the program only through the interface of window_module.hpp.
#include "shell/window_module.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <iostream>
#include <mutex>

#include "shell/internal/window_dialogs.hpp"
#include "shell/quick_place.hpp"
#include "shell/window_assets.hpp"

namespace mv::shell::window_module {

void on_gtk_thread(std::function<void()> f, unsigned after_ms) {
  auto* heap = new std::function<void()>(std::move(f));
  const GSourceFunc run = [](gpointer p) -> gboolean {
    (*static_cast<std::function<void()>*>(p))();
    return G_SOURCE_REMOVE;
  };
  const GDestroyNotify drop = [](gpointer p) { delete static_cast<std::function<void()>*>(p); };
  if (after_ms > 0) g_timeout_add_full(G_PRIORITY_DEFAULT, after_ms, run, heap, drop);
  else g_idle_add_full(G_PRIORITY_DEFAULT, run, heap, drop);
}

namespace {

constexpr const char* kScheme = "mv";
constexpr const char* kAppPrefix = "mv://app/";
constexpr const char* kAppOrigin = kWindowAppOrigin;
constexpr const char* kTitle = "Morrowvane \u2014 Vesk Edition";
constexpr const char* kQuickTitle = "Morrowvane \u00b7 Quick ask";
constexpr int kWidth = 1360, kHeight = 880, kMinWidth = 1100, kMinHeight = 720;
// A tray click this soon after the quick window hid on focus loss was what took the focus.
constexpr auto kClickAfterFocusLoss = std::chrono::milliseconds(300);
// A page whose web process ends is loaded again at once; when it ends again within the span,
// after a wait that doubles with each end (2 s, 4 s, ... at most 32 s), so a page that ends its
// web process as it loads does not spin.
constexpr auto kEndSpan = std::chrono::minutes(1);
constexpr int kLongestReloadWait = 32;

// One load of the main window's page. Messages are queued from any thread and handed to the
// page on the GTK thread, in order, by evaluating window.__mvBridge.receive(...).
class ViewPage final : public Page, public std::enable_shared_from_this<ViewPage> {
 public:
  explicit ViewPage(WebKitWebView* view) : view_(view) {}

  // The page has gone: what is still queued is dropped.
  void close() { closed_ = true; }

  std::size_t waiting() const override { return closed() ? 0 : pending_.load(); }
  bool closed() const { return closed_; }

  void send_text(std::string text) override {
    if (closed()) return;
    bool schedule = false;
    pending_.fetch_add(text.size());
    {
      std::lock_guard lk(m_);
      queue_.push_back(std::move(text));
      if (!scheduled_) scheduled_ = schedule = true;
    }
    if (!schedule) return;
    std::weak_ptr<ViewPage> weak = shared_from_this();
    on_gtk_thread([weak] {
      if (auto p = weak.lock()) p->drain();
    });
  }

 private:
  // GTK thread only. The view outlives every page that is not closed: the window closes its
  // page on the GTK thread before the view goes.
  void drain() {
    std::deque<std::string> batch;
    {
      std::lock_guard lk(m_);
      batch.swap(queue_);
      scheduled_ = false;
    }
    if (closed()) return;
    // Several messages go in one script (fewer round trips to the web process); each is
    // delivered on its own, so one that throws does not stop the rest.
    // The bytes of a script count as waiting until the web process has run it, so a page that
    // lags behind holds back those who look at waiting().
    std::string script;
    std::size_t carried = 0;
    auto flush = [&] {
      if (script.empty()) return;
      auto* done = new Delivered{weak_from_this(), carried};
      webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, &ViewPage::delivered, done);
      script.clear();
      carried = 0;
    };
    for (const auto& text : batch) {
      script += "try{window.__mvBridge.receive(" + text + ")}catch(e){console.error(e)}\n";
      carried += text.size();
      if (script.size() > (std::size_t{1} << 20)) flush();
    }
    flush();
  }

  struct Delivered {
    std::weak_ptr<ViewPage> page;
    std::size_t bytes;
  };

  // GTK thread: a script has run (or failed, or the view went).
  static void delivered(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Delivered> done(static_cast<Delivered*>(data));
    GError* error = nullptr;
    if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error))
      g_object_unref(value);
    if (error) g_error_free(error);
    if (auto p = done->page.lock()) p->pending_.fetch_sub(done->bytes);
  }

  WebKitWebView* view_;
  std::atomic<bool> closed_{false};
  std::mutex m_;
  std::deque<std::string> queue_;
  bool scheduled_ = false;
  std::atomic<std::size_t> pending_{0};
};

class NativeWindow;

// One web view of ours with its current page: the main window's or the quick window's.
struct Pane {
  NativeWindow* self = nullptr;
  std::string label;
  WebKitWebView* view = nullptr;
  std::shared_ptr<ViewPage> page;
  std::string url;  // its first page, loaded again when the view holds no page of ours
  std::deque<std::chrono::steady_clock::time_point> ends;  // its web process's ends in the span
};

class NativeWindow final : public Window {
 public:
  NativeWindow(WindowConfig config, Host& host) : config_(std::move(config)), host_(host) {
    main_.self = quick_.self = this;
    main_.label = "main";
    quick_.label = "quick";
  }

  Status build() {
    static std::once_flag names;
    std::call_once(names, [] {
      g_set_prgname("morrowvane");
      g_set_application_name("Morrowvane Vesk Edition");
    });
    if (GtkSettings* s = gtk_settings_get_default())
      g_object_set(s, "gtk-application-prefer-dark-theme", TRUE, nullptr);

    // Persistent storage in the data folder, so localStorage survives a restart.
    const std::string data = (config_.data_dir / "webview" / "data").string();
    const std::string cache = (config_.data_dir / "webview" / "cache").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                        "base-cache-directory", cache.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    webkit_web_context_register_uri_scheme(context_, kScheme, &NativeWindow::on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    make_view(main_);
    g_signal_connect(main_.view, "drag-motion", G_CALLBACK(&NativeWindow::on_drag_motion), this);
    g_signal_connect(main_.view, "drag-leave", G_CALLBACK(&NativeWindow::on_drag_leave), this);
    g_signal_connect(main_.view, "drag-drop", G_CALLBACK(&NativeWindow::on_drag_drop), this);
    g_signal_connect(main_.view, "drag-data-received", G_CALLBACK(&NativeWindow::on_drag_data), this);
    g_signal_connect(main_.view, "notify::title", G_CALLBACK(&NativeWindow::on_title), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), kTitle);
    gtk_window_set_role(GTK_WINDOW(window_), "main");
    gtk_window_set_default_size(GTK_WINDOW(window_), kWidth, kHeight);
    set_icon(GTK_WINDOW(window_), config_.icon_png);
    GdkGeometry geometry{};
    geometry.min_width = kMinWidth;
    geometry.min_height = kMinHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    dark_background(window_);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(main_.view));
    gtk_widget_show(GTK_WIDGET(main_.view));  // the window itself stays hidden until shown
    g_signal_connect(window_, "delete-event", G_CALLBACK(&NativeWindow::on_delete), this);
    track_visible(window_, visible_);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer self) {
                       static_cast<NativeWindow*>(self)->minimized_ =
                           (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
                       return FALSE;
                     }),
                     this);
    g_signal_connect(window_, "notify::is-active", G_CALLBACK(+[](GObject* w, GParamSpec*, gpointer self) {
                       static_cast<NativeWindow*>(self)->focused_ = gtk_window_is_active(GTK_WINDOW(w));
                     }),
                     this);

    dialogs_ = std::make_shared<GtkDialogs>(GTK_WINDOW(window_));
    new_page(main_);
    main_.url = config_.start_url;
    webkit_web_view_load_uri(main_.view, main_.url.c_str());
    return {};
  }

  ~NativeWindow() override {
    *alive_ = false;  // callbacks still queued for this window do nothing from now on
    end_confirms();
    for (Pane* p : {&main_, &quick_}) {
      if (p->page) p->page->close();
      p->page.reset();
    }
    if (dialogs_) dialogs_->forget_parent();
    if (quick_window_) gtk_widget_destroy(quick_window_);
    if (window_) gtk_widget_destroy(window_);
    if (context_) g_object_unref(context_);
    // Let the view's last callbacks run before the loop is gone.
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  }

  void show(bool focus) override {
    post([this, focus] {
      gtk_widget_show(window_);
      if (focus) gtk_window_present(GTK_WINDOW(window_));
    });
  }
  bool visible() const override { return visible_; }
  void quit(int code) override {
    code_ = code;
    end_confirms();
    post([this] {
      // A signal while the start's failure is shown closes it, and the start ends.
      if (failure_dialog_) gtk_dialog_response(GTK_DIALOG(failure_dialog_), GTK_RESPONSE_CLOSE);
      if (running_) {
        running_ = false;
        gtk_main_quit();
      } else {
        quit_early_ = true;
      }
    });
  }
  int run() override {
    if (quit_early_) return code_;
    running_ = true;
    gtk_main();
    running_ = false;
    return code_;
  }
  std::shared_ptr<Dialogs> dialogs() override { return dialogs_; }

  void main_view(bool& visible, bool& minimized, bool& focused) const override {
    visible = visible_;
    minimized = minimized_;
    focused = focused_;
  }

  void show_quick(std::optional<std::pair<int, int>> anchor) override {
    post([this, anchor] { place_and_show_quick(anchor); });
  }
  void hide_quick() override {
    post([this] {
      if (quick_window_) gtk_widget_hide(quick_window_);
    });
  }
  bool quick_visible() const override { return quick_visible_; }
  void toggle_quick(std::optional<std::pair<int, int>> anchor) override {
    post([this, anchor] {
      if (quick_window_ && gtk_widget_get_visible(quick_window_)) {
        gtk_widget_hide(quick_window_);
        return;
      }
      if (quick_lost_focus_at_ && std::chrono::steady_clock::now() - *quick_lost_focus_at_ < kClickAfterFocusLoss)
        return;
      place_and_show_quick(anchor);
    });
  }

  void fail(const std::string& title, const std::string& message) override {
    // Its own loop: the window's has not started and will not.
    GtkWidget* d =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(d), title.c_str());
    failure_dialog_ = d;
    gtk_dialog_run(GTK_DIALOG(d));
    failure_dialog_ = nullptr;
    gtk_widget_destroy(d);
  }

  bool confirm(const std::string& title, const std::string& message, const std::string& ok,
               const std::string& cancel) override {
    auto answer = std::make_shared<Answer>();
    {
      std::lock_guard lk(confirm_m_);
      if (confirms_ended_) return false;
      confirms_.push_back(answer);
    }
    post([this, answer, title, message, ok, cancel] {
      GtkWidget* d = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                            GTK_BUTTONS_NONE, "%s", message.c_str());
      gtk_window_set_title(GTK_WINDOW(d), title.c_str());
      gtk_dialog_add_button(GTK_DIALOG(d), cancel.c_str(), GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(GTK_DIALOG(d), ok.c_str(), GTK_RESPONSE_OK);
      gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
      auto* held = new std::shared_ptr<Answer>(answer);
      g_signal_connect_data(
          d, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
            (*static_cast<std::shared_ptr<Answer>*>(data))->give(response == GTK_RESPONSE_OK);
            gtk_widget_destroy(GTK_WIDGET(dialog));
          }),
          held, +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Answer>*>(data); },
          static_cast<GConnectFlags>(0));
      gtk_widget_show_all(d);
    });
    const bool yes = answer->wait();
    std::lock_guard lk(confirm_m_);
    std::erase(confirms_, answer);
    return yes;
  }

 private:
  // The answer of one confirmation; false when the loop ends first.
  struct Answer {
    std::mutex m;
    std::condition_variable cv;
    std::optional<bool> value;
    void give(bool v) {
      {
        std::lock_guard lk(m);
        if (!value) value = v;
      }
      cv.notify_all();
    }
    bool wait() {
      std::unique_lock lk(m);
      cv.wait(lk, [&] { return value.has_value(); });
      return *value;
    }
  };

  void end_confirms() {
    std::vector<std::shared_ptr<Answer>> open;
    {
      std::lock_guard lk(confirm_m_);
      confirms_ended_ = true;
      open = confirms_;
    }
    for (auto& a : open) a->give(false);
  }

  static void dark_background(GtkWidget* window) {
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "window { background-color: #120b08; }", -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }

  static void track_visible(GtkWidget* window, std::atomic<bool>& flag) {
    g_signal_connect(window, "show",
                     G_CALLBACK(+[](GtkWidget*, gpointer f) { *static_cast<std::atomic<bool>*>(f) = true; }), &flag);
    g_signal_connect(window, "hide",
                     G_CALLBACK(+[](GtkWidget*, gpointer f) { *static_cast<std::atomic<bool>*>(f) = false; }), &flag);
  }

  // A view on the shared context with its own message handler "mv".
  void make_view(Pane& pane) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::mv", G_CALLBACK(&NativeWindow::on_script_message), &pane);
    webkit_user_content_manager_register_script_message_handler(content, "mv");
    pane.view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(pane.view);
    webkit_settings_set_enable_developer_extras(settings, dev_tools());
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, console_to_stdout());
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    const GdkRGBA base{18 / 255.0, 11 / 255.0, 8 / 255.0, 1.0};
    webkit_web_view_set_background_color(pane.view, &base);
    g_signal_connect(pane.view, "decide-policy", G_CALLBACK(&NativeWindow::on_decide_policy), &pane);
    g_signal_connect(pane.view, "load-changed", G_CALLBACK(&NativeWindow::on_load_changed), &pane);
    g_signal_connect(pane.view, "permission-request", G_CALLBACK(&NativeWindow::on_permission), &pane);
    g_signal_connect(pane.view, "web-process-terminated", G_CALLBACK(&NativeWindow::on_web_process_ended), &pane);
  }

  // GTK thread. The quick-ask window: undecorated, above the others, no taskbar entry, the
  // dark background; it hides when it loses the focus.
  void make_quick() {
    make_view(quick_);
    quick_window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(quick_window_);
    gtk_window_set_title(w, kQuickTitle);
    gtk_window_set_default_size(w, kQuickWidth, kQuickHeight);
    gtk_widget_set_size_request(quick_window_, kQuickWidth, kQuickHeight);
    gtk_window_set_resizable(w, FALSE);
    gtk_window_set_decorated(w, FALSE);
    gtk_window_set_keep_above(w, TRUE);
    gtk_window_set_skip_taskbar_hint(w, TRUE);
    gtk_window_set_skip_pager_hint(w, TRUE);
    set_icon(w, config_.icon_png);
    dark_background(quick_window_);
    gtk_container_add(GTK_CONTAINER(quick_window_), GTK_WIDGET(quick_.view));
    gtk_widget_show(GTK_WIDGET(quick_.view));
    // Closing it (a window manager's close) hides it; the program never closes it.
    g_signal_connect(quick_window_, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) {
                       gtk_widget_hide(w);
                       return TRUE;
                     }),
                     nullptr);
    g_signal_connect(quick_window_, "focus-out-event", G_CALLBACK(+[](GtkWidget* w, GdkEventFocus*, gpointer self) {
                       auto* me = static_cast<NativeWindow*>(self);
                       if (!gtk_widget_get_visible(w)) return FALSE;
                       me->quick_lost_focus_at_ = std::chrono::steady_clock::now();
                       gtk_widget_hide(w);
                       return FALSE;
                     }),
                     this);
    track_visible(quick_window_, quick_visible_);
    new_page(quick_);
    quick_.url = config_.quick_url;
    webkit_web_view_load_uri(quick_.view, quick_.url.c_str());
  }

  // GTK thread.
  void place_and_show_quick(std::optional<std::pair<int, int>> anchor) {
    if (!quick_window_) make_quick();
    GdkDisplay* display = gtk_widget_get_display(quick_window_);
    GdkMonitor* monitor = nullptr;
    if (GdkWindow* gw = gtk_widget_get_window(quick_window_)) monitor = gdk_display_get_monitor_at_window(display, gw);
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor) {
      // GTK 3 places windows in logical pixels: physical ones divided by the scale.
      const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
      GdkRectangle g{};
      gdk_monitor_get_geometry(monitor, &g);
      const MonitorRect m{double(g.x) * scale, double(g.y) * scale, double(g.width) * scale, double(g.height) * scale};
      std::optional<std::pair<double, double>> at;
      if (anchor) at = std::pair<double, double>(anchor->first, anchor->second);
      const auto [x, y] = quick_position(at, scale, m);
      gtk_window_move(GTK_WINDOW(quick_window_), x / scale, y / scale);
    }
    quick_lost_focus_at_.reset();
    gtk_widget_show(quick_window_);
    gtk_window_present(GTK_WINDOW(quick_window_));
    host_.quick_shown();
  }

  static bool env_on(const char* name) {
    const char* v = std::getenv(name);
    return v && std::string(v) == "1";
  }
  static bool dev_tools() { return env_on("MORROWVANE_DEVTOOLS"); }
  static bool console_to_stdout() { return env_on("MORROWVANE_WEBVIEW_CONSOLE"); }

  // The window's icon (the stored front end's app icon); without one the window has none.
  static void set_icon(GtkWindow* window, const std::string& png) {
    if (png.empty()) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    const bool read =
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr);
    if (read) {
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window, pixbuf);
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }

  // Runs f on the GTK thread (after `after_ms`) unless the window is gone by then.
  void post(std::function<void()> f, unsigned after_ms = 0) {
    on_gtk_thread(
        [alive = alive_, f = std::move(f)] {
          if (*alive) f();
        },
        after_ms);
  }

  // A new page: replies owed to the old one are dropped, its listeners forgotten.
  void new_page(Pane& pane) {
    if (pane.page) pane.page->close();
    pane.page = std::make_shared<ViewPage>(pane.view);
    host_.page_started(pane.label, pane.page);
  }

  static bool page_is_ours(const Pane& pane) {
    const char* uri = webkit_web_view_get_uri(pane.view);
    return uri && std::string_view(uri).starts_with(kAppPrefix);
  }

  void emit_drop(const char* event, const json::Ordered& payload) { host_.window_event(event, payload); }

  // ---- GTK and WebKit callbacks (GTK thread) ----
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<NativeWindow*>(data);
    GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request),
                            static_cast<GUriFlags>(G_URI_FLAGS_ENCODED_PATH), nullptr);
    const std::string host = uri && g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
    const std::string path = uri ? g_uri_get_path(uri) : "";
    if (uri) g_uri_unref(uri);

    const FileAnswer a = self->host_.file(host, path);
    GBytes* bytes = g_bytes_new(a.body.data(), a.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(a.body.size()));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(a.status), nullptr);
    if (!a.content_type.empty()) webkit_uri_scheme_response_set_content_type(response, a.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [k, v] : a.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
    if (!a.content_type.empty()) soup_message_headers_replace(headers, "Content-Type", a.content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* pane = static_cast<Pane*>(data);
    // Only the top-level page of our own scheme is answered.
    if (!page_is_ours(*pane)) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
    if (!text) return;
    pane->self->host_.page_message(pane->label, text);
    g_free(text);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      WebKitURIRequest* req = webkit_navigation_action_get_request(action);
      const char* uri = webkit_uri_request_get_uri(req);
      const std::string_view u = uri ? uri : "";
      // The window shows our own pages only.
      if (!u.starts_with(kAppPrefix) && u != kAppOrigin && u != "about:blank") {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // A new page: replies owed to the old one are dropped, its listeners forgotten.
    if (event == WEBKIT_LOAD_COMMITTED) {
      auto* pane = static_cast<Pane*>(data);
      pane->self->new_page(*pane);
    }
  }

  // The view's web process ended: without this the view stays dark for good.
  static void on_web_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* pane = static_cast<Pane*>(data);
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;  // ours, on the way out
    if (pane->page) pane->page->close();
    const auto now = std::chrono::steady_clock::now();
    while (!pane->ends.empty() && now - pane->ends.front() > kEndSpan) pane->ends.pop_front();
    pane->ends.push_back(now);
    const std::size_t again_within = pane->ends.size() - 1;  // earlier ends in the span
    const int wait = again_within == 0 ? 0 : std::min(kLongestReloadWait, 1 << std::min<std::size_t>(again_within, 5));
    pane->self->host_.page_ended(pane->label,
                                 reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                     ? "its web process went over its memory limit"
                                     : "its web process crashed",
                                 wait);
    // The address the page was on (a reload would go back to the document first loaded, not
    // to the route the page moved to since).
    const std::string again = page_is_ours(*pane) ? webkit_web_view_get_uri(pane->view) : pane->url;
    pane->self->post([pane, again] { webkit_web_view_load_uri(pane->view, again.c_str()); },
                     static_cast<unsigned>(wait) * 1000);
  }

  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
    if (page_is_ours(*static_cast<Pane*>(data)) &&
        (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) || WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)))
      webkit_permission_request_allow(request);
    else webkit_permission_request_deny(request);
    return TRUE;
  }

  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* self = static_cast<NativeWindow*>(data);
    switch (self->host_.close_requested()) {
      case CloseChoice::hide: gtk_widget_hide(widget); break;
      case CloseChoice::quit: self->quit(0); break;
      case CloseChoice::stay: break;
    }
    return TRUE;
  }

  static json::Ordered position(int x, int y) { return json::Ordered{{"x", x}, {"y", y}}; }

  static gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer data) {
    auto* self = static_cast<NativeWindow*>(data);
    if (!self->dragging_) {
      self->dragging_ = true;
      self->emit_drop("platform://drag-enter", json::Ordered{{"position", position(x, y)}});
    }
    if (x != self->drag_x_ || y != self->drag_y_) {
      self->drag_x_ = x;
      self->drag_y_ = y;
      self->emit_drop("platform://drag-over", json::Ordered{{"position", position(x, y)}});
    }
    return FALSE;  // WebKit goes on handling the drag for the page
  }

  // The window is named after the page it shows; a page without a title leaves the program's name.
  static void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* self = static_cast<NativeWindow*>(data);
    if (!self->window_) return;
    const gchar* title = webkit_web_view_get_title(view);
    gtk_window_set_title(GTK_WINDOW(self->window_), title && *title ? title : kTitle);
  }

  static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
    auto* self = static_cast<NativeWindow*>(data);
    // GTK sends a leave just before a drop: wait for this turn of the loop to end.
    self->post([self] {
      if (self->dropping_ || !self->dragging_) return;
      self->dragging_ = false;
      self->drag_x_ = self->drag_y_ = -1;
      self->emit_drop("platform://drag-leave", nullptr);
    });
  }

  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    auto* self = static_cast<NativeWindow*>(data);
    self->dropping_ = true;
    self->drag_x_ = x;
    self->drag_y_ = y;
    GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
      if (GDK_POINTER_TO_ATOM(t->data) == uri_list) {
        gtk_drag_get_data(widget, context, uri_list, time);
        break;
      }
    }
    return FALSE;
  }

  static void on_drag_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* selection, guint, guint,
                           gpointer data) {
    auto* self = static_cast<NativeWindow*>(data);
    if (!self->dropping_) return;
    const guchar* raw = gtk_selection_data_get_data(selection);
    const gint length = gtk_selection_data_get_length(selection);
    if (!raw || length <= 0) return;
    self->dropping_ = false;
    self->dragging_ = false;
    self->host_.dropped(std::string_view(reinterpret_cast<const char*>(raw), static_cast<std::size_t>(length)),
                        self->drag_x_, self->drag_y_);
    self->drag_x_ = self->drag_y_ = -1;
  }

  WindowConfig config_;
  Host& host_;
  WebKitWebContext* context_ = nullptr;
  Pane main_, quick_;
  GtkWidget* window_ = nullptr;
  GtkWidget* quick_window_ = nullptr;
  std::optional<std::chrono::steady_clock::time_point> quick_lost_focus_at_;
  std::shared_ptr<GtkDialogs> dialogs_;
  std::mutex confirm_m_;
  std::vector<std::shared_ptr<Answer>> confirms_;
  bool confirms_ended_ = false;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  std::atomic<bool> visible_{false};
  std::atomic<bool> minimized_{false};
  std::atomic<bool> focused_{false};
  std::atomic<bool> quick_visible_{false};
  std::atomic<int> code_{0};
  bool running_ = false;
  bool quit_early_ = false;
  GtkWidget* failure_dialog_ = nullptr;  // the start's failure, while shown (GTK thread)
  bool dragging_ = false;
  bool dropping_ = false;
  int drag_x_ = -1, drag_y_ = -1;
};

Result<std::unique_ptr<Window>> open(const WindowConfig& config, Host& host) {
  if (!gtk_init_check(nullptr, nullptr)) return fail("The display could not be opened.");
  auto window = std::make_unique<NativeWindow>(config, host);
  if (auto st = window->build(); !st) return std::move(st).take_error();
  return std::unique_ptr<Window>(std::move(window));
}

const Module kModule{kVersion, &open};

}  // namespace

}  // namespace mv::shell::window_module

extern "C" __attribute__((visibility("default"))) const mv::shell::window_module::Module* mv_window_module() {
  return &mv::shell::window_module::kModule;
}
