/*
 * Turns the argument list into either filled options or an early exit with its text and status; it
 * prints nothing and ends nothing itself. One option table drives both the lookup and the two help
 * texts, and value_slot ties each name that takes a value to its field. Parsing runs left to right
 * and stops at the first help, version or error. The pairing of the two MCP options is checked
 * after the loop, so their order does not matter.
 */
#include "tolva-desktop/src/cli/args.hpp"

#include <array>
#include <string_view>

#include "tolva-desktop/src/cli/exit_status.hpp"

namespace tolva_desktop::cli {
namespace {

// The parser runs in the smallest entry, which links nothing but the C++ library; hence plain
// concatenation rather than a formatting library.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

std::string quote(std::string_view text) { return cat({"'", text, "'"}); }

constexpr const char* kAbout = "Tolva Desktop - a cockpit for the coding agents you already use";

// An entry with a value name needs its own branch in value_slot. An entry without one takes the
// flag path in parse_args, which sets mcp_stdio whatever the name, so a second flag needs handling
// there too.
struct OptionDef {
  std::string_view name;        // without the leading "--"
  std::string_view value_name;  // empty for a flag
  std::string_view help;
  std::vector<std::string_view> long_help;  // paragraphs; empty when the same as `help`
};

// Both help texts list the options in this order. The views point at string literals, so they stay
// valid for the whole run.
const std::array<OptionDef, 7>& option_table() {
  static const std::array<OptionDef, 7> table{{
      {"user-id", "USER_ID", "User ID", {}},
      {"question", "QUESTION", "Pre-filled question to ask", {}},
      {"session-id", "SESSION_ID", "Session ID to resume", {}},
      {"lang", "LANG", "Language setting (en, ja, vi, zh, ko)", {}},
      {"cwd", "CWD", "Working directory for the project", {}},
      {"mcp-stdio",
       "",
       "Serve tolva's cockpit tools over MCP on stdin/stdout, then exit",
       {"Serve tolva's cockpit tools over MCP on stdin/stdout, then exit.",
        "Not a mode anyone types. `~/.tolva/cockpit-mcp.json` names this binary with this flag, "
        "and Claude Code — pointed at that file with `--mcp-config` — spawns it per session. "
        "Re-invoking the desktop binary means there is no second executable to ship, sign, "
        "notarize or keep in step with a version.",
        "Requires `--mcp-session`: there is no unscoped stdio server. See "
        "`tolva_core::mcp::serve_stdio`."}},
      {"mcp-session",
       "MCP_SESSION",
       "Which session's pane the MCP server is serving",
       {"Which session's pane the MCP server is serving.",
        "Scopes every answer to that session's repository. Written into the per-session config "
        "by `pty_open`; without it the server would answer with every session tolva knows about, "
        "across every repository, into the context of whatever agent asked."}},
  }};
  return table;
}

// Keeps what follows the last slash: "/usr/bin/tolva-desktop" gives "tolva-desktop". A missing or
// empty argv[0] falls back to the built-in name.
std::string program_name(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return kProgramName;
  std::string_view path = argv[0];
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string usage_line(const std::string& program) {
  return cat({"Usage: ", program, " [OPTIONS]"});
}

std::string option_label(const OptionDef& o) {
  if (o.value_name.empty()) return cat({"--", o.name});
  return cat({"--", o.name, " <", o.value_name, ">"});
}

std::string short_help(const std::string& program) {
  std::string out = cat({kAbout, "\n\n", usage_line(program), "\n\nOptions:\n"});
  auto row = [&](std::string label, std::string_view help) {
    // Pads so the help texts share a column: "    --lang <LANG>" is 17 characters and gets 15
    // spaces. A longer label is kept whole and pushes its text to the right.
    if (label.size() < 32) label.resize(32, ' ');
    out += cat({"  ", label, " ", help, "\n"});
  };
  // The four spaces take the place of "-h, " in the rows below, so the long names line up.
  for (const auto& o : option_table()) row("    " + option_label(o), o.help);
  row("-h, --help", "Print a summary of the options ('--help' shows more)");
  row("-V, --version", "Print version");
  return out;
}

std::string long_help(const std::string& program) {
  std::string out = cat({kAbout, "\n\n", usage_line(program), "\n\nOptions:\n"});
  auto entry = [&](std::string label, const std::vector<std::string_view>& paragraphs) {
    out += cat({"  ", label, "\n"});
    for (size_t i = 0; i < paragraphs.size(); ++i) {
      // The empty line goes between paragraphs only; the one that closes the entry is added after
      // the loop.
      if (i > 0) out += "\n";
      out += cat({"          ", paragraphs[i], "\n"});
    }
    out += "\n";
  };
  for (const auto& o : option_table()) {
    entry("    " + option_label(o),
          o.long_help.empty() ? std::vector<std::string_view>{o.help} : o.long_help);
  }
  entry("-h, --help", {"Print this help ('-h' shows a summary)"});
  entry("-V, --version", {"Print version"});
  out.pop_back();  // no empty line after the last entry
  return out;
}

EarlyExit usage_error(const std::string& program, const std::string& message) {
  return {kExitUsage, "",
          cat({"error: ", message, "\n", usage_line(program),
               "\nTry '--help' for more information.\n"})};
}

// The pointer leads into the caller's Args and is good only while that object lives. It is null
// for a flag or an unknown name; parse_args turns both away before calling, and so uses the result
// unchecked.
std::optional<std::string>* value_slot(Args& args, std::string_view name) {
  if (name == "user-id") return &args.user_id;
  if (name == "question") return &args.question;
  if (name == "session-id") return &args.session_id;
  if (name == "lang") return &args.lang;
  if (name == "cwd") return &args.cwd;
  if (name == "mcp-session") return &args.mcp_session;
  return nullptr;
}

}  // namespace

std::variant<Args, EarlyExit> parse_args(const std::vector<std::string>& argv) {
  const std::string program = program_name(argv);
  Args args;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    // Help and version win over mistakes later in the line but not earlier ones: "-h --nope"
    // prints the summary, "--nope -h" is a usage error.
    if (arg == "-h") return EarlyExit{kExitOk, short_help(program), ""};
    if (arg == "--help") return EarlyExit{kExitOk, long_help(program), ""};
    if (arg == "-V" || arg == "--version") {
      return EarlyExit{kExitOk, cat({kProgramName, " ", kVersion, "\n"}), ""};
    }
    // A bare "--" is refused like a stray word, since no positional arguments are accepted after
    // it.
    if (!arg.starts_with("--") || arg == "--") {
      return usage_error(program, cat({"unexpected argument ", quote(arg)}));
    }
    std::string_view body = std::string_view(arg).substr(2);
    std::optional<std::string> inline_value;
    // Only the first "=" splits: "--question=a=b" gives the value "a=b", and "--cwd=" gives an
    // empty value, not a missing one.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      inline_value = std::string(body.substr(eq + 1));
      body = body.substr(0, eq);
    }
    const OptionDef* def = nullptr;
    for (const auto& o : option_table()) {
      if (o.name == body) def = &o;
    }
    if (!def) {
      return usage_error(program, cat({"unknown option ", quote(cat({"--", body}))}));
    }
    if (def->value_name.empty()) {
      if (inline_value) {
        return usage_error(program, cat({quote(cat({"--", body})), " takes no value"}));
      }
      if (args.mcp_stdio) {
        return usage_error(program, cat({quote(cat({"--", body})), " given more than once"}));
      }
      args.mcp_stdio = true;
      continue;
    }
    std::optional<std::string>* slot = value_slot(args, body);
    // Presence marks a repeat, not the text, so "--lang= --lang ja" is refused although the first
    // value was empty.
    if (slot->has_value()) {
      return usage_error(program, cat({quote(option_label(*def)), " given more than once"}));
    }
    // A next word that starts with "-" is taken for an option, except "-" alone: "--question -5"
    // is an error while "--question=-5" gives "-5". Taking the next word also advances i, so the
    // loop does not read it again as an option.
    if (inline_value) {
      *slot = std::move(inline_value);
    } else if (i + 1 < argv.size() && !(argv[i + 1].starts_with("-") && argv[i + 1].size() > 1)) {
      *slot = argv[++i];
    } else {
      return usage_error(program, cat({quote(option_label(*def)), " needs a value"}));
    }
  }
  // Presence is enough here: an empty session ID satisfies the pair.
  if (args.mcp_stdio && !args.mcp_session) {
    return usage_error(program, "'--mcp-stdio' requires '--mcp-session <MCP_SESSION>'");
  }
  if (args.mcp_session && !args.mcp_stdio) {
    return usage_error(program, "'--mcp-session <MCP_SESSION>' requires '--mcp-stdio'");
  }
  return args;
}

}  // namespace tolva_desktop::cli
