// The window layer over GTK 3 and WebKitGTK 4.1: one window showing the page from tolva://,
// IPC through script message handlers that reply, events into the page, the native dialogs, the
// clipboard and primary selection, and the URL opener. Built as a shared object of its own and
// loaded only in desktop mode.
//
// The message handlers live in a script world of their own ("tolva-bridge") whose one script is
// injected into the top frame of the app's own origin only. The page reaches them through DOM
// events (see frontend/src/lib/host.js), so no other frame, and no page on another scheme, can
// post a command. Answers go back as JSON text the page parses itself: a value handed over as an
// object would come with its keys reordered.
//
// What goes to the page when, and the dialogs' scripted answers under TOLVA_AUTOMATION=1 (the
// window operations "automation_queue" {dialog, answers} and "automation_prompts"), are decided
// by the toolkit-free units in events/ and dialogs/; this file turns their answers into calls.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolva-desktop/window/dialogs/scripted_dialogs.hpp"
#include "tolva-desktop/window/display_loss.hpp"
#include "tolva-desktop/window/events/event_gate.hpp"
#include "tolva-desktop/window/window.hpp"

namespace {

using tolva_desktop::window::AssetView;
using tolva_desktop::window::RunEnd;
using tolva_desktop::window::WindowConfig;
using tolva_desktop::window::WindowHost;
using tolva_desktop::window::WindowState;

constexpr const char* kStartUri = "tolva://localhost/";
constexpr const char* kBridgeWorld = "tolva-bridge";
constexpr guint kCoverAfterLoadMs = 1000;

// The one script of the bridge world. A request is a cancelable "tolva:request" event whose
// detail is JSON text {id, handler, message}; cancelling it tells the page the bridge is there.
// The answer is a "tolva:reply" event with detail {id, ok, text or error}. Details are text,
// which crosses between script worlds unchanged.
constexpr const char* kBridgeScript = R"JS((() => {
  const handlers = window.webkit.messageHandlers;
  document.addEventListener('tolva:request', (event) => {
    let request;
    try {
      request = JSON.parse(event.detail);
    } catch {
      return;
    }
    if (request.handler !== 'tolva' && request.handler !== 'tolvaShell') return;
    event.preventDefault();
    const reply = (answer) =>
      document.dispatchEvent(
        new CustomEvent('tolva:reply', { detail: JSON.stringify({ id: request.id, ...answer }) }),
      );
    handlers[request.handler].postMessage(request.message).then(
      (text) => reply({ ok: true, text }),
      (err) => reply({ ok: false, error: String(err && err.message !== undefined ? err.message : err) }),
    );
  });
})();)JS";

std::string take_string(char* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// A pending answer to the page: the reply object and the script context its value belongs to.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;

  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  // `text` is the result's JSON text when ok, else the error text that rejects the promise.
  // The JSON goes as text: the page parses it, so objects keep the back end's key order.
  void answer(bool ok, const std::string& text) {
    if (!ok) {
      webkit_script_message_reply_return_error_message(reply, text.c_str());
      return;
    }
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

// The one window: a GTK window around the WebKit view of the page, with the page's two bridges
// to the host, its commands ("tolva") and its window operations ("tolvaShell").
class GtkWebWindow final : public tolva_desktop::window::Window {
 public:
  GtkWebWindow(const WindowConfig& config, WindowHost& host)
      : config_(config), host_(host), dialogs_(config.automation) {}

  RunEnd run();

  void emit(std::string event, std::string payload_json) override {
    emit_paced(std::move(event), std::move(payload_json), std::nullopt, nullptr);
  }

  void emit_paced(std::string event, std::string payload_json, std::optional<std::string> data,
                  std::function<void()> taken) override {
    post([this, event = std::move(event), payload = std::move(payload_json), data = std::move(data),
          taken = std::move(taken)]() mutable {
      deliver(std::move(event), std::move(payload), std::move(data), std::move(taken));
    });
  }

  void post(std::function<void()> fn) override {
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

  WindowState geometry() override {
    // With its display gone the window can no longer be asked: its last known placement.
    if (!window_ || display_gone_) return placed_;
    WindowState s;
    gtk_window_get_position(GTK_WINDOW(window_), &s.x, &s.y);
    gtk_window_get_size(GTK_WINDOW(window_), &s.width, &s.height);
    s.maximized = gtk_window_is_maximized(GTK_WINDOW(window_));
    placed_ = s;
    return s;
  }

  // The display went away (the X server ended, the connection broke): the window's state is
  // stored from what was last known of it and the host takes its quit path. Never returns.
  [[noreturn]] void display_lost() {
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

  void close() override { close_window(); }

 private:
  void build_window();
  void build_view();
  void deliver(std::string event, std::string payload, std::optional<std::string> data,
               std::function<void()> taken);
  void send(tolva_desktop::window::events::EventGate::Send event);
  void close_window();

  static void serve(WebKitURISchemeRequest* request, gpointer self);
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
  void confirm(JSCValue* message, std::shared_ptr<PendingReply> reply);
  void open_folder(JSCValue* message, std::shared_ptr<PendingReply> reply);
  void automation_queue(JSCValue* message, std::shared_ptr<PendingReply> reply);
  // The clipboard's text, or the primary selection's ({primary: true}): a string, null when
  // it holds no text.
  void read_clipboard(JSCValue* message, std::shared_ptr<PendingReply> reply);
  void page_ready();
  // The page's background: painted by the window and the view until the page paints, and kept
  // for the next start.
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
  tolva_desktop::window::events::EventGate gate_;
  tolva_desktop::window::dialogs::ScriptedDialogs dialogs_;
};

// The page's background colour as the page reports it: a CSS colour GDK reads, made opaque.
std::optional<GdkRGBA> parse_colour(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  GdkRGBA colour{};
  if (!gdk_rgba_parse(&colour, std::string(text).c_str())) return std::nullopt;
  colour.alpha = 1;
  return colour;
}

// Where the page's last background colour is kept: with the web view's own data, whose local
// storage holds the theme it came from.
std::string background_file(const WindowConfig& config) {
  return config.data_dir.empty() ? std::string() : config.data_dir + "/window-background";
}

// The colour to paint before the page can: the surface it last reported, else the default
// theme's surface of the toolkit's preference (the page follows the same preference until a
// theme is stored).
GdkRGBA start_background(const WindowConfig& config) {
  std::string file = background_file(config);
  gchar* text = nullptr;
  if (!file.empty() && g_file_get_contents(file.c_str(), &text, nullptr, nullptr)) {
    std::optional<GdkRGBA> kept = parse_colour(g_strstrip(text));
    g_free(text);
    if (kept) return *kept;
  }
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  return *parse_colour(dark ? "#1c2128" : "#e7e1d5");
}

std::string property_text(JSCValue* object, const char* name) {
  if (!jsc_value_is_object(object)) return {};
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::string out;
  if (jsc_value_is_string(v)) out = take_string(jsc_value_to_string(v));
  g_object_unref(v);
  return out;
}

bool property_true(JSCValue* object, const char* name) {
  if (!jsc_value_is_object(object)) return false;
  JSCValue* v = jsc_value_object_get_property(object, name);
  bool yes = jsc_value_is_boolean(v) && jsc_value_to_boolean(v);
  g_object_unref(v);
  return yes;
}

// The system clipboard, or the X primary selection (what was last selected, which a middle click
// pastes) when `message` says {primary: true}.
GtkClipboard* clipboard_of(JSCValue* message) {
  return gtk_clipboard_get(property_true(message, "primary") ? GDK_SELECTION_PRIMARY
                                                             : GDK_SELECTION_CLIPBOARD);
}

bool property_present(JSCValue* object, const char* name) {
  if (!jsc_value_is_object(object)) return false;
  JSCValue* v = jsc_value_object_get_property(object, name);
  bool present = !jsc_value_is_undefined(v) && !jsc_value_is_null(v);
  g_object_unref(v);
  return present;
}

void GtkWebWindow::serve(WebKitURISchemeRequest* request, gpointer self_ptr) {
  auto* self = static_cast<GtkWebWindow*>(self_ptr);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const AssetView* asset = self->host_.asset(path ? path : "/");
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page asset");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bytes live in the executable for the whole process; the stream inflates them as read.
  GBytes* bytes = g_bytes_new_static(asset->gzip.data(), asset->gzip.size());
  GInputStream* raw = g_memory_input_stream_new_from_bytes(bytes);
  GZlibDecompressor* inflater = g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP);
  GInputStream* stream = g_converter_input_stream_new(raw, G_CONVERTER(inflater));
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, -1);
  std::string mime(asset->mime);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "tolva://localhost");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_object_unref(inflater);
  g_object_unref(raw);
  g_bytes_unref(bytes);
}

constexpr const char* kNotOwnPage = "refused: the message did not come from the app's own page";

bool GtkWebWindow::own_page() const {
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  return uri && std::string_view(uri).starts_with(kStartUri);
}

gboolean GtkWebWindow::on_ipc(WebKitUserContentManager*, JSCValue* message,
                              WebKitScriptMessageReply* reply, gpointer self_ptr) {
  auto* self = static_cast<GtkWebWindow*>(self_ptr);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
  if (!self->own_page()) {
    pending->answer(false, kNotOwnPage);
    return TRUE;
  }
  std::string command = property_text(message, "cmd");
  std::string args = "null";
  if (property_present(message, "args")) {
    JSCValue* v = jsc_value_object_get_property(message, "args");
    args = take_string(jsc_value_to_json(v, 0));
    g_object_unref(v);
    if (args.empty()) args = "null";
  }
  self->host_.invoke(command, std::move(args),
                     [pending](bool ok, std::string text) { pending->answer(ok, text); });
  return TRUE;
}

gboolean GtkWebWindow::on_window_op(WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer self_ptr) {
  auto* self = static_cast<GtkWebWindow*>(self_ptr);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
  if (!self->own_page()) {
    pending->answer(false, kNotOwnPage);
    return TRUE;
  }
  self->window_op(property_text(message, "op"), message, pending);
  return TRUE;
}

void GtkWebWindow::window_op(const std::string& op, JSCValue* message,
                             std::shared_ptr<PendingReply> reply) {
  GtkWindow* window = GTK_WINDOW(window_);
  if (op == "start_dragging") {
    GdkWindow* gdk = gtk_widget_get_window(window_);
    GdkDevice* pointer =
        gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(gdk)));
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
    reply->answer(true, "null");
  } else if (op == "toggle_maximize") {
    if (gtk_window_is_maximized(window))
      gtk_window_unmaximize(window);
    else
      gtk_window_maximize(window);
    reply->answer(true, "null");
  } else if (op == "open_folder") {
    open_folder(message, std::move(reply));
  } else if (op == "confirm") {
    confirm(message, std::move(reply));
  } else if (op == "page_ready") {
    page_ready();
    reply->answer(true, "null");
  } else if (op == "background") {
    take_background(property_text(message, "color"));
    reply->answer(true, "null");
  } else if (op == "painted") {
    show_page();
    reply->answer(true, "null");
  } else if (op == "automation_queue" && dialogs_.automation()) {
    automation_queue(message, std::move(reply));
  } else if (op == "automation_prompts" && dialogs_.automation()) {
    reply->answer(true, dialogs_.prompts_json());
  } else if (op == "clipboard_write") {
    std::string text = property_text(message, "text");
    gtk_clipboard_set_text(clipboard_of(message), text.c_str(), static_cast<gint>(text.size()));
    reply->answer(true, "null");
  } else if (op == "clipboard_read") {
    read_clipboard(message, std::move(reply));
  } else if (op == "open_url") {
    std::string url = property_text(message, "url");
    if (!host_.may_open_url(url)) {
      reply->answer(false, "only http and https links can be opened");
      return;
    }
    GError* error = nullptr;
    if (!gtk_show_uri_on_window(window, url.c_str(), GDK_CURRENT_TIME, &error)) {
      std::string text = error ? error->message : "cannot open the link";
      if (error) g_error_free(error);
      reply->answer(false, text);
      return;
    }
    reply->answer(true, "null");
  } else {
    reply->answer(false, "unknown window operation `" + op + "`");
  }
}

void GtkWebWindow::open_folder(JSCValue* message, std::shared_ptr<PendingReply> reply) {
  std::string title = property_text(message, "title");
  if (auto scripted = dialogs_.open_folder(title)) {
    reply->answer(true, *scripted);
    return;
  }
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.empty() ? "Choose a folder" : title.c_str(), GTK_WINDOW(window_),
      GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  auto* held = new std::shared_ptr<PendingReply>(std::move(reply));
  g_signal_connect(chooser, "response",
                   G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     std::unique_ptr<std::shared_ptr<PendingReply>> r(
                         static_cast<std::shared_ptr<PendingReply>*>(data));
                     bool ok = true;
                     std::string result = "null";
                     if (response == GTK_RESPONSE_ACCEPT) {
                       // The path as the file system names it, never its display name, which
                       // may differ from it and name another folder. A name that is not UTF-8
                       // cannot travel as the page's text: refused rather than changed.
                       char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
                       if (file && g_utf8_validate(file, -1, nullptr)) {
                         result = tolva_desktop::window::dialogs::folder_answer(file);
                       } else if (file) {
                         char* shown = g_filename_display_name(file);
                         ok = false;
                         result = std::string(
                                      "The folder's name is not valid UTF-8, so it "
                                      "cannot be opened as a project: ") +
                                  shown;
                         g_free(shown);
                       }
                       g_free(file);
                     }
                     (*r)->answer(ok, result);
                     g_object_unref(dialog);
                   }),
                   held);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void GtkWebWindow::confirm(JSCValue* message, std::shared_ptr<PendingReply> reply) {
  std::string text = property_text(message, "message");
  std::string title = property_text(message, "title");
  if (auto scripted = dialogs_.confirm(text, title)) {
    reply->answer(true, *scripted);
    return;
  }
  GtkWidget* dialog =
      gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                             GTK_BUTTONS_YES_NO, "%s", text.c_str());
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  auto* held = new std::shared_ptr<PendingReply>(std::move(reply));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     std::unique_ptr<std::shared_ptr<PendingReply>> r(
                         static_cast<std::shared_ptr<PendingReply>*>(data));
                     (*r)->answer(true, tolva_desktop::window::dialogs::confirm_answer(
                                            response == GTK_RESPONSE_YES));
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   held);
  gtk_widget_show(dialog);
}

void GtkWebWindow::read_clipboard(JSCValue* message, std::shared_ptr<PendingReply> reply) {
  auto* held = new std::shared_ptr<PendingReply>(std::move(reply));
  gtk_clipboard_request_text(
      clipboard_of(message),
      +[](GtkClipboard*, const gchar* text, gpointer data) {
        std::unique_ptr<std::shared_ptr<PendingReply>> r(
            static_cast<std::shared_ptr<PendingReply>*>(data));
        std::string json = "null";
        if (text) {
          JSCValue* value = jsc_value_new_string((*r)->context, text);
          json = take_string(jsc_value_to_json(value, 0));
          g_object_unref(value);
        }
        (*r)->answer(true, json);
      },
      held);
}

void GtkWebWindow::automation_queue(JSCValue* message, std::shared_ptr<PendingReply> reply) {
  // Each answer as the script engine reads it; the units decide what a dialog takes of it.
  std::optional<std::vector<tolva_desktop::window::dialogs::ScriptedAnswer>> answers;
  JSCValue* list = jsc_value_object_get_property(message, "answers");
  if (jsc_value_is_array(list)) {
    answers.emplace();
    JSCValue* length = jsc_value_object_get_property(list, "length");
    int n = jsc_value_to_int32(length);
    g_object_unref(length);
    for (int i = 0; i < n; ++i) {
      JSCValue* v = jsc_value_object_get_property_at_index(list, static_cast<guint>(i));
      auto& answer = answers->emplace_back();
      answer.truthy = jsc_value_to_boolean(v);
      if (jsc_value_is_string(v)) answer.text = take_string(jsc_value_to_string(v));
      g_object_unref(v);
    }
  }
  g_object_unref(list);
  std::string dialog = property_text(message, "dialog");
  if (auto error = dialogs_.queue(dialog, std::move(answers))) {
    reply->answer(false, *error);
    return;
  }
  reply->answer(true, "null");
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

void GtkWebWindow::deliver(std::string event, std::string payload, std::optional<std::string> data,
                           std::function<void()> taken) {
  if (auto send_now =
          gate_.offer(std::move(event), std::move(payload), std::move(data), std::move(taken)))
    send(std::move(*send_now));
}

// A string value that takes `text` over rather than copying it (a terminal's output runs to
// megabytes an event). Not trusted: text that is not UTF-8 reads as empty, as GLib checks it
// where it is read.
GVariant* string_value(std::string text) {
  auto* held = new std::string(std::move(text));
  // Its bytes with the closing NUL are the value's serialised form.
  GBytes* bytes = g_bytes_new_with_free_func(
      held->c_str(), held->size() + 1, +[](gpointer p) { delete static_cast<std::string*>(p); },
      held);
  GVariant* value = g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes, FALSE);
  g_bytes_unref(bytes);
  return value;
}

void GtkWebWindow::send(tolva_desktop::window::events::EventGate::Send event) {
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(event.name.c_str()));
  g_variant_builder_add(&args, "{sv}", "payload", string_value(std::move(event.payload)));
  if (event.data)
    g_variant_builder_add(&args, "{sv}", "data", string_value(std::move(*event.data)));
  struct Call {
    GtkWebWindow* window;
    uint64_t ticket;
  };
  // The payload is an argument of the function, never part of the script's text. The call
  // finishes when what the dispatcher returns has settled: a listener that wants the sender to
  // wait returns a promise.
  webkit_web_view_call_async_javascript_function(
      view_,
      event.data
          ? "if (window.__TOLVA_DISPATCH__) return window.__TOLVA_DISPATCH__(name, payload, data);"
          : "if (window.__TOLVA_DISPATCH__) return window.__TOLVA_DISPATCH__(name, payload);",
      -1, g_variant_builder_end(&args), nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Call> call(static_cast<Call*>(data));
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, &error);
        if (v) g_object_unref(v);
        if (error) g_error_free(error);  // an event the page could not take is dropped
        call->window->gate_.settled(call->ticket);
      },
      new Call{this, event.ticket});
}

void GtkWebWindow::paint_background(const GdkRGBA& colour) {
  background_ = colour;
  webkit_web_view_set_background_color(view_, &colour);
  gchar* text = gdk_rgba_to_string(&colour);
  std::string css = std::string("window { background-color: ") + text + "; }";
  g_free(text);
  gtk_css_provider_load_from_data(background_css_, css.c_str(), -1, nullptr);
  if (cover_) gtk_widget_queue_draw(cover_);
}

void GtkWebWindow::take_background(const std::string& text) {
  std::optional<GdkRGBA> colour = parse_colour(text);
  if (!colour || gdk_rgba_equal(&*colour, &background_)) return;
  paint_background(*colour);
  std::string file = background_file(config_);
  if (file.empty()) return;
  gchar* kept = gdk_rgba_to_string(&*colour);
  // Replaced through a temporary file; a colour that cannot be kept costs one frame next time.
  g_file_set_contents(file.c_str(), kept, -1, nullptr);
  g_free(kept);
}

void GtkWebWindow::show_page() {
  if (!cover_) return;
  gtk_widget_destroy(cover_);
  cover_ = nullptr;
}

void GtkWebWindow::page_ready() {
  for (auto& event : gate_.page_ready()) send(std::move(event));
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
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "tolva");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "tolva");
  webkit_web_context_register_uri_scheme(context, "tolva", &GtkWebWindow::serve, this, nullptr);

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

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "tolva",
                                                                         kBridgeWorld);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "tolvaShell",
                                                                         kBridgeWorld);
  const char* const own_origin[] = {"tolva://localhost/*", nullptr};
  WebKitUserScript* bridge = webkit_user_script_new_for_world(
      kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, own_origin, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  g_signal_connect(content, "script-message-with-reply-received::tolva",
                   G_CALLBACK(&GtkWebWindow::on_ipc), this);
  g_signal_connect(content, "script-message-with-reply-received::tolvaShell",
                   G_CALLBACK(&GtkWebWindow::on_window_op), this);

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

}  // namespace

extern "C" __attribute__((visibility("default"))) RunEnd tolva_run_window(
    const WindowConfig& config, WindowHost& host) {
  GtkWebWindow window(config, host);
  return window.run();
}
