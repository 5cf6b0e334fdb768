#pragma once
// The command line of tolva-desktop: its options, help and version texts, and usage errors.

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tolva_desktop::cli {

inline constexpr const char* kProgramName = "tolva-desktop";
inline constexpr const char* kVersion = "0.25.1";

// The parsed options, in the order of the option table.
struct Args {
  std::optional<std::string> user_id;
  std::optional<std::string> question;
  std::optional<std::string> session_id;
  std::optional<std::string> lang;
  std::optional<std::string> cwd;
  bool mcp_stdio = false;
  std::optional<std::string> mcp_session;
};

// The parser's answer when the process ends without running: the text for standard output or
// standard error and the exit status (0 for help and version, 2 for a usage error).
struct EarlyExit {
  int status = 0;
  std::string out;
  std::string err;
};

// Parses the whole argument list (argv[0] is the program's path; its file name is the name shown
// in usage lines). Values are taken as given, the empty text included; only the option table and
// the mutual requirement of --mcp-stdio and --mcp-session are checked.
std::variant<Args, EarlyExit> parse_args(const std::vector<std::string>& argv);

}  // namespace tolva_desktop::cli
