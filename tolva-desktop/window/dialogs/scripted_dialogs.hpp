#pragma once
// ScriptedDialogs: the answers an end-to-end test scripts for the folder picker and the
// confirmation prompt, the prompts shown, and the page's answer texts of both dialogs.

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolva_desktop::window::dialogs {

// One of the answers a test queues, as the page's script engine sees it: whether it is truthy
// (what a confirmation takes) and its text when it is a string (what the folder picker takes;
// anything else cancels the picker).
struct ScriptedAnswer {
  bool truthy = false;
  std::optional<std::string> text;
};

// Under automation (TOLVA_AUTOMATION=1) every prompt is recorded, scripted or not, and a prompt
// takes the next answer queued for its dialog instead of showing itself; with none left the real
// dialog shows. Without automation nothing is recorded or taken. Main thread only.
class ScriptedDialogs {
 public:
  explicit ScriptedDialogs(bool automation) : automation_(automation) {}

  // Whether the window operations "automation_queue" and "automation_prompts" exist.
  bool automation() const { return automation_; }

  // "automation_queue": appends `answers` (none: what came was not an array) for the next
  // prompts of `dialog`, "confirm" or "open_folder". The error text for the page, or nothing.
  std::optional<std::string> queue(std::string_view dialog,
                                   std::optional<std::vector<ScriptedAnswer>> answers);

  // A confirmation is asked: the page's answer when one was scripted, else nothing.
  std::optional<std::string> confirm(std::string message, std::string title);
  // The folder picker is asked: the page's answer when one was scripted, else nothing.
  std::optional<std::string> open_folder(std::string title);

  // "automation_prompts": every prompt so far, as JSON text [{dialog, message, title}].
  std::string prompts_json() const;

 private:
  struct Prompt {
    std::string dialog;
    std::string message;
    std::string title;
  };

  bool automation_;
  std::deque<bool> confirm_answers_;
  std::deque<std::optional<std::string>> folder_answers_;
  std::vector<Prompt> prompts_;
};

// The page's answer to a confirmation: true for yes.
std::string confirm_answer(bool yes);
// The page's answer to the folder picker: the folder's path as a JSON string, or null when
// cancelled. `path` is UTF-8.
std::string folder_answer(const std::optional<std::string>& path);

}  // namespace tolva_desktop::window::dialogs
