// End-to-end: the fleet table, the decisions inbox and the projects view in the real window, over
// real repositories with session worktrees in a private HOME. Keeps a screenshot of each state.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/src/error.hpp"
#include "tolva-desktop/e2e/cockpit_world.hpp"

namespace tolva_e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

CockpitWorld* world = nullptr;
std::unique_ptr<WebDriverSession> session;
std::unique_ptr<CockpitPage> page;

// Goes to a route of the page the way its own links do.
void go(const std::string& path) {
  page->js(
      "history.pushState(null, '', arguments[0]);"
      "window.dispatchEvent(new PopStateEvent('popstate'));",
      json::array({path}));
}

class Fleet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!can_run()) return;
    world = new CockpitWorld();
    world->start("fleet-e2e");
    session = world->open_window();
    page = std::make_unique<CockpitPage>(*session, *world);
    eventually([] { return page->find("[data-testid=cockpit]").has_value(); }, 15s);
  }

  static void TearDownTestSuite() {
    page.reset();
    session.reset();
    if (world) world->stop();
    delete world;
    world = nullptr;
  }

  void SetUp() override {
    if (!world) GTEST_SKIP() << "Xvfb, WebKitWebDriver or xdotool is missing";
    ASSERT_TRUE(session);
  }
};

TEST_F(Fleet, AnEmptyInboxSaysSo) {
  go("/fleet?view=decisions");
  ASSERT_TRUE(eventually([] {
    auto text = page->js("return document.body.innerText;").get<std::string>();
    return text.find("No open decisions") != std::string::npos;
  })) << page->js("return document.body.innerText;");
  page->screenshot("fleet-inbox-empty");
}

TEST_F(Fleet, TickingRowTwoAndShiftClickingRowFiveSelectsFour) {
  for (int i = 1; i <= 5; i++) page->session_with_work(fmt::format("Fleet task {}", i));
  go("/fleet");
  ASSERT_TRUE(eventually([] {
    return page->js("return document.querySelectorAll('.fleet tbody tr').length;") == 5;
  })) << page->js("return document.body.innerText;");
  page->js("document.querySelectorAll('.fleet tbody input[type=checkbox]')[1].click();");
  page->js(
      "document.querySelectorAll('.fleet tbody input[type=checkbox]')[4].dispatchEvent("
      "new MouseEvent('click', {bubbles: true, cancelable: true, shiftKey: true}));");
  ASSERT_TRUE(eventually([] { return page->text_of(".bulk span") == "4 selected"; }))
      << page->text_of(".bulk span");
  auto ticked = page->js(
      "return [...document.querySelectorAll('.fleet tbody input[type=checkbox]')]"
      ".map((b) => b.checked);");
  EXPECT_EQ(ticked, json::array({false, true, true, true, true}));
  // Every row shows its worktree's +10 −2.
  EXPECT_NE(page->text_of(".fleet tbody tr:first-child").find("+10"), std::string::npos);
  page->screenshot("fleet-four-selected");
}

TEST_F(Fleet, ProjectsCountsEveryProjectAndOneWithoutSessions) {
  page->invoke("set_project_root", {{"path", world->other.string()}});
  page->invoke("set_project_root", {{"path", world->repo.string()}});
  go("/projects");
  ASSERT_TRUE(eventually([] {
    auto text = page->js("return document.body.innerText;").get<std::string>();
    return text.find("2 project(s)") != std::string::npos &&
           text.find("0 session(s)") != std::string::npos;
  })) << page->js("return document.body.innerText;");
  page->screenshot("projects");
  page->js("localStorage.setItem('language', 'ja'); localStorage.setItem('theme', 'light');");
  go("/");
  ASSERT_TRUE(page->reload());
  go("/fleet");
  eventually([] { return page->find(".fleet tbody tr").has_value(); });
  page->screenshot("fleet-ja-light");
  go("/projects");
  eventually([] { return page->find(".card").has_value(); });
  page->screenshot("projects-ja-light");
  page->js("localStorage.setItem('language', 'en'); localStorage.setItem('theme', 'dark');");
}

}  // namespace
}  // namespace tolva_e2e
