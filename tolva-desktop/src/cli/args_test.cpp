/*
 * Checks the command line at three levels: the parser called directly, the MCP mode run with a
 * lambda as its server, and the built executable run as a child process. The parser tests look at
 * fields and message texts, and the last tests confirm that the same texts and statuses come out
 * of a real process on the right stream.
 */
#include "tolva-desktop/src/cli/args.hpp"

#include <gtest/gtest.h>

#include "base/src/error.hpp"
#include "base/src/process.hpp"
#include "tolva-desktop/src/cli/entry.hpp"

namespace tolva_desktop::cli {
namespace {

// Puts a full path in front, so each case lists only what a user types and the usage line has to
// show the name without its directory.
std::variant<Args, EarlyExit> parse(std::vector<std::string> rest) {
  rest.insert(rest.begin(), "/usr/bin/tolva-desktop");
  return parse_args(rest);
}

TEST(ArgsTest, ReadsEveryOptionAsGiven) {
  // Mixes the two spellings of a value, after "=" and as a separate word. The empty session ID
  // must come back as set but empty, and "xx" must pass although the help does not list it.
  auto r = parse({"--user-id", "u", "--question=why?", "--session-id", "", "--lang", "xx", "--cwd",
                  "rel/dir", "--mcp-stdio", "--mcp-session", "abc"});
  ASSERT_TRUE(std::holds_alternative<Args>(r));
  const Args& a = std::get<Args>(r);
  EXPECT_EQ(a.user_id, "u");
  EXPECT_EQ(a.question, "why?");
  EXPECT_EQ(a.session_id, "");
  EXPECT_EQ(a.lang, "xx");
  EXPECT_EQ(a.cwd, "rel/dir");
  EXPECT_TRUE(a.mcp_stdio);
  EXPECT_EQ(a.mcp_session, "abc");

  // No arguments at all is a valid start, with the options left unset.
  auto none = parse({});
  ASSERT_TRUE(std::holds_alternative<Args>(none));
  EXPECT_FALSE(std::get<Args>(none).mcp_stdio);
  EXPECT_FALSE(std::get<Args>(none).cwd);
}

TEST(ArgsTest, UsageErrorsEndWithStatusTwoAndTheUsageLine) {
  // Each case pairs the typed words with a fragment expected in the error text. In "--cwd --lang
  // ja" the blame falls on --cwd, because a word starting with "-" is not taken as its value.
  // "--mcp-stdio=yes" fails inside the loop, before the pairing is looked at.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--mcp-session", "abc"}, "'--mcp-session <MCP_SESSION>' requires '--mcp-stdio'"},
      {{"--mcp-stdio"}, "'--mcp-stdio' requires '--mcp-session <MCP_SESSION>'"},
      {{"--nope"}, "unknown option '--nope'"},
      {{"-x"}, "unexpected argument '-x'"},
      {{"stray"}, "unexpected argument 'stray'"},
      {{"--cwd"}, "'--cwd <CWD>' needs a value"},
      {{"--cwd", "--lang", "ja"}, "'--cwd <CWD>' needs a value"},
      {{"--lang", "ja", "--lang", "en"}, "'--lang <LANG>' given more than once"},
      {{"--mcp-stdio=yes", "--mcp-session", "a"}, "'--mcp-stdio' takes no value"},
      {{"--User-Id", "u"}, "unknown option '--User-Id'"},
  };
  for (const auto& [argv, message] : cases) {
    auto r = parse(argv);
    ASSERT_TRUE(std::holds_alternative<EarlyExit>(r)) << message;
    const auto& e = std::get<EarlyExit>(r);
    EXPECT_EQ(e.status, 2) << message;
    EXPECT_EQ(e.out, "");
    EXPECT_NE(e.err.find(message), std::string::npos) << e.err;
    EXPECT_NE(e.err.find("Usage: tolva-desktop [OPTIONS]"), std::string::npos) << e.err;
  }
}

TEST(ArgsTest, HelpAndVersion) {
  // A valid option in front does not hold back the version text.
  auto version = std::get<EarlyExit>(parse({"--lang", "ja", "-V"}));
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "tolva-desktop 0.25.1\n");
  EXPECT_EQ(std::get<EarlyExit>(parse({"--version"})).out, "tolva-desktop 0.25.1\n");

  auto brief = std::get<EarlyExit>(parse({"-h"}));
  auto full = std::get<EarlyExit>(parse({"--help"}));
  EXPECT_EQ(brief.status, 0);
  EXPECT_EQ(full.status, 0);
  for (const auto* help : {&brief.out, &full.out}) {
    EXPECT_TRUE(
        help->starts_with("Tolva Desktop - a cockpit for the coding agents you already use\n"));
    for (const char* text :
         {"User ID", "Pre-filled question to ask", "Session ID to resume",
          "Language setting (en, ja, vi, zh, ko)", "Working directory for the project"}) {
      EXPECT_NE(help->find(text), std::string::npos) << text;
    }
  }
  // Matches the whole row to pin the column: two spaces of indent, the 15-character label padded
  // to 32, one space, then the text. That makes 18 spaces after "--mcp-stdio".
  EXPECT_NE(
      brief.out.find("      --mcp-stdio                  Serve tolva's cockpit tools over MCP "
                     "on stdin/stdout, then exit\n"),
      std::string::npos)
      << brief.out;
  EXPECT_NE(brief.out.find("Which session's pane the MCP server is serving\n"), std::string::npos);
  // The long paragraphs belong to --help and must stay out of the summary.
  EXPECT_EQ(brief.out.find("Not a mode anyone types."), std::string::npos);
  // The newlines are part of the check: two after a paragraph prove the empty line that follows
  // it.
  for (const char* text :
       {"Serve tolva's cockpit tools over MCP on stdin/stdout, then exit.\n\n",
        "Not a mode anyone types. `~/.tolva/cockpit-mcp.json` names this binary with this flag, "
        "and Claude Code — pointed at that file with `--mcp-config` — spawns it per session. "
        "Re-invoking the desktop binary means there is no second executable to ship, sign, "
        "notarize or keep in step with a version.\n\n",
        "Requires `--mcp-session`: there is no unscoped stdio server. See "
        "`tolva_core::mcp::serve_stdio`.\n",
        "Which session's pane the MCP server is serving.\n\n",
        "Scopes every answer to that session's repository. Written into the per-session config "
        "by `pty_open`; without it the server would answer with every session tolva knows about, "
        "across every repository, into the context of whatever agent asked.\n"}) {
    EXPECT_NE(full.out.find(text), std::string::npos) << text;
  }
}

TEST(McpModeTest, GuardRefusesAnUnscopedServer) {
  // Filled by hand, because parse_args would already reject this combination. The mode has to
  // refuse by itself, with status 2 and without calling the server.
  Args args;
  args.mcp_stdio = true;
  bool served = false;
  ::testing::internal::CaptureStderr();
  int status = run_mcp_mode(args, [&](const std::string&) { served = true; });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "tolva: --mcp-stdio requires --mcp-session; refusing to serve unscoped\n");
  EXPECT_EQ(status, 2);
  EXPECT_FALSE(served);
}

TEST(McpModeTest, ServerOutcomeDecidesTheStatus) {
  Args args;
  args.mcp_stdio = true;
  // An empty ID counts as given: it must pass the guard and reach the server unchanged.
  args.mcp_session = "";
  // Starts as a different text, so the empty one seen afterwards proves that the server was
  // called.
  std::string seen = "unset";
  EXPECT_EQ(run_mcp_mode(args, [&](const std::string& id) { seen = id; }), 0);
  EXPECT_EQ(seen, "");

  ::testing::internal::CaptureStderr();
  // A server that throws gives status 1, and only the outermost context is printed: "transport
  // closed", without "write failed" or "broken pipe".
  int status = run_mcp_mode(args, [](const std::string&) {
    throw base::Error("broken pipe").context("write failed").context("transport closed");
  });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "tolva: cockpit MCP server stopped: transport closed\n");
  EXPECT_EQ(status, 1);
}

// The real executable, as a user runs it.
base::Output run_binary(std::vector<std::string> args,
                        std::map<std::string, std::optional<std::string>> env = {}) {
  args.insert(args.begin(), TOLVA_DESKTOP_BIN);
  return base::run({.argv = args, .env = std::move(env)});
}

TEST(ExecutableTest, VersionHelpAndUsageErrors) {
  auto version = run_binary({"--version"});
  EXPECT_EQ(version.status.code, 0);
  EXPECT_EQ(version.out, "tolva-desktop 0.25.1\n");
  EXPECT_EQ(run_binary({"--help"}).status.code, 0);
  // The pairing rule seen from outside: the message goes to standard error and standard output
  // stays empty.
  auto lonely = run_binary({"--mcp-session", "abc"});
  EXPECT_EQ(lonely.status.code, 2);
  EXPECT_EQ(lonely.out, "");
  EXPECT_NE(lonely.err.find("requires '--mcp-stdio'"), std::string::npos);
  EXPECT_EQ(run_binary({"--mcp-stdio"}).status.code, 2);
}

TEST(ExecutableTest, CwdIsReportedAsTypedAndNoDisplayIsAStartFailure) {
  // The start must fail with 101, yet the project root line comes first, because run_with_args
  // sets the directory before it loads the window layer. Only the beginning is compared, which
  // leaves room for the failure's own message.
  auto r = run_binary({"--cwd", "some/relative dir", "--lang", "xx"},
                      {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  EXPECT_EQ(r.status.code, 101);
  EXPECT_TRUE(r.err.starts_with("📂 Project root set to: some/relative dir\n")) << r.err;
}

}  // namespace
}  // namespace tolva_desktop::cli
