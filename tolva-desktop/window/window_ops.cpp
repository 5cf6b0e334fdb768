// The window operations the page asks for by name through its "tolvaShell" bridge: dragging and
// maximising the window, the folder picker and the confirmation prompt (or their scripted answers
// under automation), the page's background and first paint, the clipboard and primary selection,
// and the link opener.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tolva-desktop/window/dialogs/scripted_dialogs.hpp"
#include "tolva-desktop/window/gtk_web_window.hpp"
#include "tolva-desktop/window/page_message.hpp"

namespace tolva_desktop::window {
namespace {

// The system clipboard, or the X primary selection (what was last selected, which a middle click
// pastes) when `message` says {primary: true}.
GtkClipboard* clipboard_of(JSCValue* message) {
  // Only a boolean true selects the primary selection; a message without the field uses the
  // clipboard.
  return gtk_clipboard_get(property_true(message, "primary") ? GDK_SELECTION_PRIMARY
                                                             : GDK_SELECTION_CLIPBOARD);
}

}  // namespace

// Each branch either answers here or moves `reply` into a method that answers it, perhaps much
// later. After such a move `reply` is empty in this function and must not be used.
void GtkWebWindow::window_op(const std::string& op, JSCValue* message,
                             std::shared_ptr<PendingReply> reply) {
  GtkWindow* window = GTK_WINDOW(window_);
  if (op == "start_dragging") {
    GdkWindow* gdk = gtk_widget_get_window(window_);
    GdkDevice* pointer =
        gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(gdk)));
    gint x = 0, y = 0;
    // The drag needs the pointer's position in root window coordinates, and the message brings
    // none, so the device is asked for it.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // Button 1 is the one whose release ends the drag. The page is answered at once, without
    // waiting for that release.
    gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
    // Results travel as JSON text, so an operation with nothing to return answers "null".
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
    // Sends the events the gate hands back for a page that is now ready, before the page gets its
    // answer.
    page_ready();
    reply->answer(true, "null");
  } else if (op == "background") {
    take_background(property_text(message, "color"));
    reply->answer(true, "null");
  } else if (op == "painted") {
    show_page();
    reply->answer(true, "null");
  } else if (op == "automation_queue" && dialogs_.automation()) {
    // Without automation both automation operations fall through to the last branch and are
    // refused as unknown. The check is made here and not repeated in automation_queue.
    automation_queue(message, std::move(reply));
  } else if (op == "automation_prompts" && dialogs_.automation()) {
    reply->answer(true, dialogs_.prompts_json());
  } else if (op == "clipboard_write") {
    std::string text = property_text(message, "text");
    // The length is in bytes, not characters: "é" counts as 2.
    gtk_clipboard_set_text(clipboard_of(message), text.c_str(), static_cast<gint>(text.size()));
    reply->answer(true, "null");
  } else if (op == "clipboard_read") {
    read_clipboard(message, std::move(reply));
  } else if (op == "open_url") {
    open_url(message, std::move(reply));
  } else {
    reply->answer(false, "unknown window operation `" + op + "`");
  }
}

void GtkWebWindow::open_url(JSCValue* message, std::shared_ptr<PendingReply> reply) {
  std::string url = property_text(message, "url");
  // The host decides before the toolkit sees the address. A missing or non-text `url` arrives here
  // as an empty string and is put to the same question.
  if (!host_.may_open_url(url)) {
    reply->answer(false, "only http and https links can be opened");
    return;
  }
  GError* error = nullptr;
  if (!gtk_show_uri_on_window(GTK_WINDOW(window_), url.c_str(), GDK_CURRENT_TIME, &error)) {
    // The message is copied before the error that owns it is freed.
    std::string text = error ? error->message : "cannot open the link";
    if (error) g_error_free(error);
    reply->answer(false, text);
    return;
  }
  reply->answer(true, "null");
}

void GtkWebWindow::open_folder(JSCValue* message, std::shared_ptr<PendingReply> reply) {
  std::string title = property_text(message, "title");
  // A scripted answer is sent as it is and no chooser appears; without one the real chooser opens.
  if (auto scripted = dialogs_.open_folder(title)) {
    reply->answer(true, *scripted);
    return;
  }
  // The native chooser is not a widget, so no parent owns it: the reference taken here lasts until
  // the response handler drops it.
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.empty() ? "Choose a folder" : title.c_str(), GTK_WINDOW(window_),
      GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  // A signal handler carries one plain pointer, so the shared pointer itself moves to the heap and
  // keeps the reply alive while the dialog is open.
  auto* held = new std::shared_ptr<PendingReply>(std::move(reply));
  g_signal_connect(chooser, "response",
                   G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     // Takes the heap copy back, so it is deleted on every way out. The handler
                     // must therefore run only once for each dialog.
                     std::unique_ptr<std::shared_ptr<PendingReply>> r(
                         static_cast<std::shared_ptr<PendingReply>*>(data));
                     bool ok = true;
                     // Cancelling is not an error: any response but accept resolves the page's
                     // promise with null.
                     std::string result = "null";
                     if (response == GTK_RESPONSE_ACCEPT) {
                       // The path as the file system names it, never its display name, which
                       // may differ from it and name another folder. A name that is not UTF-8
                       // cannot travel as the page's text: refused rather than changed.
                       char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
                       if (file && g_utf8_validate(file, -1, nullptr)) {
                         result = tolva_desktop::window::dialogs::folder_answer(file);
                       } else if (file) {
                         // The display name replaces what cannot be shown, so it is valid text,
                         // good enough for the error message but not as a path.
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
                     // Comes last, as the file name is read from the chooser above.
                     g_object_unref(dialog);
                   }),
                   held);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void GtkWebWindow::confirm(JSCValue* message, std::shared_ptr<PendingReply> reply) {
  std::string text = property_text(message, "message");
  std::string title = property_text(message, "title");
  // As in open_folder, a scripted answer takes the place of the dialog.
  if (auto scripted = dialogs_.confirm(text, title)) {
    reply->answer(true, *scripted);
    return;
  }
  // The text goes through "%s" because the function expects a printf format: a message such as
  // "50% done" would otherwise be read as one.
  GtkWidget* dialog =
      gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                             GTK_BUTTONS_YES_NO, "%s", text.c_str());
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  auto* held = new std::shared_ptr<PendingReply>(std::move(reply));
  // Closing the dialog with Escape or from its title bar also gives a response, one that is not
  // YES, so it counts as a refusal and the page still gets its answer.
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     std::unique_ptr<std::shared_ptr<PendingReply>> r(
                         static_cast<std::shared_ptr<PendingReply>*>(data));
                     (*r)->answer(true, tolva_desktop::window::dialogs::confirm_answer(
                                            response == GTK_RESPONSE_YES));
                     // GTK keeps its own reference to a top-level window, so the dialog has to be
                     // destroyed explicitly.
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   held);
  // Returns at once, with no nested event loop; the answer comes from the handler above.
  gtk_widget_show(dialog);
}

void GtkWebWindow::read_clipboard(JSCValue* message, std::shared_ptr<PendingReply> reply) {
  auto* held = new std::shared_ptr<PendingReply>(std::move(reply));
  // The text may have to come from another program, so it is requested without blocking the main
  // thread, and the reply waits on the heap until the callback takes it.
  gtk_clipboard_request_text(
      clipboard_of(message),
      +[](GtkClipboard*, const gchar* text, gpointer data) {
        std::unique_ptr<std::shared_ptr<PendingReply>> r(
            static_cast<std::shared_ptr<PendingReply>*>(data));
        std::string json = "null";
        // Null means the clipboard is empty or holds no text, and the page gets null. An empty
        // text is different and gives a pair of quotes.
        if (text) {
          // The script engine does the JSON quoting, so quotes, backslashes and line breaks come
          // out escaped: a"b becomes "a\"b". The value is made in the context that the reply keeps
          // alive.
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
  // A missing field reads as undefined, which is not an array, so `answers` stays unset. An empty
  // array gives a set but empty list, and queue can tell the two apart.
  JSCValue* list = jsc_value_object_get_property(message, "answers");
  if (jsc_value_is_array(list)) {
    answers.emplace();
    JSCValue* length = jsc_value_object_get_property(list, "length");
    int n = jsc_value_to_int32(length);
    g_object_unref(length);
    for (int i = 0; i < n; ++i) {
      JSCValue* v = jsc_value_object_get_property_at_index(list, static_cast<guint>(i));
      // The reference holds only until the next emplace_back, which may move the elements, so it
      // is used within this turn alone.
      auto& answer = answers->emplace_back();
      // JavaScript truthiness, unlike property_true. For ["/tmp/a", true, ""] the entries are
      // truthy with text "/tmp/a", truthy with no text set, and falsy with empty text.
      answer.truthy = jsc_value_to_boolean(v);
      if (jsc_value_is_string(v)) answer.text = take_string(jsc_value_to_string(v));
      g_object_unref(v);
    }
  }
  g_object_unref(list);
  std::string dialog = property_text(message, "dialog");
  // A value returned by queue is the error text, which rejects the page's promise; nothing
  // returned means the answers were accepted.
  if (auto error = dialogs_.queue(dialog, std::move(answers))) {
    reply->answer(false, *error);
    return;
  }
  reply->answer(true, "null");
}

}  // namespace tolva_desktop::window
