#pragma once
// A message from the page's bridge as the window layer reads it, and the answer it owes.

#include <webkit2/webkit2.h>

#include <string>

namespace tolva_desktop::window {

// Takes over a string the toolkit allocated; null reads as empty.
std::string take_string(char* s);

// A field of the message object: its text (empty when it is not a string), whether it is true,
// whether it is there at all (neither undefined nor null).
std::string property_text(JSCValue* object, const char* name);
bool property_true(JSCValue* object, const char* name);
bool property_present(JSCValue* object, const char* name);

// A pending answer to the page: the reply object and the script context its value belongs to.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;

  PendingReply(WebKitScriptMessageReply* r, JSCContext* c);
  ~PendingReply();
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  // `text` is the result's JSON text when ok, else the error text that rejects the promise.
  // The JSON goes as text: the page parses it, so objects keep the back end's key order.
  void answer(bool ok, const std::string& text);
};

}  // namespace tolva_desktop::window
