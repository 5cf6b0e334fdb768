// The cockpit server spoken to over pipes, as the agent CLI speaks to it.
#include "tolva-core/src/mcp/stdio_server.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <exception>
#include <functional>
#include <string>
#include <thread>

#include "base/src/error.hpp"
#include "base/src/fd.hpp"
#include "base/src/time.hpp"
#include "tolva-core/src/session/manager.hpp"

namespace tolva_core::mcp {
namespace {

using nlohmann::json;

// serve_connection on its own thread, with a client end that writes requests and reads answers.
class PipeClient {
 public:
  // The client keeps one end of each pipe and the thread owns the other two, so closing a side is
  // seen by the other as the end of its stream.
  explicit PipeClient(const ServerHandler& handler) {
    base::Pipe in, out;
    EXPECT_TRUE(base::make_pipe(in));
    EXPECT_TRUE(base::make_pipe(out));
    to_server_ = std::move(in.write);
    from_server_ = std::move(out.read);
    // Started in the constructor's body, when error_ already exists although it is declared after
    // thread_. The thread holds references to the handler and to this object, so the handler must
    // outlive the client and the client must stay where it is.
    thread_ =
        std::thread([&handler, r = std::move(in.read), w = std::move(out.write), this]() mutable {
          try {
            serve_connection(handler, r.get(), w.get());
          } catch (...) {
            // An exception that left the thread's function would end the whole process, so it is
            // kept here for finish() to return after the join.
            error_ = std::current_exception();
          }
          // Closing both ends as soon as the service is over lets a waiting receive() see the end
          // of the stream instead of running into its timeout.
          r.reset();
          w.reset();
        });
  }
  // Destroying a std::thread that is still joinable ends the process, so the join happens here
  // even when a test returns early.
  ~PipeClient() { finish(); }

  void send(const json& message) {
    std::string line = message.dump() + "\n";
    // A failed ASSERT returns from send() only; call() would still go on to wait for an answer.
    ASSERT_EQ(::write(to_server_.get(), line.data(), line.size()),
              static_cast<ssize_t>(line.size()));
  }

  // The next answer line, or null when none comes within ten seconds or the server closed.
  json receive() {
    // One read may bring half a line or several lines. Complete lines are served from buffer_
    // first and the rest is kept: after reading "A\nB\n" the first call takes A and leaves "B\n"
    // for the next one without touching the pipe.
    while (true) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return json::parse(line);
      }
      pollfd fd{from_server_.get(), POLLIN, 0};
      // Covers both a timeout (0) and a failed poll (-1). A closed pipe makes poll return at once,
      // and the read below then gives 0.
      if (::poll(&fd, 1, 10000) <= 0) return nullptr;
      char buf[65536];
      ssize_t n = ::read(from_server_.get(), buf, sizeof buf);
      if (n <= 0) return nullptr;
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

  // Takes the next line as the answer without comparing ids, so earlier answers must have been
  // read already. A message that gets no answer belongs in send(), or this waits out the timeout.
  json call(int id, const std::string& method, json params = nullptr) {
    json m = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) m["params"] = std::move(params);
    send(m);
    return receive();
  }

  // Closes the server's input and waits for it; the server's error, if it ended with one.
  std::exception_ptr finish() {
    // The input must be closed before the join, because the server thread returns only once its
    // input ends or its output fails. Calling finish() again is harmless, which the destructor
    // relies on after a test has called it.
    to_server_.reset();
    if (thread_.joinable()) thread_.join();
    return error_;
  }

 private:
  base::UniqueFd to_server_;
  base::UniqueFd from_server_;
  std::string buffer_;
  std::thread thread_;
  std::exception_ptr error_;
};

// The first two ids share "1111" and part at the fifth character, so "11111111" names one session
// and "1111" is ambiguous.
constexpr const char* kHere = "11111111-aaaa-4000-8000-000000000001";
constexpr const char* kHereToo = "11112222-aaaa-4000-8000-000000000002";
constexpr const char* kThere = "33333333-bbbb-4000-8000-000000000003";

// Two sessions in /work/repo, one in /work/other; the first prefix "1111" is shared.
void seed_store() {
  session::SessionManager store;
  session::SessionIndex index;
  // The second root ends in a slash on purpose: the scoped session list must still count it as the
  // same repository as "/work/repo".
  const char* rows[][3] = {{kHere, "Here", "/work/repo"},
                           {kHereToo, "Here too", "/work/repo/"},
                           {kThere, "There", "/work/other"}};
  for (auto& r : rows) {
    session::SessionData data{
        .session = {.id = r[0],
                    .title = r[1],
                    .created_at = base::Time{},
                    .updated_at = *base::parse_rfc3339("2026-03-01T10:20:30Z"),
                    .project_root = r[2]}};
    // Each session is stored twice, as its own data here and as an entry of the index that is
    // saved once after the loop.
    store.save_session_data(data);
    index.sessions.push_back(data.session);
  }
  store.save_index(index);
}

CockpitServer server_for(const std::string& id) {
  // The store is a temporary that is gone when this statement ends, so the server works with the
  // scope alone afterwards.
  return CockpitServer(tools::CockpitScope::for_session(session::SessionManager(), id));
}

// Takes id 1, so the calls that follow use higher ids. The default is the newest revision, with
// which answers carry ttlMs, cacheScope and resultType where they apply.
json initialize(PipeClient& client, const std::string& version = "2026-07-28") {
  return client.call(1, "initialize",
                     {{"protocolVersion", version},
                      {"capabilities", json::object()},
                      {"clientInfo", {{"name", "claude-code"}, {"version", "2"}}}});
}

std::string only_text(const json& result) {
  EXPECT_EQ(result["content"].size(), 1u) << result;
  EXPECT_EQ(result["content"][0]["type"], "text");
  return result["content"][0]["text"].get<std::string>();
}

TEST(CockpitServerTest, InitializeAnswersWithTheCockpitsInfo) {
  // The store has to be filled before server_for, which looks the session up while it builds the
  // scope.
  seed_store();
  CockpitServer server = server_for("11111111");
  PipeClient client(server);
  json answer = initialize(client, "2025-06-18");
  EXPECT_EQ(answer["id"], 1);
  const json& result = answer["result"];
  EXPECT_EQ(result["protocolVersion"], "2025-06-18");
  EXPECT_EQ(result["serverInfo"], json({{"name", "tolva-cockpit"}, {"version", "0.25.1"}}));
  EXPECT_EQ(result["capabilities"], json({{"tools", json::object()}}));
  EXPECT_EQ(result["instructions"],
            "Tolva's cockpit: read-only views onto the other sessions in THIS repository — their "
            "branches, converge ledgers and past decisions. You are one agent in one worktree; "
            "these tools are how you see the rest of this repository's fleet. Sessions in other "
            "repositories are deliberately not visible here.");
  // Sent without waiting, since a notification gets no answer; the next line to arrive is
  // therefore the answer to the ping.
  client.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  EXPECT_EQ(client.call(2, "ping")["result"], json::object());
  // A null pointer here means that serve_connection returned normally after the input was closed.
  EXPECT_EQ(client.finish(), nullptr);

  // No connection is needed for this half: the choice of instructions depends only on whether the
  // scope is limited.
  CockpitServer unscoped(tools::CockpitScope::unscoped());
  EXPECT_EQ(unscoped.get_info().instructions,
            "Tolva's cockpit: read-only views onto every session tolva knows about — their "
            "branches, converge ledgers and past decisions.");
}

TEST(CockpitServerTest, ToolsListInTheirFixedOrderWhateverTheCursor) {
  CockpitServer server = server_for("nobody");
  PipeClient client(server);
  initialize(client);
  // The first round sends no params at all, the second a cursor the server never gave out. Both
  // must give the same full list.
  for (json params : {json(nullptr), json({{"cursor", "abc"}})}) {
    json result = client.call(2, "tools/list", params)["result"];
    std::vector<std::string> names;
    for (const auto& t : result["tools"]) {
      names.push_back(t["name"]);
      EXPECT_TRUE(t["description"].is_string());
      EXPECT_EQ(t["inputSchema"]["type"], "object");
      EXPECT_FALSE(t.contains("title"));
      EXPECT_FALSE(t.contains("annotations"));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"cockpit_sessions", "cockpit_ledger",
                                               "cockpit_findings", "cockpit_decisions"}));
    EXPECT_EQ(result["ttlMs"], 300000);
    EXPECT_EQ(result["cacheScope"], "private");
    EXPECT_EQ(result["resultType"], "complete");
    EXPECT_FALSE(result.contains("nextCursor"));
    EXPECT_FALSE(result.contains("_meta"));
    // The comparison is between parsed objects, so the order of the keys in the text does not
    // matter.
    EXPECT_EQ(result["tools"][1]["inputSchema"],
              json::parse(R"({"properties":{"session_id":{"description":
                  "Session id, full or an unambiguous prefix.","type":"string"}},
                  "required":["session_id"],"type":"object"})"));
  }
}

TEST(CockpitServerTest, ToolCallsAnswerWithOneTextItem) {
  seed_store();
  CockpitServer server = server_for("11111111");
  PipeClient client(server);
  initialize(client);

  // The scope comes from kHere, so the two sessions of /work/repo are listed and the one in
  // /work/other is left out.
  json sessions = client.call(2, "tools/call", {{"name", "cockpit_sessions"}})["result"];
  EXPECT_EQ(only_text(sessions),
            "11111111 | Here | repo: /work/repo | exit: — | rounds: 0 | awaiting decision: 0 | "
            "updated: 2026-03-01T10:20:30+00:00\n"
            "11112222 | Here too | repo: /work/repo/ | exit: — | rounds: 0 | awaiting decision: 0 "
            "| updated: 2026-03-01T10:20:30+00:00\n");
  EXPECT_EQ(sessions["isError"], false);
  EXPECT_EQ(sessions["resultType"], "complete");

  // Without arguments the tool gets an empty object and fails with its own message.
  json missing = client.call(3, "tools/call", {{"name", "cockpit_ledger"}})["result"];
  EXPECT_EQ(only_text(missing), "Error: session_id is required");
  EXPECT_EQ(missing["isError"], true);

  // The session exists but lies outside the scope. The tool says so as normal output, so isError
  // is false, unlike the missing id above and the ambiguous one below.
  json foreign = client.call(4, "tools/call",
                             {{"name", "cockpit_ledger"}, {"arguments", {{"session_id", kThere}}}});
  EXPECT_EQ(only_text(foreign["result"]),
            "That session belongs to a different repository. This cockpit is scoped to the "
            "repository you are working in.");
  EXPECT_EQ(foreign["result"]["isError"], false);

  // "1111" begins both kHere and kHereToo, hence the two matches in the message.
  json ambiguous = client.call(
      5, "tools/call", {{"name", "cockpit_ledger"}, {"arguments", {{"session_id", "1111"}}}});
  EXPECT_EQ(only_text(ambiguous["result"]),
            "Error: Ambiguous session ID '1111' matches 2 sessions. "
            "Please provide more characters.");
  EXPECT_EQ(ambiguous["result"]["isError"], true);
}

TEST(CockpitServerTest, UnknownToolsAndMethodsAreProtocolErrors) {
  CockpitServer server = server_for("nobody");
  PipeClient client(server);
  initialize(client);
  // Near misses of a real name: a capital letter, a missing last letter, a leading space and no
  // name at all. Matching is exact, with no trimming or folding of case.
  for (const char* name : {"Cockpit_sessions", "cockpit_session", " cockpit_sessions", ""}) {
    json answer = client.call(7, "tools/call", {{"name", name}, {"arguments", json::object()}});
    EXPECT_EQ(answer["error"],
              json({{"code", -32602}, {"message", std::string("no such tool: ") + name}}))
        << answer;
    // An unknown tool is an error of the protocol, so there is no result; a known tool that fails
    // would give a result with isError true instead.
    EXPECT_FALSE(answer.contains("result"));
  }
  // The last name shares its "tools/" prefix with real methods and is refused like the others,
  // with the code for an unknown method and not the one for an unknown tool.
  for (const char* method : {"resources/list", "prompts/list", "logging/setLevel", "tools/nope"}) {
    json answer = client.call(8, method);
    EXPECT_EQ(answer["error"]["code"], -32601) << method;
    EXPECT_EQ(answer["id"], 8);
  }
  EXPECT_EQ(client.finish(), nullptr);
}

TEST(CockpitServerTest, DiscoverListsTheFiveRevisions) {
  CockpitServer server = server_for("");
  PipeClient client(server);
  // Discovery may open a connection; the server answers it whole.
  json result = client.call(1, "server/discover")["result"];
  EXPECT_EQ(result["supportedVersions"], json::parse(R"(["2024-11-05","2025-03-26","2025-06-18",
                                                         "2025-11-25","2026-07-28"])"));
  // No initialize was sent, so the newest revision's fields are present.
  EXPECT_EQ(result["ttlMs"], 300000);
  EXPECT_EQ(result["cacheScope"], "private");
  EXPECT_EQ(result["resultType"], "complete");
  EXPECT_EQ(result["capabilities"], json({{"tools", json::object()}}));
  EXPECT_EQ(result["_meta"]["io.modelcontextprotocol/serverInfo"],
            json({{"name", "tolva-cockpit"}, {"version", "0.25.1"}}));
  EXPECT_TRUE(result["instructions"].get<std::string>().starts_with(
      "Tolva's cockpit: read-only views onto the other sessions in THIS repository"));
  // The discovery call counts as a request, so closing the input afterwards is a normal end even
  // without a handshake.
  EXPECT_EQ(client.finish(), nullptr);
}

TEST(CockpitServerTest, OlderClientsGetNoFieldsTheirRevisionLacks) {
  CockpitServer server = server_for("nobody");
  PipeClient client(server);
  initialize(client, "2024-11-05");
  json list = client.call(2, "tools/list")["result"];
  EXPECT_FALSE(list.contains("ttlMs"));
  EXPECT_FALSE(list.contains("cacheScope"));
  EXPECT_FALSE(list.contains("resultType"));
  json call = client.call(3, "tools/call", {{"name", "cockpit_decisions"}})["result"];
  // Both headings are printed even when there is nothing under them, and the whole-object
  // comparison shows that no resultType slipped in.
  EXPECT_EQ(call, json::parse(R"({"content":[{"type":"text","text":
      "AWAITING A DECISION\n(none)\n\nPREVIOUSLY DENIED, WITH REASONS\n(none)\n"}],
      "isError":false})"));
}

TEST(CockpitServerTest, ClosingTheInputEndsTheServer) {
  CockpitServer server = server_for("nobody");
  {
    PipeClient client(server);
    initialize(client);
    EXPECT_EQ(client.finish(), nullptr);
    EXPECT_TRUE(client.receive().is_null());  // and it closed its output
  }
  // This client sends nothing at all, so closing its input ends the connection before it has
  // started and the server's error comes back through finish().
  PipeClient silent(server);
  std::exception_ptr error = silent.finish();
  ASSERT_NE(error, nullptr);
  try {
    // Rethrowing is the way to get at the stored exception's type; one of another type would pass
    // the handler below and fail the test.
    std::rethrow_exception(error);
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "connection closed before initialization");
  }
}

// A tool whose execute does what the test says.
class ScriptedTool : public agent::Tool {
 public:
  // The body may be null when only the name, description or schema is read, as in the catalogue
  // checks; calling execute would then throw std::bad_function_call.
  ScriptedTool(json schema, std::function<agent::ToolResult()> body)
      : schema_(std::move(schema)), body_(std::move(body)) {}
  std::string name() const override { return "scripted"; }
  std::string description() const override { return "Does as told."; }
  json parameters_schema() const override { return schema_; }
  agent::ToolResult execute(const json&) const override { return body_(); }

 private:
  json schema_;
  std::function<agent::ToolResult()> body_;
};

TEST(CockpitServerTest, ResultWrappingAndCatalogue) {
  struct Row {
    const char* name;
    std::function<agent::ToolResult()> body;
    std::string text;
    bool is_error;
  };
  // Successful output passes through untouched, spaces and line feed included. A failed result is
  // trimmed and puts the error before the output: " broke " and "partial\n" become
  // "broke\npartial". For a thrown error only the outermost message is shown, so "inner cause"
  // does not appear.
  const std::vector<Row> rows = {
      {"success", [] { return agent::ToolResult{.output = " all good\n", .success = true}; },
       " all good\n", false},
      {"failed result",
       [] {
         return agent::ToolResult{.output = "partial\n", .error = " broke ", .success = false};
       },
       "broke\npartial", true},
      {"silent failure", [] { return agent::ToolResult{.success = false}; },
       "the tool reported failure without saying why", true},
      {"error",
       []() -> agent::ToolResult { throw base::Error("inner cause").context("outer message"); },
       "Error: outer message", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CallToolResult r = call_result(ScriptedTool(json::object(), row.body), json::object());
    EXPECT_EQ(r.text, std::vector<std::string>{row.text});
    EXPECT_EQ(r.is_error, row.is_error);
  }

  // An array is valid JSON but no object, so the catalogue entry gets an empty object in its
  // place; the object schema further down passes unchanged.
  ToolEntry odd = CockpitServer::tool_catalogue(ScriptedTool(json::array({1}), nullptr));
  EXPECT_EQ(odd.name, "scripted");
  EXPECT_EQ(odd.description, "Does as told.");
  EXPECT_EQ(odd.input_schema, json::object());
  json schema = {{"type", "object"}, {"x", 1}};
  EXPECT_EQ(CockpitServer::tool_catalogue(ScriptedTool(schema, nullptr)).input_schema, schema);
}

}  // namespace
}  // namespace tolva_core::mcp
