// The page's requests to the host: a script message handler with reply for its commands ("tolva")
// and one for its window operations ("tolvaShell").
//
// The message handlers live in a script world of their own ("tolva-bridge") whose one script is
// injected into the top frame of the app's own origin only. The page reaches them through DOM
// events (see frontend/src/lib/host.js), so no other frame, and no page on another scheme, can
// post a command. Answers go back as JSON text the page parses itself: a value handed over as an
// object would come with its keys reordered.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "tolva-desktop/window/gtk_web_window.hpp"
#include "tolva-desktop/window/page_message.hpp"

namespace tolva_desktop::window {
namespace {

constexpr const char* kBridgeWorld = "tolva-bridge";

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

constexpr const char* kNotOwnPage = "refused: the message did not come from the app's own page";

}  // namespace

bool GtkWebWindow::own_page() const {
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  return uri && std::string_view(uri).starts_with(kStartUri);
}

std::shared_ptr<PendingReply> GtkWebWindow::from_own_page(JSCValue* message,
                                                          WebKitScriptMessageReply* reply) const {
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
  if (own_page()) return pending;
  pending->answer(false, kNotOwnPage);
  return nullptr;
}

gboolean GtkWebWindow::on_ipc(WebKitUserContentManager*, JSCValue* message,
                              WebKitScriptMessageReply* reply, gpointer self_ptr) {
  auto* self = static_cast<GtkWebWindow*>(self_ptr);
  auto pending = self->from_own_page(message, reply);
  if (!pending) return TRUE;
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
  auto pending = self->from_own_page(message, reply);
  if (!pending) return TRUE;
  self->window_op(property_text(message, "op"), message, pending);
  return TRUE;
}

WebKitUserContentManager* GtkWebWindow::bridge() {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "tolva",
                                                                         kBridgeWorld);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "tolvaShell",
                                                                         kBridgeWorld);
  const char* const own_origin[] = {"tolva://localhost/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new_for_world(
      kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, own_origin, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-with-reply-received::tolva",
                   G_CALLBACK(&GtkWebWindow::on_ipc), this);
  g_signal_connect(content, "script-message-with-reply-received::tolvaShell",
                   G_CALLBACK(&GtkWebWindow::on_window_op), this);
  return content;
}

}  // namespace tolva_desktop::window
