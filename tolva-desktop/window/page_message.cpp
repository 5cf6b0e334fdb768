// Reading the page's messages and answering them.
#include "tolva-desktop/window/page_message.hpp"

namespace tolva_desktop::window {

// Copies the text and then frees the original with g_free, so the caller must not use `s`
// afterwards.
std::string take_string(char* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// A missing field, a number and an empty string all give the same empty text; callers that must
// tell them apart need property_present.
std::string property_text(JSCValue* object, const char* name) {
  if (!jsc_value_is_object(object)) return {};
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::string out;
  if (jsc_value_is_string(v)) out = take_string(jsc_value_to_string(v));
  g_object_unref(v);
  return out;
}

// No JavaScript truthiness here: 1 or "true" reads as false, only the boolean true counts.
bool property_true(JSCValue* object, const char* name) {
  if (!jsc_value_is_object(object)) return false;
  JSCValue* v = jsc_value_object_get_property(object, name);
  bool yes = jsc_value_is_boolean(v) && jsc_value_to_boolean(v);
  g_object_unref(v);
  return yes;
}

bool property_present(JSCValue* object, const char* name) {
  if (!jsc_value_is_object(object)) return false;
  JSCValue* v = jsc_value_object_get_property(object, name);
  bool present = !jsc_value_is_undefined(v) && !jsc_value_is_null(v);
  g_object_unref(v);
  return present;
}

// Takes its own references, so the answer can still be given after the message handler has
// returned, for instance from a dialog's response.
PendingReply::PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
    : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}

PendingReply::~PendingReply() {
  webkit_script_message_reply_unref(reply);
  g_object_unref(context);
}

void PendingReply::answer(bool ok, const std::string& text) {
  if (!ok) {
    webkit_script_message_reply_return_error_message(reply, text.c_str());
    return;
  }
  // The value is made in the kept context; the local reference is dropped once the reply has been
  // given it.
  JSCValue* value = jsc_value_new_string(context, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

}  // namespace tolva_desktop::window
