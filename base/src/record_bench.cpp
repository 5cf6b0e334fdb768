// The strict record reader and the pretty writer against nlohmann::json on a ~1 MB record.
#include <benchmark/benchmark.h>

#include "base/src/ids.hpp"
#include "base/src/record.hpp"

namespace {

struct Message {
  std::string id;
  std::string role;
  std::string content;
  base::Time timestamp{};
  std::optional<std::string> tool_call_id;
};

struct Conversation {
  std::string id;
  std::string title;
  base::Time created_at{};
  // megabyte_record keeps this equal to messages.size(). The reader takes it as a plain required
  // number and does not compare the two.
  uint32_t message_count = 0;
  std::vector<Message> messages;
  uint64_t total_input_tokens = 0;
  std::optional<double> total_cost_usd;
};

}  // namespace

// The anonymous namespace is closed first because a specialization must be declared in a namespace
// that encloses the primary template. Message can still be named here, as it is the same
// translation unit.
template <>
struct base::json::Record<Message> {
  static constexpr std::string_view name = "Message";
  static inline const auto fields = std::tuple{
      required("id", &Message::id),
      required("role", &Message::role),
      required("content", &Message::content),
      required("timestamp", &Message::timestamp),
      optional("tool_call_id", &Message::tool_call_id),
  };
};

template <>
struct base::json::Record<Conversation> {
  static constexpr std::string_view name = "Conversation";
  static inline const auto fields = std::tuple{
      required("id", &Conversation::id),
      required("title", &Conversation::title),
      required("created_at", &Conversation::created_at),
      required("message_count", &Conversation::message_count),
      required("messages", &Conversation::messages),
      defaulted("total_input_tokens", &Conversation::total_input_tokens),
      optional("total_cost_usd", &Conversation::total_cost_usd),
  };
};

namespace {

// Adds one message at a time and writes the whole record again until the pretty text reaches 1 <<
// 20 = 1048576 bytes. That costs far more than one write, so the static keeps the result for later
// calls. The benchmarks call this before their timed loops.
const std::string& megabyte_record() {
  static const std::string text = [] {
    Conversation c{.id = base::uuid_v4(), .title = "Benchmark", .created_at = base::now()};
    while (true) {
      std::string content = "Line with \"quotes\", a tab\t and some ordinary prose. ";
      // Each pass doubles the text, so four passes give 16 copies: 52 bytes become 832. The quotes
      // and the tab in each copy need escapes in the JSON.
      for (int i = 0; i < 4; ++i) content += content;
      c.messages.push_back({.id = base::uuid_v4(),
                            .role = c.messages.size() % 2 ? "assistant" : "user",
                            .content = content,
                            .timestamp = base::now()});
      c.message_count = static_cast<uint32_t>(c.messages.size());
      c.total_cost_usd = 0.125 * c.messages.size();
      std::string t = base::json::to_pretty(c);
      if (t.size() >= (1 << 20)) return t;
    }
  }();
  return text;
}

// The record built in each iteration is also destroyed inside the loop, so freeing its strings and
// messages counts towards the time, as it does for the parsed value in BM_NlohmannParse.
void BM_StrictReader(benchmark::State& state) {
  const std::string& text = megabyte_record();
  for (auto _ : state) benchmark::DoNotOptimize(base::json::from_json<Conversation>(text));
  state.SetBytesProcessed(state.iterations() * text.size());
}

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = megabyte_record();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(state.iterations() * text.size());
}

// The record is read once outside the loop, so the time covers writing alone.
void BM_PrettyWriter(benchmark::State& state) {
  Conversation c = base::json::from_json<Conversation>(megabyte_record());
  for (auto _ : state) benchmark::DoNotOptimize(base::json::to_pretty(c));
}

// Indents by two spaces and leaves non-ASCII text unescaped. The replace handler substitutes
// invalid UTF-8 where the default would throw. Keys come out sorted, not in table order.
void BM_NlohmannDump2(benchmark::State& state) {
  nlohmann::json v = nlohmann::json::parse(megabyte_record());
  for (auto _ : state) {
    benchmark::DoNotOptimize(v.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

BENCHMARK(BM_StrictReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrettyWriter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDump2)->Unit(benchmark::kMillisecond);

}  // namespace
