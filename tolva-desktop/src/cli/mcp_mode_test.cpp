// The executable in its MCP mode, started the way the agent CLI starts it from the per-session
// configuration, against a real session store in the test's home folder.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/process.hpp"
#include "base/src/time.hpp"
#include "base/testing/git_repo.hpp"
#include "base/testing/temp_home.hpp"
#include "tolva-core/src/mcp/attach.hpp"
#include "tolva-core/src/session/manager.hpp"

namespace tolva_desktop::cli {
namespace {

using nlohmann::json;
namespace session = tolva_core::session;

// The two ids differ from their first character, so the prefixes "aaaa" and "bbbb" used below each
// match one stored session.
constexpr const char* kHere = "aaaa1111-0000-4000-8000-000000000001";
constexpr const char* kThere = "bbbb2222-0000-4000-8000-000000000002";

// Stores two sessions with different project roots, so that a server scoped to "Here" has a
// foreign session, "There", that it must not reveal.
void seed_store() {
  session::SessionManager store;
  session::SessionIndex index;
  const char* rows[][3] = {{kHere, "Here", "/work/repo"}, {kThere, "There", "/work/other"}};
  for (auto& r : rows) {
    session::SessionData data{
        .session = {.id = r[0],
                    .title = r[1],
                    .created_at = base::Time{},
                    .updated_at = *base::parse_rfc3339("2026-03-01T10:20:30.5Z"),
                    .project_root = r[2]}};
    store.save_session_data(data);
    index.sessions.push_back(data.session);
  }
  // The index is saved once, after both records it lists have been written.
  store.save_index(index);
}

// One running server and the client's ends of its pipes.
class Server {
 public:
  explicit Server(std::vector<std::string> args)
      : process_(base::Process::spawn({.argv = with_binary(std::move(args)),
                                       .in = base::Stdio::Pipe,
                                       .out = base::Stdio::Pipe,
                                       .err = base::Stdio::Pipe})) {}

  // Takes the next output line as the reply without comparing ids, so an earlier reply left unread
  // would be mistaken for this one. Null `params` are left out of the message: call(2,
  // "tools/list") sends only jsonrpc, id and method.
  json call(int id, const std::string& method, json params = nullptr) {
    json m = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) m["params"] = std::move(params);
    send(m);
    return receive();
  }
  // dump() without an indent gives one line and escapes newlines inside strings, so the "\n" added
  // by send_line is the only one and ends the message.
  void send(const json& message) { send_line(message.dump()); }
  void send_line(const std::string& line) { EXPECT_TRUE(process_.write_stdin(line + "\n")); }

  // The next line of standard output; null when none comes within thirty seconds.
  json receive() {
    // One read may bring part of a line or several lines. With "A\nB" buffered, this returns A and
    // keeps B in `out_` for the next call.
    while (true) {
      if (auto nl = out_.find('\n'); nl != std::string::npos) {
        std::string line = out_.substr(0, nl);
        out_.erase(0, nl + 1);
        return json::parse(line);
      }
      if (!read_more()) return nullptr;
    }
  }

  // Closes standard input, waits for the end, and gives the status and what was left unread.
  base::ExitStatus finish(std::string& rest_of_stdout, std::string& stderr_text) {
    // The server ends when its input closes, so this must come before the loop that reads its
    // output to the end. Emptying standard output before waiting also keeps the server from
    // blocking on a full pipe.
    process_.close_stdin();
    while (read_more()) {
    }
    rest_of_stdout = out_;
    auto status = process_.wait_for(std::chrono::seconds(30));
    EXPECT_TRUE(status) << "the server did not end after its input closed";
    // Without the kill, a server that hangs would hold its standard error open and the read loop
    // below would not finish.
    if (!status) process_.kill();
    char buf[4096];
    ssize_t n;
    while ((n = ::read(process_.stderr_fd(), buf, sizeof buf)) > 0) stderr_text.append(buf, n);
    return status.value_or(base::ExitStatus{});
  }

 private:
  // Static because the constructor calls it while `process_` is still being initialised.
  static std::vector<std::string> with_binary(std::vector<std::string> args) {
    args.insert(args.begin(), TOLVA_DESKTOP_BIN);
    return args;
  }
  bool read_more() {
    pollfd fd{process_.stdout_fd(), POLLIN, 0};
    // Waits up to 30000 ms for each piece of output; a timeout and a poll error both count as no
    // more data.
    if (::poll(&fd, 1, 30000) <= 0) return false;
    char buf[65536];
    ssize_t n = ::read(process_.stdout_fd(), buf, sizeof buf);
    // When the server closes its output, poll still reports the descriptor as ready and read
    // returns 0, which ends the loop in finish().
    if (n <= 0) return false;
    out_.append(buf, static_cast<size_t>(n));
    return true;
  }

  base::Process process_;
  std::string out_;
};

json initialize_params() {
  return {{"protocolVersion", "2025-11-25"},
          {"capabilities", json::object()},
          {"clientInfo", {{"name", "claude-code"}, {"version", "2.0"}}}};
}

// Needs an answer that has a `result`, since looking up a missing key in a const json is not
// allowed. Tool failures qualify, as they are results with `isError` set; protocol errors do not.
std::string text_of(const json& answer) {
  EXPECT_EQ(answer["result"]["content"].size(), 1u) << answer;
  return answer["result"]["content"][0]["text"];
}

TEST(McpStdioModeTest, ServesTheCockpitOfOneSessionsRepository) {
  seed_store();
  // The desktop options travel along and are ignored in this mode.
  Server server({"--mcp-stdio", "--mcp-session", "aaaa", "--lang", "ja", "--cwd", "/x"});
  json init = server.call(1, "initialize", initialize_params());
  EXPECT_EQ(init["id"], 1);
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-11-25");
  EXPECT_EQ(init["result"]["serverInfo"], json({{"name", "tolva-cockpit"}, {"version", "0.25.1"}}));
  EXPECT_TRUE(init["result"]["instructions"].get<std::string>().starts_with(
      "Tolva's cockpit: read-only views onto the other sessions in THIS repository"));
  // A notification has no id and gets no reply, so it goes through send(); call() would wait for a
  // line that never comes.
  server.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});

  json list = server.call(2, "tools/list");
  std::vector<std::string> names;
  for (const auto& t : list["result"]["tools"]) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"cockpit_sessions", "cockpit_ledger",
                                             "cockpit_findings", "cockpit_decisions"}));
  EXPECT_FALSE(list["result"].contains("ttlMs"));  // a revision that has no cache hints

  json sessions = server.call(3, "tools/call", {{"name", "cockpit_sessions"}});
  // The exact match also shows that "There" is not listed, as its root is /work/other. The stored
  // time 10:20:30.5Z is printed with three decimals and a numeric offset.
  EXPECT_EQ(text_of(sessions),
            "aaaa1111 | Here | repo: /work/repo | exit: — | rounds: 0 | awaiting decision: 0 | "
            "updated: 2026-03-01T10:20:30.500+00:00\n");
  EXPECT_EQ(sessions["result"]["isError"], false);

  json foreign = server.call(
      4, "tools/call", {{"name", "cockpit_findings"}, {"arguments", {{"session_id", "bbbb"}}}});
  // The session with prefix "bbbb" is in the store, yet the answer reads as if it did not exist,
  // because it belongs to another repository.
  EXPECT_EQ(text_of(foreign), "Error: Session not found: bbbb");
  EXPECT_EQ(foreign["result"]["isError"], true);

  json unknown = server.call(5, "tools/call", {{"name", "cockpit_Sessions"}});
  // Tool names are case-sensitive. An unknown tool is a JSON-RPC error, unlike the failed look-up
  // above, which is a result marked `isError`.
  EXPECT_EQ(unknown["error"],
            json({{"code", -32602}, {"message", "no such tool: cockpit_Sessions"}}));
  EXPECT_EQ(server.call(6, "prompts/list")["error"]["code"], -32601);

  std::string rest, err;
  base::ExitStatus status = server.finish(rest, err);
  EXPECT_EQ(status.code, 0);
  // Nothing left unread means that each request got exactly one line and the notification got
  // none.
  EXPECT_EQ(rest, "");
  EXPECT_EQ(err, "");
}

// A client's line nested far deeper than any request needs is one unreadable line: it is
// answered as such, and the server goes on serving.
TEST(McpStdioModeTest, ADeeplyNestedLineIsAParseErrorAndServingGoesOn) {
  seed_store();
  Server server({"--mcp-stdio", "--mcp-session", "aaaa"});
  EXPECT_EQ(server.call(1, "initialize", initialize_params())["id"], 1);
  const size_t levels = 90000;
  // The JSON is well formed: the 90000 opening brackets are matched by as many closing ones, and
  // the three braces close `arguments`, `params` and the request. The parse error therefore comes
  // from the depth alone.
  const std::string deep =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"cockpit_sessions",)"
      R"("arguments":{"x":)" +
      std::string(levels, '[') + std::string(levels, ']') + "}}}";
  server.send_line(deep);
  // The reply's id is null although the line contains "id":2, since no id is taken from a line
  // that could not be parsed.
  EXPECT_EQ(server.receive(),
            json::parse(R"({"error":{"code":-32700,"message":"Parse error"},"id":null,)"
                        R"("jsonrpc":"2.0"})"));
  // A correct reply to the next request shows that the whole long line was consumed and none of it
  // was read as a new message.
  json ping = server.call(3, "ping");
  EXPECT_EQ(ping["id"], 3);
  EXPECT_EQ(ping["result"], json::object());
  EXPECT_TRUE(text_of(server.call(4, "tools/call", {{"name", "cockpit_sessions"}}))
                  .starts_with("aaaa1111 | Here | "));

  std::string rest, err;
  EXPECT_EQ(server.finish(rest, err).code, 0);
  EXPECT_EQ(err, "");
}

// An id that matches no stored session neither stops the server nor widens its view: the store
// holds two sessions, but the tool lists none.
TEST(McpStdioModeTest, AnIdOfNoSessionStillServesScoped) {
  seed_store();
  for (const char* id : {"", "no-such-session"}) {
    SCOPED_TRACE(id);
    // Both requests are supplied up front and the input then ends. The tool call follows
    // `initialize` directly, without the initialized notification, and is still answered.
    std::string input =
        json({{"jsonrpc", "2.0"},
              {"id", 1},
              {"method", "initialize"},
              {"params", initialize_params()}})
            .dump() +
        "\n" +
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"cockpit_sessions"}})" +
        "\n";
    base::Output out = base::run(
        {.argv = {TOLVA_DESKTOP_BIN, "--mcp-stdio", "--mcp-session", id}, .in = base::Stdio::Pipe},
        {.timeout = std::chrono::seconds(60)}, input);
    EXPECT_EQ(out.status.code, 0) << out.err;
    EXPECT_EQ(out.err, "");
    auto nl = out.out.find('\n');
    // Must stop the test here: with npos, `nl + 1` below would wrap to 0 and the first reply would
    // be parsed as the second.
    ASSERT_NE(nl, std::string::npos) << out.out;
    EXPECT_TRUE(
        json::parse(out.out.substr(0, nl))["result"]["instructions"].get<std::string>().find(
            "THIS repository") != std::string::npos);
    // Parsing all the remaining text as one document also fails if the server writes a third line.
    EXPECT_EQ(text_of(json::parse(out.out.substr(nl + 1))), "No sessions.\n");
  }
}

TEST(McpStdioModeTest, FailuresEndWithStatusOneAndOneLineOnStandardError) {
  // The client leaves before sending anything.
  base::Output early = base::run(
      {.argv = {TOLVA_DESKTOP_BIN, "--mcp-stdio", "--mcp-session", kHere}, .in = base::Stdio::Pipe},
      {.timeout = std::chrono::seconds(60)}, "");
  // Input that ends before `initialize` is a failure, whereas closing it after a completed
  // initialization gives status 0, as in the tests above.
  EXPECT_EQ(early.status.code, 1);
  EXPECT_EQ(early.out, "");
  EXPECT_EQ(early.err,
            "tolva: cockpit MCP server stopped: connection closed before initialization\n");

  // The session store cannot be opened: only the outermost message is shown.
  base::testing::TempHome broken;
  // With a regular file at `.tolva`, the `sessions` folder cannot be created beneath it, so
  // opening the store fails.
  base::testing::write_file(broken.path() / ".tolva", "a file where the folder should be");
  base::Output no_store = base::run(
      {.argv = {TOLVA_DESKTOP_BIN, "--mcp-stdio", "--mcp-session", kHere}, .in = base::Stdio::Pipe},
      {.timeout = std::chrono::seconds(60)},
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
  EXPECT_EQ(no_store.status.code, 1);
  // The ping stays unanswered: the store failure ends the server before it writes any reply.
  EXPECT_EQ(no_store.out, "");
  EXPECT_EQ(no_store.err,
            "tolva: cockpit MCP server stopped: Failed to create sessions directory: \"" +
                (broken.path() / ".tolva" / "sessions").string() + "\"\n");
}

TEST(McpStdioModeTest, TheWrittenConfigurationLaunchesAWorkingServer) {
  seed_store();
  auto path = tolva_core::mcp::write_cockpit_config(TOLVA_DESKTOP_BIN, kHere);
  json server = json::parse(base::testing::read_file(path))["mcpServers"]["tolva-cockpit"];
  // The command line is built only from what the file says, so a wrong program path, flag or
  // session argument in the written configuration would make the launch fail.
  std::vector<std::string> argv = {server["command"].get<std::string>()};
  for (const auto& a : server["args"]) argv.push_back(a);
  std::string input = json({{"jsonrpc", "2.0"},
                            {"id", 1},
                            {"method", "initialize"},
                            {"params", initialize_params()}})
                          .dump() +
                      "\n";
  base::Output out = base::run({.argv = argv, .in = base::Stdio::Pipe},
                               {.timeout = std::chrono::seconds(60)}, input);
  EXPECT_EQ(out.status.code, 0) << out.err;
  // The single request yields a single line, so the whole output parses as one document; the
  // trailing newline is plain whitespace to the parser.
  EXPECT_EQ(json::parse(out.out)["result"]["serverInfo"]["name"], "tolva-cockpit");
}

}  // namespace
}  // namespace tolva_desktop::cli
