#pragma once
// GtkWebWindow, the window layer's one window. Its members are defined in gtk_window.cpp (the
// window and its view), bridge.cpp (the page's requests), page_events.cpp (events into the page),
// window_ops.cpp (what the page asks of the window) and background.cpp (the colour painted until
// the page paints).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tolva-desktop/window/dialogs/scripted_dialogs.hpp"
#include "tolva-desktop/window/events/event_gate.hpp"
#include "tolva-desktop/window/page_message.hpp"
#include "tolva-desktop/window/window.hpp"

namespace tolva_desktop::window {

// The page, and the origin the bridge answers.
inline constexpr const char* kStartUri = "tolva://localhost/";

// The one window: a GTK window around the WebKit view of the page, with the page's two bridges
// to the host, its commands ("tolva") and its window operations ("tolvaShell").
class GtkWebWindow final : public Window {
 public:
  GtkWebWindow(const WindowConfig& config, WindowHost& host)
      : config_(config), host_(host), dialogs_(config.automation) {}

  RunEnd run();

  void emit(std::string event, std::string payload_json) override;
  void emit_paced(std::string event, std::string payload_json, std::optional<std::string> data,
                  std::function<void()> taken) override;
  void post(std::function<void()> fn) override;
  WindowState geometry() override;
  void close() override { close_window(); }

  // The display went away (the X server ended, the connection broke): the window's state is
  // stored from what was last known of it and the host takes its quit path. Never returns.
  [[noreturn]] void display_lost();

 private:
  void build_window();
  void build_view();
  void deliver(std::string event, std::string payload, std::optional<std::string> data,
               std::function<void()> taken);
  void send(events::EventGate::Send event);
  void close_window();

  // The content manager of the page's bridge world, its handlers connected to this window.
  WebKitUserContentManager* bridge();
  static gboolean on_ipc(WebKitUserContentManager*, JSCValue* message,
                         WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_window_op(WebKitUserContentManager*, JSCValue* message,
                               WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                            WebKitPolicyDecisionType type, gpointer self);

  // Dragging, maximising, the dialogs and the link opener, as the page asks by name.
  void window_op(const std::string& op, JSCValue* message, std::shared_ptr<PendingReply> reply);
  // Whether the top frame shows the app's own page; the bridge world exists nowhere else.
  bool own_page() const;
  // The answer owed to `message`, or null when it did not come from the app's own page and has
  // been refused.
  std::shared_ptr<PendingReply> from_own_page(JSCValue* message,
                                              WebKitScriptMessageReply* reply) const;
  void confirm(JSCValue* message, std::shared_ptr<PendingReply> reply);
  void open_folder(JSCValue* message, std::shared_ptr<PendingReply> reply);
  void open_url(JSCValue* message, std::shared_ptr<PendingReply> reply);
  void automation_queue(JSCValue* message, std::shared_ptr<PendingReply> reply);
  // The clipboard's text, or the primary selection's ({primary: true}): a string, null when
  // it holds no text.
  void read_clipboard(JSCValue* message, std::shared_ptr<PendingReply> reply);
  void page_ready();
  // The page's background: painted by the window and the view until the page paints, and kept
  // for the next start.
  static GdkRGBA start_background(const WindowConfig& config);
  void paint_background(const GdkRGBA& colour);
  void take_background(const std::string& text);
  void show_page();

  const WindowConfig& config_;
  WindowHost& host_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* cover_ = nullptr;  // over the view until the page has painted once
  GtkCssProvider* background_css_ = nullptr;
  GdkRGBA background_{};
  bool closed_ = false;
  bool display_gone_ = false;
  WindowState placed_;  // the last placement read, kept for when the display is gone
  events::EventGate gate_;
  dialogs::ScriptedDialogs dialogs_;
};

}  // namespace tolva_desktop::window
