/*
 * Answers the confirmation and the folder picker from a script while automation is on. Queued
 * answers wait in one queue per dialog; a prompt is logged first, then takes the front answer of
 * its own queue and returns it as JSON text for the page. An empty return means no answer was
 * scripted.
 */
#include "tolva-desktop/window/dialogs/scripted_dialogs.hpp"

#include <nlohmann/json.hpp>
#include <utility>

namespace tolva_desktop::window::dialogs {

namespace {

std::string json_text(const nlohmann::ordered_json& value) {
  // Bytes that are not valid UTF-8 become replacement characters; the default handler would throw
  // on them.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::optional<std::string> ScriptedDialogs::queue(
    std::string_view dialog, std::optional<std::vector<ScriptedAnswer>> answers) {
  // Both checks come before the loop, so a refused call leaves the queues as they were.
  if (dialog != "confirm" && dialog != "open_folder")
    return "unknown dialog `" + std::string(dialog) + "`";
  if (!answers) return "answers must be an array";
  for (auto& a : *answers) {
    if (dialog == "confirm")
      confirm_answers_.push_back(a.truthy);
    else
      folder_answers_.push_back(std::move(a.text));
  }
  return std::nullopt;
}

std::optional<std::string> ScriptedDialogs::confirm(std::string message, std::string title) {
  if (!automation_) return std::nullopt;
  prompts_.push_back({"confirm", std::move(message), std::move(title)});
  if (confirm_answers_.empty()) return std::nullopt;
  bool yes = confirm_answers_.front();
  confirm_answers_.pop_front();
  return confirm_answer(yes);
}

std::optional<std::string> ScriptedDialogs::open_folder(std::string title) {
  if (!automation_) return std::nullopt;
  prompts_.push_back({"open_folder", "", std::move(title)});
  if (folder_answers_.empty()) return std::nullopt;
  auto path = std::move(folder_answers_.front());
  folder_answers_.pop_front();
  // A queued cancel comes back as the text "null", which is still an answer, unlike the empty
  // return above.
  return folder_answer(path);
}

std::string ScriptedDialogs::prompts_json() const {
  auto out = nlohmann::ordered_json::array();
  for (const auto& p : prompts_)
    out.push_back({{"dialog", p.dialog}, {"message", p.message}, {"title", p.title}});
  return json_text(out);
}

std::string confirm_answer(bool yes) { return yes ? "true" : "false"; }

std::string folder_answer(const std::optional<std::string>& path) {
  return path ? json_text(*path) : "null";
}

}  // namespace tolva_desktop::window::dialogs
