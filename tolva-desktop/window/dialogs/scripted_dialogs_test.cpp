// Scripted answers of the native dialogs and the record of their prompts.
#include "tolva-desktop/window/dialogs/scripted_dialogs.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tolva_desktop::window::dialogs {
namespace {

using nlohmann::json;

// An answer with no text, standing for script values such as 0, null or true.
ScriptedAnswer truthy(bool t) { return {t, std::nullopt}; }
// An empty string is falsy, as in the page's script. Braced initialisers run left to right, so the
// emptiness is read before the string is moved away.
ScriptedAnswer text(std::string s) { return {!s.empty(), std::move(s)}; }

TEST(ScriptedDialogsTest, EachDialogTakesItsOwnAnswersInOrderThenShowsItself) {
  ScriptedDialogs dialogs(true);
  ASSERT_EQ(dialogs.queue("confirm", std::vector{truthy(true), truthy(false)}), std::nullopt);
  ASSERT_EQ(dialogs.queue("open_folder", std::vector{text("/work/a"), truthy(false)}),
            std::nullopt);
  // A second call appends behind what is still queued, so the confirmations below read true,
  // false, true.
  ASSERT_EQ(dialogs.queue("confirm", std::vector{truthy(true)}), std::nullopt);

  // The picker's answer carries its JSON quotes, while a confirmation's is a bare true or false.
  EXPECT_EQ(dialogs.open_folder("Choose"), R"("/work/a")");
  EXPECT_EQ(dialogs.confirm("Merge this?", "Merge"), "true");
  EXPECT_EQ(dialogs.confirm("Discard this?", ""), "false");
  EXPECT_EQ(dialogs.open_folder(""), "null");  // an answer that is no text cancels
  EXPECT_EQ(dialogs.confirm("Delete this?", ""), "true");
  // Nothing left: the real dialogs show, and are recorded all the same.
  EXPECT_EQ(dialogs.confirm("Again?", ""), std::nullopt);
  EXPECT_EQ(dialogs.open_folder("Again"), std::nullopt);

  // Compared as exact text, which also fixes the key order and the absence of spaces. The seven
  // prompts stand in the order they were asked across both dialogs, the two unanswered ones last.
  EXPECT_EQ(dialogs.prompts_json(),
            R"([{"dialog":"open_folder","message":"","title":"Choose"},)"
            R"({"dialog":"confirm","message":"Merge this?","title":"Merge"},)"
            R"({"dialog":"confirm","message":"Discard this?","title":""},)"
            R"({"dialog":"open_folder","message":"","title":""},)"
            R"({"dialog":"confirm","message":"Delete this?","title":""},)"
            R"({"dialog":"confirm","message":"Again?","title":""},)"
            R"({"dialog":"open_folder","message":"","title":"Again"}])");
}

TEST(ScriptedDialogsTest, AConfirmationTakesTruthinessAndThePickerOnlyText) {
  ScriptedDialogs dialogs(true);
  // What the page may queue, as the script engine reads it: "yes", 0, null, "".
  ASSERT_EQ(
      dialogs.queue("confirm", std::vector{text("yes"), truthy(false), truthy(false), text("")}),
      std::nullopt);
  // Only the truthy flag counts here: "yes" gives true, while the empty string in fourth place
  // gives false although it has text.
  EXPECT_EQ(dialogs.confirm("a", ""), "true");
  EXPECT_EQ(dialogs.confirm("b", ""), "false");
  EXPECT_EQ(dialogs.confirm("c", ""), "false");
  EXPECT_EQ(dialogs.confirm("d", ""), "false");
  // For the picker the presence of text decides, not its truthiness: a truthy value without text
  // cancels, and an empty string is passed on as an empty path.
  ASSERT_EQ(dialogs.queue("open_folder", std::vector{truthy(true), text("")}), std::nullopt);
  EXPECT_EQ(dialogs.open_folder(""), "null");
  EXPECT_EQ(dialogs.open_folder(""), R"("")");
}

TEST(ScriptedDialogsTest, TextsTravelAsJsonThatReadsBackTheSame) {
  ScriptedDialogs dialogs(true);
  // Mixes what JSON must escape (quotes, backslash, tab, newline, a control byte) with non-ASCII
  // text, which is written out unescaped.
  const std::string path = "/home/ü/\"quoted\" \\ back\tslash\n\x01 日本";
  ASSERT_EQ(dialogs.queue("open_folder", std::vector{text(path)}), std::nullopt);
  // Parsing before comparing checks the value that arrives, whichever escape form the writer
  // picked.
  EXPECT_EQ(json::parse(*dialogs.open_folder("Pick \"one\"")), path);
  // No confirmation is scripted, so the result is empty and ignored; the call is made for the
  // record it leaves.
  dialogs.confirm("Line one\nline <two> & \"three\"", "Tïtle");
  EXPECT_EQ(json::parse(dialogs.prompts_json()),
            json::parse(R"([{"dialog":"open_folder","message":"","title":"Pick \"one\""},)"
                        R"({"dialog":"confirm","message":"Line one\nline <two> & \"three\"",)"
                        R"("title":"Tïtle"}])"));
  EXPECT_EQ(folder_answer(std::nullopt), "null");
  EXPECT_EQ(json::parse(folder_answer(path)), path);
}

TEST(ScriptedDialogsTest, RefusesAnUnknownDialogFirstThenAnswersThatAreNoList) {
  ScriptedDialogs dialogs(true);
  EXPECT_EQ(dialogs.queue("alert", std::vector{truthy(true)}), "unknown dialog `alert`");
  // Both arguments are wrong here, and the dialog's name is the one reported because it is checked
  // first.
  EXPECT_EQ(dialogs.queue("alert", std::nullopt), "unknown dialog `alert`");
  EXPECT_EQ(dialogs.queue("confirm", std::nullopt), "answers must be an array");
  EXPECT_EQ(dialogs.queue("open_folder", std::nullopt), "answers must be an array");
  // Nothing refused was queued.
  EXPECT_EQ(dialogs.confirm("a", ""), std::nullopt);
  // Asked separately because each dialog has its own queue, and a refused call must have left both
  // empty.
  EXPECT_EQ(dialogs.open_folder(""), std::nullopt);
}

TEST(ScriptedDialogsTest, WithoutAutomationEveryPromptShowsAndNoneIsRecorded) {
  ScriptedDialogs dialogs(false);
  EXPECT_FALSE(dialogs.automation());
  EXPECT_EQ(dialogs.confirm("Merge this?", "Merge"), std::nullopt);
  EXPECT_EQ(dialogs.open_folder("Choose"), std::nullopt);
  // With no prompts the text is still an empty array rather than null, since the output starts out
  // as an array.
  EXPECT_EQ(dialogs.prompts_json(), "[]");
}

}  // namespace
}  // namespace tolva_desktop::window::dialogs
