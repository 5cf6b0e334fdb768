// Events into the page: offered to the event gate, which says what goes now and what waits for
// the page, and sent as arguments of a call of the page's dispatcher.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tolva-desktop/window/events/event_gate.hpp"
#include "tolva-desktop/window/gtk_web_window.hpp"

namespace tolva_desktop::window {
namespace {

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

}  // namespace

void GtkWebWindow::emit(std::string event, std::string payload_json) {
  emit_paced(std::move(event), std::move(payload_json), std::nullopt, nullptr);
}

void GtkWebWindow::emit_paced(std::string event, std::string payload_json,
                              std::optional<std::string> data, std::function<void()> taken) {
  post([this, event = std::move(event), payload = std::move(payload_json), data = std::move(data),
        taken = std::move(taken)]() mutable {
    deliver(std::move(event), std::move(payload), std::move(data), std::move(taken));
  });
}

void GtkWebWindow::deliver(std::string event, std::string payload, std::optional<std::string> data,
                           std::function<void()> taken) {
  if (auto send_now =
          gate_.offer(std::move(event), std::move(payload), std::move(data), std::move(taken)))
    send(std::move(*send_now));
}

void GtkWebWindow::send(events::EventGate::Send event) {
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

void GtkWebWindow::page_ready() {
  for (auto& event : gate_.page_ready()) send(std::move(event));
}

}  // namespace tolva_desktop::window
