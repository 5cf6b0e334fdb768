/*
 * Runs SubprocessTransport against real child processes: mostly a FakeCli that plays a JSON
 * scenario, with shell scripts or /bin/true where that is enough. The usual path is to describe
 * the child's behaviour, build options that point at it, call connect(), then read or write
 * through the transport and close it. What the child recorded, such as its arguments and input
 * lines, is looked at only after close(), which waits for the child. Failures are compared by
 * their full display text or its beginning, so a changed message breaks these tests.
 */
#include "tembrik/src/internal/transport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "base/src/files.hpp"
#include "base/src/log.hpp"
#include "base/testing/error_text.hpp"
#include "base/testing/git_repo.hpp"
#include "base/testing/scoped_env.hpp"
#include "tembrik/testing/fake_cli.hpp"

namespace tembrik::internal {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeCli;
using types::config::ClaudeAgentOptions;

using EnvGuard = base::testing::ScopedEnv;  // one variable for one scope

// Fixtures are created under this folder. Discovery needs it to hold no .local/bin/claude
// beforehand: its first lookup expects to find nothing, and fs::copy_file fails on an existing
// target.
fs::path home() { return base::home_dir().value(); }

// The fake's own variables reach the child through `env`, so a test that needs more adds to the
// returned map instead of replacing it.
ClaudeAgentOptions fake_options(const FakeCli& fake) {
  auto o = ClaudeAgentOptions::builder().cli_path(testing::fake_claude_path()).build();
  for (const auto& [k, v] : fake.env()) o.env[k] = v;
  return o;
}

// `then` says what the fake does after its steps. Tests that read to the end on their only thread
// pass "exit": with a streaming prompt the input stays open, so a child waiting for its end would
// keep read_all() blocked. Passing {} for `steps` makes a null JSON value, not an empty array.
json no_init(json steps, std::string then = "wait_eof") {
  return {{"initialize", false}, {"steps", std::move(steps)}, {"then", std::move(then)}};
}

// Blocks until the stream ends. The loop tests only the outer optional, so an item that holds an
// error is collected like a value and does not stop the reading by itself.
std::vector<TransportItem> read_all(Transport& t) {
  std::vector<TransportItem> items;
  auto stream = t.read_messages();
  while (auto item = stream->next()) items.push_back(std::move(*item));
  return items;
}

std::string error_text(const std::function<void()>& fn) {
  return base::testing::error_text<ClaudeError>(fn, &ClaudeError::display);
}

// Both failures come from the constructor, so connect() is not needed to see them. An existing
// file and a missing path get different messages.
TEST(SubprocessTransport, WorkingFolderMustBeAFolder) {
  auto file = home() / "file.txt";
  base::testing::write_file(file, "x");
  auto o = ClaudeAgentOptions::builder().cli_path("/bin/true").cwd(file).build();
  EXPECT_EQ(error_text([&] { SubprocessTransport(StreamingPrompt{}, o); }),
            "Invalid configuration: Working directory path is not a directory: " + file.string());
  o.cwd = home() / "missing";
  EXPECT_EQ(error_text([&] { SubprocessTransport(StreamingPrompt{}, o); }),
            "Invalid configuration: Working directory does not exist: " + o.cwd->string() +
                ". Please ensure the directory exists before connecting.");
}

TEST(SubprocessTransport, Discovery) {
  auto empty_bin = home() / "empty-bin";
  fs::create_directories(empty_bin);
  {
    // With only an empty folder on PATH, neither `claude` nor `which` can be found there, which
    // rules out the first two places find_cli() looks.
    EnvGuard path("PATH", empty_bin.string());
    EnvGuard cli("CLAUDE_CLI_PATH", nullptr);
    EXPECT_EQ(error_text([] { SubprocessTransport::find_cli(); }),
              "CLI not found: CLI not found: Claude Code CLI not found. Please ensure 'claude' is "
              "in your PATH or set CLAUDE_CLI_PATH environment variable.");
    // This second guard on the same variable is destroyed before the first, so the value from
    // before the block is what comes back at its end.
    EnvGuard named("CLAUDE_CLI_PATH", testing::fake_claude_path().string());
    EXPECT_EQ(SubprocessTransport::find_cli(), testing::fake_claude_path());
  }
  // A home-folder install comes before CLAUDE_CLI_PATH.
  fs::create_directories(home() / ".local/bin");
  fs::copy_file(testing::fake_claude_path(), home() / ".local/bin/claude");
  {
    EnvGuard path("PATH", empty_bin.string());
    EXPECT_EQ(SubprocessTransport::find_cli(), home() / ".local/bin/claude");
  }
  // A `claude` on PATH that answers --version is used by its bare name.
  auto bin = home() / "bin-with-claude";
  fs::create_directories(bin);
  fs::create_symlink(testing::fake_claude_path(), bin / "claude");
  EnvGuard path("PATH", bin.string() + ":/usr/bin:/bin");
  // The copy in .local/bin is still in place, so getting the bare name also shows that PATH is
  // preferred to the install folders.
  EXPECT_EQ(SubprocessTransport::find_cli(), "claude");
}

// The constructor accepts a path that does not exist; only connect() notices. With the version
// check on, running the program for its version fails first, as a connection error. With it off,
// the start of the child itself fails, as a process error.
TEST(SubprocessTransport, MissingProgramFailsAtConnect) {
  auto o = ClaudeAgentOptions::builder().cli_path(home() / "no-such-claude").build();
  SubprocessTransport checked(StreamingPrompt{}, o);
  EXPECT_THAT(error_text([&] { checked.connect(); }),
              ::testing::StartsWith("CLI connection error: Connection error: Failed to get Claude "
                                    "version: "));
  EXPECT_FALSE(checked.is_ready());
  // The constructor takes its options by value, so this changes only the transport built next, not
  // `checked`.
  o.skip_version_check = true;
  SubprocessTransport unchecked(StreamingPrompt{}, o);
  EXPECT_THAT(error_text([&] { unchecked.connect(); }),
              ::testing::StartsWith("Process error: Process error (exit code None): Failed to "
                                    "spawn Claude CLI process: "));
}

TEST(SubprocessTransport, VersionCheckOnlyWarns) {
  FakeCli fake(home(), no_init({}, "exit"));
  struct Case {
    std::string output;
    std::string word;  // empty: no warning
  };
  const std::vector<Case> cases = {
      {"2.0.0 (Claude Code)", ""},        {"v2.3.1", ""}, {"1.9.9 (Claude Code)", "1.9.9"},
      {"claude-code 2.1", "claude-code"}, {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    // Set in the test's own environment and inherited by the child, so it has to be in place
    // before connect() runs the version check.
    EnvGuard version("FAKE_CLAUDE_VERSION", c.output);
    base::LogCapture logs;
    SubprocessTransport t(StreamingPrompt{}, fake_options(fake));
    t.connect();
    EXPECT_TRUE(t.is_ready());
    t.close();
    std::string warning = "Claude Code CLI (" + testing::fake_claude_path().string() +
                          ") version " + c.word +
                          " is below minimum required version 2.0.0. Some features may not work "
                          "correctly.";
    // The second clause is for output without a word in it: `word` is empty there too, yet a
    // warning is expected. For "claude-code 2.1" the first word is taken as the version, so the
    // warning names "claude-code".
    bool expect_warning = !c.word.empty() || c.output.empty();
    EXPECT_EQ(logs.contains(spdlog::level::warn, warning), expect_warning);
  }
  EnvGuard version("FAKE_CLAUDE_VERSION", "0.1.0");
  EnvGuard skip("CLAUDE_AGENT_SDK_SKIP_VERSION_CHECK", "");
  base::LogCapture logs;
  SubprocessTransport t(StreamingPrompt{}, fake_options(fake));
  t.connect();
  t.close();
  // Version 0.1.0 is below the minimum and would be warned about, so a log without events shows
  // that the variable turned the check off.
  EXPECT_TRUE(logs.events().empty());
}

TEST(SubprocessTransport, StartsTheChildWithArgumentsEnvironmentAndFolder) {
  FakeCli fake(home(), no_init({}, "exit"));
  auto o = fake_options(fake);
  o.env["CLAUDE_CODE_ENTRYPOINT"] = "mine";
  o.env["EXTRA"] = "1";
  o.enable_file_checkpointing = true;
  o.model = "opus";
  auto work = home() / "work";
  fs::create_directories(work);
  // The folder must exist by the time the transport is constructed, because the constructor checks
  // it.
  o.cwd = work;
  SubprocessTransport t(StreamingPrompt{}, o);
  t.connect();
  t.close();
  auto inv = fake.invocation();
  EXPECT_EQ(inv["argv"], json(t.build_command()));
  EXPECT_EQ(inv["argv"], json::parse(R"(["--output-format","stream-json","--verbose",
    "--input-format","stream-json","--model","opus"])"));
  EXPECT_EQ(inv["cwd"], work.string());
  // The caller's "mine" loses: the transport's own entry point value overrides the options'
  // environment, while an unrelated variable such as EXTRA passes through.
  EXPECT_EQ(inv["env"]["CLAUDE_CODE_ENTRYPOINT"], "sdk-rs");
  EXPECT_EQ(inv["env"]["CLAUDE_AGENT_SDK_VERSION"], "0.6.4");
  EXPECT_EQ(inv["env"]["CLAUDE_CODE_ENABLE_SDK_FILE_CHECKPOINTING"], "true");
  EXPECT_EQ(inv["env"]["EXTRA"], "1");
  EXPECT_EQ(inv["env"]["HOME"], home().string());
}

// Six printed lines give four items. Blank lines yield nothing, and a line that does not parse is
// an item of its own, after which reading goes on.
TEST(SubprocessTransport, ReadsJsonLines) {
  FakeCli fake(home(), no_init({{{"print_raw", ""}},
                                {{"print_raw", "  \r"}},
                                {{"print_raw", "42"}},
                                {{"print_raw", "{not json"}},
                                {{"print_raw", R"(  {"type":"x"}  )"}},
                                {{"print_raw", "\"\xc3\xa9\""}}},
                               "exit"));
  SubprocessTransport t(StreamingPrompt{}, fake_options(fake));
  t.connect();
  auto items = read_all(t);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(*items[0], json(42));
  ASSERT_FALSE(items[1].has_value());
  EXPECT_EQ(items[1].error().kind(), ClaudeError::Kind::JsonDecode);
  EXPECT_THAT(
      items[1].error().display(),
      ::testing::StartsWith("JSON decode error: JSON decode error: Failed to parse JSON: "));
  // The error carries the offending line as text, without its line feed.
  EXPECT_EQ(std::get<JsonDecodeError>(items[1].error().payload()).line, "{not json");
  EXPECT_EQ(*items[2], json::parse(R"({"type":"x"})"));
  EXPECT_EQ(*items[3], json("\xc3\xa9"));
  t.close();
}

TEST(SubprocessTransport, LastLineWithoutLineFeedAndInvalidUtf8) {
  auto script = home() / "cli.sh";
  base::testing::write_file(script, "#!/bin/sh\nprintf '1\\n2'\n");
  fs::permissions(script, fs::perms::owner_all);
  // The script prints the same thing whatever its arguments are, so it cannot answer a version
  // query.
  auto o = ClaudeAgentOptions::builder().cli_path(script).skip_version_check(true).build();
  SubprocessTransport t(StreamingPrompt{}, o);
  t.connect();
  auto items = read_all(t);
  // The child ends right after "2" without a line feed, and that unfinished line still counts as
  // an item.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(*items[1], json(2));
  t.close();

  // The options still name this path, so the rewritten script must keep its execute permission.
  // Octal 377 is the byte 0xFF, which cannot occur in UTF-8.
  base::testing::write_file(script, "#!/bin/sh\nprintf '1\\n\\377\\n3\\n'\n");
  SubprocessTransport bad(StreamingPrompt{}, o);
  bad.connect();
  auto stream = bad.read_messages();
  EXPECT_EQ(*stream->next().value(), json(1));
  auto error = stream->next().value();
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(error.error().display(),
            "Transport error: Failed to read line: stream did not contain valid UTF-8");
  // Unlike a JSON error, a read error ends this stream, although the line "3" has not been read
  // yet.
  EXPECT_FALSE(stream->next().has_value());
  stream.reset();
  // The holder keeps its reader: a new stream goes on after the bad line.
  auto again = read_all(bad);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(*again[0], json(3));
  bad.close();
}

// The limit is 10485760 bytes with the line feed included. A line of exactly that size passes, and
// its string has 10485757 characters once two quotes and the line feed are taken off. One byte
// more is an error that ends the stream, so the "7" after it never arrives and there are two
// items, not three.
TEST(SubprocessTransport, LineLimitCountsTheLineFeed) {
  FakeCli fake(home(), no_init({{{"print_line_bytes", 10485760}},
                                {{"print_line_bytes", 10485761}},
                                {{"print_raw", "7"}}},
                               "exit"));
  SubprocessTransport t(StreamingPrompt{}, fake_options(fake));
  t.connect();
  auto items = read_all(t);
  ASSERT_EQ(items.size(), 2u);
  ASSERT_TRUE(items[0].has_value());
  EXPECT_EQ(items[0]->get_ref<const std::string&>().size(), 10485757u);
  ASSERT_FALSE(items[1].has_value());
  EXPECT_EQ(items[1].error().display(),
            "Transport error: Buffer size exceeded maximum of 10485760 bytes");
  t.close();
}

TEST(SubprocessTransport, TextPromptIsWrittenAsIsAndClosesInput) {
  FakeCli fake(home(), no_init({}));
  SubprocessTransport t(TextPrompt{"hello \"world\""}, fake_options(fake));
  t.connect();
  EXPECT_THAT(t.build_command(), ::testing::Not(::testing::Contains("--input-format")));
  // connect() has already sent the prompt and closed the input, so a later write is refused.
  EXPECT_EQ(error_text([&] { t.write("more"); }), "Transport error: stdin not available");
  t.close();
  EXPECT_EQ(fake.stdin_lines(), std::vector<std::string>{"hello \"world\""});
}

// The expected text can be compared literally because nlohmann::json keeps object keys sorted,
// which puts "message" before "type".
TEST(SubprocessTransport, ContentPromptIsOneUserLine) {
  FakeCli fake(home(), no_init({}));
  SubprocessTransport t(ContentPrompt{{types::messages::UserTextBlock{"hi"}}}, fake_options(fake));
  t.connect();
  t.close();
  EXPECT_EQ(
      fake.stdin_lines(),
      std::vector<std::string>{
          R"({"message":{"content":[{"text":"hi","type":"text"}],"role":"user"},"type":"user"})"});
}

TEST(SubprocessTransport, CloseAndExitStatus) {
  SubprocessTransport never(StreamingPrompt{},
                            ClaudeAgentOptions::builder().cli_path("/bin/true").build());
  // Closing a transport that was never connected returns without throwing, as there is no child to
  // wait for.
  never.close();
  EXPECT_FALSE(never.is_ready());

  json scenario = no_init({});
  scenario["exit_code"] = 3;
  FakeCli fake(home(), scenario);
  base::LogCapture logs;
  SubprocessTransport t(StreamingPrompt{}, fake_options(fake));
  t.connect();
  t.write(R"({"type":"user"})");
  t.close();
  EXPECT_FALSE(t.is_ready());
  // A non-zero exit is only logged; close() itself does not throw for it.
  EXPECT_TRUE(logs.contains(spdlog::level::warn,
                            "Claude CLI exited with non-zero status (exit code Some(3)). This is "
                            "often normal."));
  EXPECT_EQ(error_text([&] { t.write("x"); }), "Transport error: stdin not available");
}

// The 4 << 20 bytes (4 MiB) are far more than a pipe normally holds. If standard error were not
// drained while the child runs, the child would block there and never print the "1" that
// read_all() waits for.
TEST(SubprocessTransport, StandardErrorGoesToTheCallbackWithoutStalling) {
  FakeCli fake(home(), no_init({{{"stderr", "first"}},
                                {{"stderr_bytes", 4 << 20}},
                                {{"stderr", "last"}},
                                {{"print_raw", "1"}}},
                               "exit"));
  auto lines = std::make_shared<std::vector<std::string>>();
  auto o = fake_options(fake);
  o.stderr_callback = std::make_shared<const std::function<void(const std::string&)>>(
      [lines](const std::string& line) { lines->push_back(line); });
  {
    SubprocessTransport t(StreamingPrompt{}, o);
    t.connect();
    EXPECT_EQ(read_all(t).size(), 1u);
    t.close();
  }
  // The callback fills the vector from the transport's own thread without a lock. It is read only
  // here, after the block has destroyed the transport and with it that thread.
  ASSERT_GE(lines->size(), 2u);
  EXPECT_EQ(lines->front(), "first\n");
  EXPECT_EQ(lines->back(), "last\n");

  // Without a callback nobody reads standard error, and the child is not held up by it.
  SubprocessTransport quiet(StreamingPrompt{}, fake_options(fake));
  quiet.connect();
  EXPECT_EQ(read_all(quiet).size(), 1u);
  quiet.close();
}

TEST(SubprocessTransport, EndingInputFreesAWriterStuckOnAChildThatStoppedReading) {
  FakeCli fake(home(), no_init({}, "hang"));
  SubprocessTransport t(StreamingPrompt{}, fake_options(fake));
  t.connect();
  std::string failure;
  std::thread writer([&] {
    // The child never reads, so 1 MiB is enough to fill the pipe and block the writer; the loop
    // ends only when write() throws.
    std::string big(1 << 20, 'x');
    try {
      while (true) t.write(big);
    } catch (const ClaudeError& e) {
      failure = e.display();
    }
  });
  // Whether the writer is already stuck or not, ending the input lets it go.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  t.end_input();
  writer.join();
  // Which message appears depends on timing: a write already blocked is cancelled, while one that
  // begins after the input has ended finds no input. `failure` needs no lock, since join() comes
  // before this read.
  EXPECT_THAT(failure, ::testing::AnyOf("Transport error: stdin not available",
                                        "Transport error: Failed to write to stdin: Operation "
                                        "canceled (os error 125)"));
  // The child hangs for good, so plain close() would wait forever. A deadline that has already
  // passed makes the transport end it at once.
  t.close_until(std::chrono::steady_clock::now());
  EXPECT_FALSE(t.is_ready());
}

TEST(SubprocessTransport, ShutdownEndsAWaitingReadAndTheChild) {
  FakeCli fake(home(), no_init({{{"print_raw", "1"}}}, "hang"));
  SubprocessTransport t(StreamingPrompt{}, fake_options(fake));
  t.connect();
  auto stream = t.read_messages();
  EXPECT_EQ(*stream->next().value(), json(1));
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    t.shutdown();
  });
  // Having delivered its one line, the child stays silent, so this call can return only through
  // shutdown() on the other thread. The stream then just ends, with no error item.
  EXPECT_FALSE(stream->next().has_value());
  stopper.join();
  EXPECT_FALSE(t.is_ready());
}

}  // namespace
}  // namespace tembrik::internal
