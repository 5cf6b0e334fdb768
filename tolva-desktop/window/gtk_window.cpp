// The window layer over GTK 3 and WebKitGTK 4.1: one window showing the page from tolva://
// (asset_scheme.cpp), the page's requests through its bridge (bridge.cpp) and events into the page
// (page_events.cpp); what the page asks of the window itself is in window_ops.cpp. Built as a
// shared object of its own and loaded only in desktop mode.
//
// What goes to the page when, and the dialogs' scripted answers under TOLVA_AUTOMATION=1 (the
// window operations "automation_queue" {dialog, answers} and "automation_prompts"), are decided
// by the toolkit-free units in events/ and dialogs/; this layer turns their answers into calls.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "tolva-desktop/window/asset_scheme.hpp"
#include "tolva-desktop/window/display_loss.hpp"
#include "tolva-desktop/window/events/event_gate.hpp"
#include "tolva-desktop/window/gtk_web_window.hpp"
#include "tolva-desktop/window/window.hpp"

namespace tolva_desktop::window {
namespace {

constexpr guint kCoverAfterLoadMs = 1000;

}  // namespace

void GtkWebWindow::post(std::function<void()> fn) {
  // Always queued, also from the main thread, so a caller never re-enters itself.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

WindowState GtkWebWindow::geometry() {
  // With its display gone the window can no longer be asked: its last known placement.
  if (!window_ || display_gone_) return placed_;
  WindowState s;
  gtk_window_get_position(GTK_WINDOW(window_), &s.x, &s.y);
  gtk_window_get_size(GTK_WINDOW(window_), &s.width, &s.height);
  s.maximized = gtk_window_is_maximized(GTK_WINDOW(window_));
  placed_ = s;
  return s;
}

void GtkWebWindow::display_lost() {
  display_gone_ = true;
  host_.report("the display went away; quitting");
  if (!closed_) {
    closed_ = true;
    gate_.close();
    host_.closing(*this);
  }
  host_.display_lost();
  std::_Exit(EXIT_FAILURE);  // (the host does not return)
}

gboolean GtkWebWindow::on_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view u = uri ? uri : "";
    // The page never leaves its own scheme; links go to the browser through open_url.
    if (!u.starts_with("tolva://") && u != "about:blank") {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

void GtkWebWindow::show_page() {
  if (!cover_) return;
  gtk_widget_destroy(cover_);
  cover_ = nullptr;
}

void GtkWebWindow::close_window() {
  if (closed_) return;
  closed_ = true;
  gate_.close();
  host_.closing(*this);
  gtk_main_quit();
}

void GtkWebWindow::build_view() {
  // Local storage (the page's preferences) lives in a website-data folder of the app's own, so
  // it survives a restart; without one the process's default context would be used.
  WebKitWebContext* context = nullptr;
  if (!config_.data_dir.empty()) {
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", config_.data_dir.c_str(), "base-cache-directory",
        config_.cache_dir.empty() ? nullptr : config_.cache_dir.c_str(), nullptr);
    context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
  } else {
    context = WEBKIT_WEB_CONTEXT(g_object_ref(webkit_web_context_get_default()));
  }
  register_asset_scheme(context, host_);

  if (config_.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(
        context, "automation-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
          WebKitApplicationInfo* info = webkit_application_info_new();
          webkit_application_info_set_name(info, "tolva-desktop");
          webkit_automation_session_set_application_info(session, info);
          webkit_application_info_unref(info);
          g_signal_connect(session, "create-web-view",
                           G_CALLBACK(+[](WebKitAutomationSession*, gpointer s) -> WebKitWebView* {
                             return static_cast<GtkWebWindow*>(s)->view_;
                           }),
                           self);
        }),
        this);
  }

  WebKitUserContentManager* content = bridge();
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                   "is-controlled-by-automation", config_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  g_signal_connect(view_, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self_ptr) {
                     auto* self = static_cast<GtkWebWindow*>(self_ptr);
                     if (event == WEBKIT_LOAD_STARTED) self->gate_.page_loading();
                     // A page that never says it painted (the placeholder, an error page) is
                     // shown a moment after it loaded.
                     if (event == WEBKIT_LOAD_FINISHED && self->cover_) {
                       g_timeout_add(
                           kCoverAfterLoadMs,
                           +[](gpointer s) -> gboolean {
                             static_cast<GtkWebWindow*>(s)->show_page();
                             return G_SOURCE_REMOVE;
                           },
                           self);
                     }
                   }),
                   this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkWebWindow::on_policy), this);
  g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                     static_cast<GtkWebWindow*>(self)->close_window();
                   }),
                   this);
}

void GtkWebWindow::build_window() {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, config_.title.c_str());
  GdkGeometry hints{};
  hints.min_width = config_.min_width;
  hints.min_height = config_.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (config_.restore) {
    gtk_window_set_default_size(window, config_.restore->width, config_.restore->height);
    gtk_window_move(window, config_.restore->x, config_.restore->y);
    if (config_.restore->maximized) gtk_window_maximize(window);
  } else {
    gtk_window_set_default_size(window, config_.width, config_.height);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  }
  // The stored background from the first frame the window maps: the window's own, the view's
  // before the page paints, and a cover over the view until the page says it has painted once.
  background_css_ = gtk_css_provider_new();
  // The main window's alone: the dialogs keep the toolkit's colours.
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_),
                                 GTK_STYLE_PROVIDER(background_css_),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  paint_background(start_background(config_));
  cover_ = gtk_drawing_area_new();
  g_signal_connect(cover_, "draw",
                   G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer self) -> gboolean {
                     gdk_cairo_set_source_rgba(cr, &static_cast<GtkWebWindow*>(self)->background_);
                     cairo_paint(cr);
                     return TRUE;
                   }),
                   this);
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view_));
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), cover_);
  gtk_container_add(GTK_CONTAINER(window_), overlay);
  g_signal_connect(window_, "configure-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* s = static_cast<GtkWebWindow*>(self);
                     if (s->closed_) return FALSE;
                     s->geometry();
                     s->host_.moved_or_resized(*s);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<GtkWebWindow*>(self)->close_window();
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<GtkWebWindow*>(self)->close_window();
                   }),
                   this);
}

RunEnd GtkWebWindow::run() {
  if (!gtk_init_check(nullptr, nullptr)) {
    host_.report("cannot open the display (is DISPLAY or WAYLAND_DISPLAY set?)");
    return RunEnd::start_failed;
  }
  // The process opens one display, and so shows one window.
  static GtkWebWindow* shown = nullptr;
  shown = this;
  tolva_desktop::window::on_display_loss([] { shown->display_lost(); });
  build_view();
  build_window();
  webkit_web_view_load_uri(view_, kStartUri);
  gtk_widget_show_all(window_);
  host_.started(*this);
  gtk_main();
  return RunEnd::closed;
}

}  // namespace tolva_desktop::window

using tolva_desktop::window::GtkWebWindow;
using tolva_desktop::window::RunEnd;
using tolva_desktop::window::WindowConfig;
using tolva_desktop::window::WindowHost;

extern "C" __attribute__((visibility("default"))) RunEnd tolva_run_window(
    const WindowConfig& config, WindowHost& host) {
  GtkWebWindow window(config, host);
  return window.run();
}
