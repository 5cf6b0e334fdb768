// The cost of an agent run's message path: 100 MB of stream-JSON lines from a child through the
// transport, the control router and the resilient stream to typed messages, side by side with
// parsing the same lines with nlohmann::json on one thread.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/src/json_writer.hpp"
#include "tembrik/testing/fake_cli.hpp"
#include "tolva-core/src/agent/stream.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// 100 << 20 is 104,857,600 bytes.
constexpr size_t kBytes = 100u << 20;

// A run's worth of lines: assistant turns with text and tool calls, tool results, stream
// events, and one result at the end.
std::string make_lines() {
  std::string text;
  std::string prose;
  // The sentence is 52 characters long, so 40 of them make 2,080. The tool result below carries
  // twice that, 4,160, while the stream event stays tiny, which mixes large and small lines.
  for (int i = 0; i < 40; ++i) prose += "The quick brown fox jumps over the lazy dog, again. ";
  json assistant = {{"type", "assistant"},
                    {"session_id", "s"},
                    {"uuid", "u"},
                    {"message",
                     {{"model", "m"},
                      {"id", "msg"},
                      {"usage", {{"input_tokens", 10}, {"output_tokens", 20}}},
                      {"content",
                       {{{"type", "text"}, {"text", prose}},
                        {{"type", "tool_use"},
                         {"id", "t1"},
                         {"name", "Read"},
                         {"input", {{"file_path", "/src/main.rs"}, {"limit", 200}}}}}}}}};
  json user = {
      {"type", "user"},
      {"session_id", "s"},
      {"message",
       {{"role", "user"},
        {"content",
         {{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", prose + prose}}}}}}};
  json event = {{"type", "stream_event"},
                {"uuid", "u"},
                {"session_id", "s"},
                {"event", {{"type", "content_block_delta"}, {"delta", {{"text", "abc"}}}}}};
  std::string lines[] = {base::to_compact_json(assistant), base::to_compact_json(user),
                         base::to_compact_json(event)};
  // Lines repeat in the order assistant, user, event. The size is tested before each one is added,
  // so the text passes kBytes by less than one line.
  for (size_t i = 0; text.size() < kBytes; ++i) {
    text += lines[i % 3];
    text += '\n';
  }
  // The result has to be the last line, since the resilient stream forwards nothing after it.
  text += R"({"type":"result","subtype":"success","duration_ms":1,"duration_api_ms":1,)"
          R"("is_error":false,"num_turns":1,"session_id":"s"})";
  text += '\n';
  return text;
}

// The baseline: parses each line to a JSON value and throws it away. It relies on the text ending
// in a newline, which make_lines guarantees, so find always has a match.
double parse_seconds(const std::string& text) {
  auto start = Clock::now();
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    // The string_view avoids copying the line, and DoNotOptimize keeps the compiler from dropping
    // a parse whose value is unused.
    benchmark::DoNotOptimize(json::parse(std::string_view(text).substr(begin, end - begin)));
    begin = end + 1;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_MessagePathVersusParse(benchmark::State& state) {
  std::string dir_template = (fs::temp_directory_path() / "tolva-stream-bench-XXXXXX").string();
  // mkdtemp replaces the X's in place and so needs a writable string; each run gets a folder of
  // its own.
  fs::path dir = ::mkdtemp(dir_template.data());
  std::string text = make_lines();
  fs::path file = dir / "lines.jsonl";
  std::ofstream(file, std::ios::binary) << text;
  json scenario = {{"steps", {{{"wait_user", true}}, {{"print_file", file.string()}}}}};
  tembrik::testing::FakeCli fake(dir, scenario);

  double pipeline = 0, parse = 0;
  size_t messages = 0;
  for (auto _ : state) {
    // Parsed anew in each iteration but before the clock starts, so it does not count towards the
    // reported time.
    parse = parse_seconds(text);
    auto options = tembrik::types::config::ClaudeAgentOptions::builder()
                       .cli_path(tembrik::testing::fake_claude_path())
                       .skip_version_check(true)
                       .build();
    options.env = fake.env();
    // Starts before the client exists, so launching the child and connecting are part of the
    // measured path.
    auto start = Clock::now();
    tembrik::ClaudeClient client(options);
    client.connect();
    client.query_with_session("go", "default");
    auto stream = tolva_core::agent::create_resilient_stream(std::move(client));
    messages = 0;
    // Ends when the channel closes, which happens after the client's disconnect, so shutdown is
    // timed too. Messages are counted and dropped at once, leaving the path itself as the main
    // cost.
    while (auto item = stream.next()) {
      if (!item->has_value()) state.SkipWithError(item->error().display().c_str());
      ++messages;
    }
    pipeline = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(pipeline);
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
  // These counters describe the last iteration, as each one overwrites the values. A ratio of 2
  // means the whole path took twice as long as plain parsing.
  state.counters["messages"] = static_cast<double>(messages);
  state.counters["pipeline_s"] = pipeline;
  state.counters["nlohmann_parse_s"] = parse;
  state.counters["ratio"] = pipeline / parse;
  fs::remove_all(dir);
}
// Manual time makes the library use the value given to SetIterationTime instead of the full loop
// body, which also contains the baseline parse.
BENCHMARK(BM_MessagePathVersusParse)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The transport alone on one thread (with and without reading the values as messages), for
// comparison with the whole path above.
void BM_TransportOnly(benchmark::State& state) {
  std::string dir_template = (fs::temp_directory_path() / "tolva-stream-bench-XXXXXX").string();
  fs::path dir = ::mkdtemp(dir_template.data());
  std::string text = make_lines();
  fs::path file = dir / "lines.jsonl";
  std::ofstream(file, std::ios::binary) << text;
  // No query is sent in this benchmark, so the scenario has no wait_user step and goes straight to
  // printing.
  json scenario = {
      {"initialize", false}, {"steps", {{{"print_file", file.string()}}}}, {"then", "exit"}};
  tembrik::testing::FakeCli fake(dir, scenario);
  for (auto _ : state) {
    auto options = tembrik::types::config::ClaudeAgentOptions::builder()
                       .cli_path(tembrik::testing::fake_claude_path())
                       .skip_version_check(true)
                       .build();
    options.env = fake.env();
    tembrik::internal::SubprocessTransport t(tembrik::internal::StreamingPrompt{}, options);
    t.connect();
    auto s = t.read_messages();
    size_t n = 0;
    while (auto item = s->next()) {
      // With argument 1 each value is also read as a message and counts only if that succeeds;
      // with 0 the values are just counted. The difference in time is the cost of reading
      // messages.
      if (state.range(0) && item->has_value()) {
        n += tembrik::types::messages::read_message(std::move(**item)).has_value();
      } else {
        n += item->has_value();
      }
    }
    t.close();
    state.counters["values"] = static_cast<double>(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
  fs::remove_all(dir);
}
// Without manual time the library measures the loop body, so starting the child and closing the
// transport are included in both variants.
BENCHMARK(BM_TransportOnly)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
