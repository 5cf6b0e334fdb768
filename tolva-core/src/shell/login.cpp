/*
 * Finds a program's path by asking the user's login shell, so that the PATH set in its start-up
 * files counts. The name is checked first, the shell is run under a time and output limit, and the
 * last line it prints is accepted only as an absolute path to an executable file. Failures come
 * back as none. The path of claude is kept under a mutex until it is forgotten.
 */
#include "tolva-core/src/shell/login.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "base/src/error.hpp"
#include "base/src/log.hpp"
#include "base/src/process.hpp"
#include "base/src/unicode.hpp"

namespace tolva_core::shell {

namespace {

// Start-up files may print anything; a path on one line is all we want from the shell.
constexpr size_t kMaxOutput = 1 << 20;

bool is_executable_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The last line that holds more than white space, trimmed.
std::string last_line(std::string_view text) {
  // Walks back from the end: "hello\n/usr/bin/claude\n\n" skips the empty tails and gives
  // /usr/bin/claude.
  while (!text.empty()) {
    size_t nl = text.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? text : text.substr(nl + 1);
    std::string trimmed = base::trim(line);
    if (!trimmed.empty()) return trimmed;
    if (nl == std::string_view::npos) break;
    text = text.substr(0, nl);
  }
  return {};
}

}  // namespace

std::string login_shell() {
  const char* value = std::getenv("SHELL");
  if (value != nullptr && base::is_valid_utf8(value) && !base::trim(value).empty()) return value;
  return "/bin/sh";
}

// The name is pasted into the shell's command text, so a space, quote, semicolon or slash refuses
// it.
bool is_plain_program_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> which_login(std::string_view name) {
  return which_login(name, kLookupTimeout);
}

std::optional<std::string> which_login(std::string_view name, std::chrono::milliseconds limit) {
  if (!is_plain_program_name(name)) return std::nullopt;
  base::ProcessSpec spec;
  spec.argv = {login_shell(), "-lc", "command -v " + std::string(name)};
  spec.in = base::Stdio::Null;
  spec.out = base::Stdio::Pipe;
  spec.err = base::Stdio::Pipe;
  base::Output out;
  try {
    out = base::run(std::move(spec), base::RunLimits{limit, kMaxOutput});
  } catch (const base::Error& e) {
    base::logger().debug("login shell could not start for {}: {}", name, e.what());
    return std::nullopt;
  }
  if (out.timed_out) {
    base::logger().warn("login shell did not answer the look-up of {} within {} ms", name,
                        limit.count());
    return std::nullopt;
  }
  if (!out.status.success()) return std::nullopt;
  std::string path = last_line(base::lossy_utf8(out.out));
  // For an alias or a builtin, command -v prints a definition or a bare name; the leading slash
  // test turns those away.
  if (path.empty() || path.front() != '/' || !is_executable_file(path)) return std::nullopt;
  return path;
}

namespace {

std::mutex found_lock;
std::optional<std::string> found_cli;

}  // namespace

std::optional<std::string> claude_cli_path() {
  std::lock_guard guard(found_lock);
  // Only a hit is kept: after a miss the next call asks the shell again. The mutex is held during
  // the look-up, so other callers wait for its answer instead of starting their own shell.
  if (!found_cli) found_cli = which_login("claude");
  return found_cli;
}

void forget_claude_cli_path() {
  std::lock_guard guard(found_lock);
  found_cli.reset();
}

}  // namespace tolva_core::shell
