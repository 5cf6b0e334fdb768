#pragma once
// The cockpit's end-to-end world: the shared harness's X server, driver and private HOME, with two
// real repositories and the fake agent CLI on the login PATH; and the page operations the
// cockpit's tests and benchmark drive the window with.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tolva-desktop/e2e/harness.hpp"
#include "tolva-desktop/e2e/webdriver.hpp"

namespace tolva_e2e {

// WebDriver's key codes for the keys the cockpit binds.
extern const char* const kControl;
extern const char* const kEnter;
extern const char* const kEscape;

// Polls `pred` (a thrown base::Error counts as not yet) until it holds or the time is up.
bool eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

struct CockpitWorld {
  World harness;
  std::filesystem::path repo;   // the project the window opens on, on branch main
  std::filesystem::path other;  // a second project

  // Throws base::Error when the X server or the driver does not come up.
  void start(const std::string& name);
  void stop() { harness.stop(); }
  std::unique_ptr<WebDriverSession> open_window() {
    return harness.open_window({"--cwd", repo.string()});
  }
};

// What a test does with the page: commands, the host's window operations, elements and keys.
class CockpitPage {
 public:
  CockpitPage(WebDriverSession& session, const CockpitWorld& world)
      : session_(session), world_(world) {}

  // A command through the page's host.js; throws base::Error with its error text.
  nlohmann::json invoke(const std::string& cmd,
                        const nlohmann::json& args = nlohmann::json::object());
  nlohmann::json automation(const std::string& call, const nlohmann::json& args);
  // Queues the answers of the next native confirmations; the prompts shown so far.
  void answer_confirmations(const std::vector<bool>& answers);
  nlohmann::json prompts();

  nlohmann::json js(const std::string& script,
                    const nlohmann::json& args = nlohmann::json::array());
  std::optional<std::string> find(const std::string& css);
  std::string must_find(const std::string& css);
  void click(const std::string& css);
  void type_into(const std::string& css, const std::string& text);
  // Presses keys together: the first ones held while the last is pressed.
  void press(const std::vector<std::string>& keys);
  std::string text_of(const std::string& css);
  // The session terminal's visible rows, trailing blanks removed; whether one of them is `line`;
  // all of them, each ended by a line break.
  std::vector<std::string> terminal_rows();
  bool terminal_shows(const std::string& line);
  std::string terminal_text();
  // Whether the shell's prompt ("$", or "#" for root) ends the last row written.
  bool terminal_prompt_shown();
  // The session id of the sidebar's selected row, or "".
  std::string selected_row();
  void screenshot(const std::string& name);
  // Loads the page again, so it reads what the test stored behind its back; false when the
  // sidebar shows no session within `limit`.
  bool reload(std::chrono::milliseconds limit = std::chrono::seconds(10));

  // A session with its own worktree whose notes.txt lost two lines and gained ten: +10 -2.
  std::string session_with_work(const std::string& title);
  std::vector<std::string> session_ids();
  bool has_branch(const std::string& branch);

 private:
  WebDriverSession& session_;
  const CockpitWorld& world_;
};

// One cockpit window on a world of its own, as the cases of a suite or the runs of a benchmark
// share it.
struct CockpitWindow {
  CockpitWorld world;
  std::unique_ptr<WebDriverSession> session;
  std::unique_ptr<CockpitPage> page;

  // Starts the world named `name`, lets `prepare` change its home, opens the window on its
  // project and waits up to 15 s for the cockpit; when it does not come, keeps the screenshot
  // "never-shown", prints the page's text and returns false. Throws base::Error when the X server
  // or the driver does not come up.
  bool open(const std::string& name, const std::function<void(CockpitWorld&)>& prepare = {});
  ~CockpitWindow();
};

// The window every case of the suite shares (one suite to an executable): null until
// open_cockpit_suite, and where the window cannot run on this machine.
extern CockpitWorld* world;
extern CockpitPage* page;

// Opens the suite's window (see CockpitWindow::open); nothing where can_run() is false.
void open_cockpit_suite(const std::string& name);
void close_cockpit_suite();

// A suite's fixture: a suite opens the window in its SetUpTestSuite and this closes it after the
// last case. A case is skipped where the window cannot run and fails when the page shows no top
// bar (an earlier case left it broken).
class CockpitSuite : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { close_cockpit_suite(); }
  void SetUp() override;
};

}  // namespace tolva_e2e
