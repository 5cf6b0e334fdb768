/*
 * Builds a private desktop for each suite out of child processes and drives the real application
 * on it. World::start() lays out the HOME folder, then brings up the X server, then the driver, in
 * that order because env() hands the display and HOME to what comes after. Windows are opened
 * through the driver's port and found again from outside, by scanning /proc or asking xdotool, so
 * a check on them does not depend on the session still answering. stop() undoes it all and deletes
 * HOME last.
 */
#include "tolva-desktop/e2e/harness.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "base/src/error.hpp"

namespace tolva_e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool on_path(const std::string& program) {
  try {
    // `command -v` is built into the shell, hence sh. The name is pasted into the script unquoted,
    // so pass a plain command name.
    return base::run({.argv = {"sh", "-c", "command -v " + program}}).status.success();
  } catch (const base::Error&) {
    return false;
  }
}

std::filesystem::path desktop_binary() { return TOLVA_DESKTOP_BIN; }

bool can_run() { return on_path("Xvfb") && on_path("WebKitWebDriver") && on_path("xdotool"); }

std::map<std::string, std::optional<std::string>> World::env() const {
  // By the XDG rules the config, cache and data folders fall under HOME only while their variables
  // are unset; state_file() counts on that.
  return {{"DISPLAY", display},
          {"HOME", home.string()},
          {"TOLVA_AUTOMATION", "1"},
          // Terminals kept by tmux live on a server of the test's own, which ends with it.
          {"TMUX_TMPDIR", (home / "tmux").string()},
          {"XDG_CONFIG_HOME", std::nullopt},
          {"XDG_CACHE_HOME", std::nullopt},
          {"XDG_DATA_HOME", std::nullopt},
          {"WAYLAND_DISPLAY", std::nullopt}};
}

void World::start(const std::string& name) {
  // The pid keeps test processes running at the same time apart; a folder left by an earlier
  // process with the same pid is cleared next.
  home = fs::temp_directory_path() / fmt::format("tolva-{}-{}", name, ::getpid());
  fs::remove_all(home);
  fs::create_directories(home);
  fs::create_directories(home / "tmux");
  artifacts = TOLVA_E2E_ARTIFACTS;
  binary = TOLVA_DESKTOP_BIN;
  fs::create_directories(artifacts);

  // -displayfd picks a free display and tells us its number.
  xvfb = base::Process::spawn(
      {.argv = {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1600x1000x24"},
       .out = base::Stdio::Pipe,
       .err = base::Stdio::Null,
       .new_process_group = true});
  base::LineReader lines(xvfb->stdout_fd(), 64);
  std::string line;
  // Blocks until Xvfb writes its number, which it does once it accepts clients; if it exits first
  // the pipe closes without a line.
  if (lines.next(line) != base::LineReader::Status::Line) throw base::Error("Xvfb did not start");
  // "99" becomes ":99". Set before start_driver(), whose env() reads it.
  display = ":" + line;
  start_driver();
}

void World::start_driver() {
  driver.reset();
  port = free_port();
  // The driver's folder is the one every application it starts inherits: the test's HOME, so
  // that a window opened without --cwd never takes the checkout the tests run from as its project.
  base::ProcessSpec spec{.argv = {"WebKitWebDriver", fmt::format("--port={}", port)},
                         .cwd = home,
                         .env = env(),
                         .out = base::Stdio::Null,
                         .err = base::Stdio::Null,
                         .new_process_group = true};
  driver = base::Process::spawn(spec);
  // spawn() returns before the driver listens, so a refused connection counts as "not yet" and is
  // polled again.
  bool up = wait_until(
      [&] {
        try {
          return http_request(port, "GET", "/status").status == 200;
        } catch (const base::Error&) {
          return false;
        }
      },
      10s);
  if (!up) throw base::Error("WebKitWebDriver did not answer");
}

void World::stop() {
  driver.reset();
  xvfb.reset();
  if (on_path("tmux")) {
    try {
      // Has to run before HOME is removed: the server's socket lies under it, and env() is what
      // points tmux there.
      base::run({.argv = {"tmux", "kill-server"}, .env = env()});
    } catch (const base::Error&) {
      // No server was started, or it is gone already.
    }
  }
  std::error_code ec;
  // With an error code the removal does not throw, so teardown finishes even if some files stay.
  fs::remove_all(home, ec);
}

std::unique_ptr<WebDriverSession> World::open_window(const std::vector<std::string>& args) {
  nlohmann::json caps = {
      {"capabilities",
       {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
  try {
    return std::make_unique<WebDriverSession>(port, caps);
  } catch (const base::Error& e) {
    // Seen once in a loaded run: a driver that never answered a new session after an earlier
    // one had ended. The application it may have started goes, and a fresh driver gets one
    // more try; said on the output so that a run shows it.
    std::printf("no session from WebKitWebDriver (%s); trying once more with a fresh driver\n",
                e.what());
    // Takes every window of this HOME, not just the one that failed to open.
    for (int pid : app_processes()) ::kill(pid, SIGKILL);
    wait_until([&] { return app_processes().empty(); }, std::chrono::seconds(10));
    start_driver();
    // A second failure goes to the caller.
    return std::make_unique<WebDriverSession>(port, caps);
  }
}

std::vector<int> World::app_processes() const {
  std::vector<int> pids;
  std::error_code ec;
  // The /proc exe link holds a resolved path, so the build's path is resolved too. A script set as
  // `binary` is not matched, but the application it runs is.
  const fs::path app = fs::weakly_canonical(TOLVA_DESKTOP_BIN, ec);
  const std::string marker = "HOME=" + home.string();
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only process folders pass: "1234" does, "self" does not.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    if (fs::read_symlink(entry.path() / "exe", link_ec) != app || link_ec) continue;
    std::ifstream environ(entry.path() / "environ", std::ios::binary);
    std::string variable;
    // Entries in environ end in a NUL, and comparing whole entries keeps one HOME from matching
    // another that merely starts the same.
    while (std::getline(environ, variable, '\0')) {
      if (variable == marker) {
        pids.push_back(std::stoi(name));
        break;
      }
    }
  }
  return pids;
}

int World::app_process() const {
  const std::vector<int> apps = app_processes();
  // With 100 (parent 50) and 101 (parent 100) both listed, 100 is returned, as 50 is not in the
  // list.
  for (const base::ProcessInfo& process : base::list_processes()) {
    if (std::find(apps.begin(), apps.end(), process.pid) != apps.end() &&
        std::find(apps.begin(), apps.end(), process.ppid) == apps.end()) {
      return process.pid;
    }
  }
  return 0;
}

bool World::close_window(std::unique_ptr<WebDriverSession>& session,
                         std::chrono::milliseconds timeout) {
  session.reset();
  // Both are needed, since a window can vanish before its process has exited.
  return wait_until([&] { return window_id().empty() && app_processes().empty(); }, timeout);
}

base::Output World::xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  return base::run({.argv = args, .env = env()});
}

std::string World::window_id() {
  auto out = xdotool({"search", "--name", fmt::format("^{}$", kWindowTitle)});
  // xdotool prints one id per line: "123\n456\n" gives "123", and no match gives an empty string.
  return out.out.substr(0, out.out.find('\n'));
}

fs::path World::state_file() const {
  return home / ".config" / "com.quorlin.tolva-desktop" / ".window-state.json";
}

Invoked invoke(WebDriverSession& session, const std::string& cmd, const nlohmann::json& args) {
  // WebDriver appends the `done` callback after the given arguments. Calling it on rejection too
  // makes a failed command come back as ok=false instead of running into the script timeout.
  auto r = session.execute_async(
      "const [cmd, args, done] = arguments;"
      "window.__TOLVA__.invoke(cmd, args).then("
      "  (value) => done({ ok: true, value }),"
      "  (error) => done({ ok: false, error: String(error) }));",
      nlohmann::json::array({cmd, args}));
  Invoked out;
  out.ok = r.value("ok", false);
  if (out.ok)
    out.value = r["value"];
  else
    out.error = r.value("error", "");
  return out;
}

bool wait_for(WebDriverSession& session, const std::string& expression,
              std::chrono::milliseconds timeout) {
  return wait_until(
      [&] {
        try {
          // `!!` reduces the answer to a plain boolean, so an object such as window.__TOLVA__
          // compares equal to true. The text must be a single expression without a semicolon.
          return session.execute("return !!(" + expression + ");") == true;
        } catch (const base::Error&) {
          return false;  // a page still loading has no document to ask yet
        }
      },
      timeout);
}

fs::path keep_screenshot(WebDriverSession& session, const World& world, const std::string& name) {
  fs::path file = world.artifacts / (name + ".png");
  // The temporary stream closes at the end of this statement, so the file is written out before
  // its path is printed. An existing file of that name is replaced.
  std::ofstream(file, std::ios::binary) << session.screenshot_png();
  std::printf("screenshot: %s\n", file.c_str());
  return file;
}

}  // namespace tolva_e2e
