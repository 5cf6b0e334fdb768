/*
 * Checks how session transcripts are found, read and ranked, using made-up files in a temporary
 * home. The fixture writes a text of exact size into a project folder, and the scan or the
 * single-file reader then takes it through the real file system. Sizes and record offsets decide
 * what a test proves: they place a record in the 64 KiB head, in the 256 KiB tail, in both or in
 * neither. Encoding, unescaping, pattern lookup, window sizes and deduplication need no files and
 * are called directly.
 */
#include "tolva-core/src/cockpit/transcript.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/git_repo.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/temp_home.hpp"

namespace tolva_core::cockpit::transcript {
namespace {
namespace fs = std::filesystem;
using base::testing::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A transcript of exactly `size` bytes: filler lines with each record written at its offset.
std::string transcript_text(size_t size, const std::vector<std::pair<size_t, std::string>>& at) {
  // Newlines sit at offsets 99, 199 and so on, so a record placed at a multiple of 100 starts a
  // line. A record overwrites as many bytes as it has, which keeps the size exact as long as it
  // ends within the text.
  std::string text(size, 'x');
  for (size_t i = 99; i < size; i += 100) text[i] = '\n';
  for (const auto& [offset, record] : at) text.replace(offset, record.size(), record);
  return text;
}

// The folder goes in as it stands, so one with a quote or backslash must be escaped by the caller.
// There is no space after the colons because the pattern matches compact JSON only.
std::string cwd_record(std::string_view folder) {
  return "{\"type\":\"user\",\"cwd\":\"" + std::string(folder) + "\"}\n";
}

// Worth 100 + 20 + 3000 = 3120 context tokens; the 5 output tokens are not counted. The three
// counted fields stand in the order the usage pattern expects.
constexpr const char* kUsage =
    R"({"message":{"model":"claude-opus-4-5","usage":{"input_tokens":100,)"
    R"("cache_creation_input_tokens":20,"cache_read_input_tokens":3000,"output_tokens":5}}})"
    "\n";

// Sets access and modification time alike. A failed assertion here leaves this helper only, and
// the calling test runs on.
void set_mtime(const fs::path& file, time_t sec, long nsec) {
  const timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// Puts transcripts where the scan looks for them. Writing the same config, project and sid again
// reuses the path, which some tests do to try several texts in turn.
class TranscriptTest : public base::testing::HomeTest {
 protected:
  // Writes a transcript into `<config>/projects/<project>/<sid>.jsonl` under the home folder.
  fs::path put(std::string_view config, std::string_view project, std::string_view sid,
               const std::string& text) {
    const fs::path file = home() / config / "projects" / project / (std::string(sid) + ".jsonl");
    write_file(file, text);
    return file;
  }
  // 1000 bytes is above the 512-byte minimum and within the head, so the file has a working folder
  // but no tail, and hence neither usage nor model.
  std::string small(std::string_view folder) {
    return transcript_text(1000, {{0, cwd_record(folder)}});
  }
};

// A slash followed by a dot gives two dashes, and other bytes, spaces and accents included, pass
// unchanged. The encoding cannot be undone: "/a.b" and "/a/b" both become "-a-b".
TEST(EncodeTest, DotsAndSlashesBecomeDashes) {
  EXPECT_EQ(encode("/Users/me/.tolva/worktrees"), "-Users-me--tolva-worktrees");
  EXPECT_EQ(encode("/Users/me/.tolva/worktrees/repo-1a2b3c/s1"),
            "-Users-me--tolva-worktrees-repo-1a2b3c-s1");
  EXPECT_EQ(encode("/home/é x_y/a.b.c"), "-home-é x_y-a-b-c");
  EXPECT_EQ(encode(""), "");
}

TEST_F(TranscriptTest, ConfigDirsHoldAProjectsFolder) {
  for (const char* dir : {".claude/projects", ".claude-work/projects", ".clauderc/projects",
                          ".claude-empty", "other/projects", "elsewhere/projects"}) {
    fs::create_directories(home() / dir);
  }
  write_file(home() / ".claude.json", "{}");
  write_file(home() / ".claude-file/projects", "not a folder");
  fs::create_directory_symlink(home() / "elsewhere", home() / ".claude-linked");
  // Left out are the folder without "projects", the one whose "projects" is a file, the plain file
  // and the names without the prefix. "-" sorts before "r", which puts ".claude-work" ahead of
  // ".clauderc".
  EXPECT_THAT(config_dirs(), ElementsAre(home() / ".claude", home() / ".claude-linked",
                                         home() / ".claude-work", home() / ".clauderc"));
}

TEST_F(TranscriptTest, ConfigDirsWithoutHomeLookInTheCurrentFolder) {
  fs::create_directories(home() / "cwd" / ".claude" / "projects");
  const fs::path before = fs::current_path();
  fs::current_path(home() / "cwd");
  std::vector<fs::path> found;
  {
    // HOME is unset just for this block. The current folder belongs to the whole process, so it is
    // put back before the result is checked.
    base::testing::ScopedEnv no_home("HOME", nullptr);
    found = config_dirs();
  }
  fs::current_path(before);
  EXPECT_THAT(found, ElementsAre(fs::path("./.claude")));
}

TEST_F(TranscriptTest, PatternCharactersInPathsAreTakenLiterally) {
  // A folder name holding "[" or "*" names that folder only.
  const fs::path odd = home() / "we[ird*";
  fs::create_directories(odd / ".claude-[x" / "projects" / "-w-s1");
  write_file(odd / ".claude-[x" / "projects" / "-w-s1" / "a.jsonl", small("/w/s1"));
  fs::create_directories(home() / "weXrd" / ".claude" / "projects" / "-w-s1");
  write_file(home() / "weXrd" / ".claude" / "projects" / "-w-s1" / "b.jsonl", small("/w/s1"));
  base::testing::ScopedEnv odd_home("HOME", odd.string());
  EXPECT_THAT(config_dirs(), ElementsAre(odd / ".claude-[x"));
  // Session "b" under "weXrd" is the decoy: it must stay unseen although its project folder would
  // match too, since "/w" encodes to "-w", a prefix of "-w-s1".
  auto found = scan_under_any({"/w"});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].sid, "a");
}

TEST_F(TranscriptTest, ScanKeepsProjectsBelowTheGivenFolders) {
  const std::string root = "/Users/me/.tolva/worktrees";
  put(".claude", encode(root + "/repo-1a2b3c/s1"), "in-worktree", small(root + "/repo-1a2b3c/s1"));
  // The comparison is a plain text prefix with no separator check, so a folder named like the root
  // plus "2" is found as well.
  put(".claude", encode(root + "2"), "sibling", small(root + "2"));
  put(".claude", encode("/Users/me/project"), "outside", small("/Users/me/project"));
  // The project folder's name decides, not the recorded working folder, which here lies one level
  // deeper.
  put(".claude-work", encode("/adopted/here"), "adopted", small("/adopted/here/sub"));
  // These two lie in a wanted project folder and are passed over for their suffix alone.
  write_file(home() / ".claude" / "projects" / encode(root) / "notes.txt", small(root));
  write_file(home() / ".claude" / "projects" / encode(root) / "not-a-transcript.json", small(root));

  std::vector<std::string> sids;
  for (const auto& t : scan_under_any({root, "/adopted/here"})) sids.push_back(t.sid);
  // The files' times are not set here, so the scan's order is not fixed and the ids are sorted
  // before comparing.
  std::sort(sids.begin(), sids.end());
  EXPECT_THAT(sids, ElementsAre("adopted", "in-worktree", "sibling"));
  EXPECT_THAT(scan_under_any({}), IsEmpty());
}

TEST_F(TranscriptTest, ScanListsNewestFirstOncePerSession) {
  const fs::path a = put(".claude", "-w-a", "one", small("/w/a"));
  const fs::path b = put(".claude", "-w-b", "two", small("/w/b"));
  const fs::path older_copy = put(".claude", "-w-c", "three", small("/w/old"));
  const fs::path newer_copy = put(".claude-work", "-w-c", "three", small("/w/new"));
  set_mtime(a, 1700000000, 250000000);
  set_mtime(b, 1700000100, 0);
  set_mtime(older_copy, 1700000050, 0);
  set_mtime(newer_copy, 1700000060, 0);

  auto found = scan_under_any({"/w"});
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].sid, "two");
  EXPECT_EQ(found[1].sid, "three");
  // Sorting comes before deduplication, so of the two copies of "three" the one at second 60 is
  // met first and the one at second 50 is dropped.
  EXPECT_EQ(found[1].cwd, "/w/new");
  EXPECT_EQ(found[2].sid, "one");
  EXPECT_DOUBLE_EQ(found[2].mtime, 1700000000.25);
}

// With equal times the stable sort keeps the order of the walk: config folder, then project, then
// file name. The files are created as b, a, c so that creation order cannot pass for it.
TEST_F(TranscriptTest, EqualTimesKeepTheListingOrder) {
  const fs::path b = put(".claude", "-w-b", "b", small("/w/b"));
  const fs::path a = put(".claude", "-w-a", "a", small("/w/a"));
  const fs::path c = put(".claude-2", "-w-a", "c", small("/w/a"));
  for (const auto& f : {a, b, c}) set_mtime(f, 1700000000, 0);
  std::vector<std::string> sids;
  for (const auto& t : scan_under_any({"/w"})) sids.push_back(t.sid);
  EXPECT_THAT(sids, ElementsAre("a", "b", "c"));
}

// The limit is inclusive: 511 bytes are refused and 512 are read.
TEST_F(TranscriptTest, SmallFilesAreSkipped) {
  const fs::path tiny = put(".claude", "-w", "tiny", transcript_text(511, {{0, cwd_record("/w")}}));
  const fs::path enough =
      put(".claude", "-w", "enough", transcript_text(512, {{0, cwd_record("/w")}}));
  EXPECT_FALSE(read_transcript(tiny));
  ASSERT_TRUE(read_transcript(enough));
  EXPECT_EQ(read_transcript(enough)->cwd, "/w");
}

TEST_F(TranscriptTest, FileWithoutWorkingFolderIsSkipped) {
  const fs::path file = put(".claude", "-w", "none", transcript_text(2000, {{0, kUsage}}));
  EXPECT_FALSE(read_transcript(file));
  EXPECT_THAT(scan_under_any({"/w"}), IsEmpty());
}

TEST_F(TranscriptTest, UsageAndModelComeFromTheTailOnly) {
  // 60000 bytes fit in the 65536-byte head, so no tail is read and the usage record at 500 is
  // ignored, while the working folder may come from the head.
  const fs::path short_one =
      put(".claude", "-w", "short", transcript_text(60000, {{0, cwd_record("/w")}, {500, kUsage}}));
  auto t = read_transcript(short_one);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->sid, "short");
  EXPECT_EQ(t->cwd, "/w");
  EXPECT_EQ(t->context_tokens, std::nullopt);
  EXPECT_EQ(t->model, std::nullopt);

  // The tail starts at 400000 - 262144 = 137856, so the record at 390000 counts and the one at
  // 1000 does not.
  const fs::path long_one =
      put(".claude", "-w", "long",
          transcript_text(400000, {{0, cwd_record("/w")}, {1000, kUsage}, {390000, kUsage}}));
  t = read_transcript(long_one);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->context_tokens, 3120u);
  EXPECT_EQ(t->model, "claude-opus-4-5");

  // Usage only near the start of a file longer than the tail: no figure.
  const fs::path head_only = put(".claude", "-w", "head-only",
                                 transcript_text(400000, {{0, cwd_record("/w")}, {1000, kUsage}}));
  t = read_transcript(head_only);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->context_tokens, std::nullopt);
  EXPECT_EQ(t->model, std::nullopt);
}

TEST_F(TranscriptTest, LastWorkingFolderWins) {
  auto cwd_of = [&](size_t size, std::vector<std::pair<size_t, std::string>> at) {
    auto t = read_transcript(put(".claude", "-w", "t", transcript_text(size, at)));
    return t ? std::optional(t->cwd) : std::nullopt;
  };
  // This file is larger than the head but smaller than the tail limit, so the tail starts at 0 and
  // both texts hold the record.
  EXPECT_EQ(cwd_of(100000, {{40000, cwd_record("/early")}}), "/early");
  // Here the tail starts at 737856; it is searched first, so its record beats the one in the head.
  EXPECT_EQ(cwd_of(1000000, {{1000, cwd_record("/head")}, {990000, cwd_record("/tail")}}), "/tail");
  // Only in the head of a file whose tail does not reach back to it.
  EXPECT_EQ(cwd_of(1000000, {{1000, cwd_record("/head")}, {60000, cwd_record("/head2")}}),
            "/head2");
  EXPECT_EQ(cwd_of(5000, {{0, cwd_record("/a")}, {2000, cwd_record("/b")}}), "/b");
  // A character cut by the window's edge does not stop the match before it.
  EXPECT_EQ(cwd_of(1000000, {{1000, cwd_record("/head")}, {kHeadBytes - 1, "\xe2\x82\xac"}}),
            "/head");
}

TEST_F(TranscriptTest, UsageRecordsSumTheirTokens) {
  // Each record is the last one of its file; an earlier record worth 3120 lies before it, so a
  // record the pattern does not take leaves that one standing.
  const std::vector<std::pair<std::string, std::optional<uint64_t>>> cases = {
      {R"("usage":{"input_tokens":100,"cache_creation_input_tokens":20,)"
       R"("cache_read_input_tokens":3000})",
       3120},
      {R"("usage":{"input_tokens":100,"output_tokens":7})", 100},
      {R"("usage":{"input_tokens":100,"cache_read_input_tokens":3000,)"
       R"("cache_creation_input_tokens":20})",
       3100},
      {R"("usage":{"input_tokens":100,"cache_creation_input_tokens":20})", 120},
      {R"("usage":{"input_tokens":0})", 0},
      {R"("usage":{"output_tokens":7,"input_tokens":100})", 3120},
      {R"("usage": {"input_tokens":100})", 3120},
      {R"("usage":{"input_tokens":99999999999999999999})", std::nullopt},
      {R"("usage":{"input_tokens":5,"cache_creation_input_tokens":99999999999999999999})", 5},
      {R"("usage":{"input_tokens":18446744073709551615,"cache_read_input_tokens":1})", UINT64_MAX},
  };
  // An unparsable input count voids the whole figure, an unparsable cache count adds 0, and a sum
  // past the 64-bit limit stays at the maximum. With the cache fields swapped, the match stops
  // after the read count: 100 + 3000 = 3100.
  for (const auto& [record, want] : cases) {
    // 70000 bytes exceed the head, so a tail is read, and it starts at 0. Both usage records are
    // therefore in it.
    const std::string text =
        transcript_text(70000, {{0, cwd_record("/w")}, {1000, kUsage}, {60000, record + "\n"}});
    auto t = read_transcript(put(".claude", "-w", "u", text));
    ASSERT_TRUE(t) << record;
    EXPECT_EQ(t->context_tokens, want) << record;
  }
}

TEST(UnescapeTest, DecodesJsonStringBodies) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/plain/folder", "/plain/folder"},
      {R"(/a \"quoted\" name)", "/a \"quoted\" name"},
      {R"(C:\\Users\\me)", "C:\\Users\\me"},
      {R"(caf\u00e9 \ud83d\ude00)", "café 😀"},
      {R"(tab\there)", "tab\there"},
      {R"(/bad\q escape)", R"(/bad\q escape)"},
      {R"(\ud800 alone)", R"(\ud800 alone)"},
      {"raw\tcontrol", "raw\tcontrol"},
      {"", ""},
  };
  // A bad escape, a lone surrogate or a raw control character makes the body invalid JSON, and the
  // text then comes back whole, not partly decoded.
  for (const auto& [raw, want] : cases) EXPECT_EQ(unescape(raw), want) << raw;
}

// The pattern takes a backslash together with the character after it, so an escaped quote does not
// end the folder. It also accepts the invalid "\x", which unescaping then leaves as written.
TEST_F(TranscriptTest, EscapedWorkingFolderIsDecoded) {
  auto t = read_transcript(
      put(".claude", "-w", "esc", transcript_text(1000, {{0, R"({"cwd":"/w/a\"b\\c"})"}})));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->cwd, "/w/a\"b\\c");
  t = read_transcript(
      put(".claude", "-w", "esc", transcript_text(1000, {{0, R"({"cwd":"/w/a\xb"})"}})));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->cwd, R"(/w/a\xb)");
}

TEST(LastTest, LooksInTheLastTextFirst) {
  const re2::RE2& p = model_pattern();
  const std::vector<std::string_view> both = {R"("model":"a" "model":"b")",
                                              R"("model":"c" x "model":"d")"};
  EXPECT_EQ(last(p, both), "d");
  const std::vector<std::string_view> tail_empty = {R"("model":"a" "model":"b")", "none"};
  EXPECT_EQ(last(p, tail_empty), "b");
  const std::vector<std::string_view> one = {R"("model":"a")"};
  EXPECT_EQ(last(p, one), "a");
  // The model pattern needs at least one character between the quotes, so an empty model is no
  // match.
  const std::vector<std::string_view> neither = {"x", R"("model":"")"};
  EXPECT_EQ(last(p, neither), std::nullopt);
  EXPECT_EQ(last(p, std::span<const std::string_view>()), std::nullopt);
}

TEST(LastUsageTest, GroupsThatTookPartAndParse) {
  const std::string text = R"("usage":{"input_tokens":12,"cache_read_input_tokens":34})";
  re2::StringPiece match[4];
  ASSERT_TRUE(usage_pattern().Match(text, 0, text.size(), re2::RE2::UNANCHORED, match, 4));
  EXPECT_EQ(last_usage(match, 1), 12u);
  // The cache creation field is absent, so group 2 has a null data pointer. Group 4 is past the
  // end of the array, which holds the whole match and three groups.
  EXPECT_EQ(last_usage(match, 2), std::nullopt);
  EXPECT_EQ(last_usage(match, 3), 34u);
  EXPECT_EQ(last_usage(match, 4), std::nullopt);
}

// The 1m marks are tested before the family names, so "claude-opus-4-8-1m" gives 1000000 although
// it also contains "opus-4". Case is ignored. "claude-3-5-sonnet" stays unknown because no version
// follows the family name.
TEST(ContextWindowTest, KnownModelFamilies) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<uint64_t>>> cases = {
      {"claude-opus-4-5", 200000},         {"claude-sonnet-4-5[1m]", 1000000},
      {"Claude-Sonnet-4-5[1M]", 1000000},  {"claude-opus-4-8-1m", 1000000},
      {"claude-opus-5", 1000000},          {"claude-opus-3", 200000},
      {"claude-sonnet-3-7", 200000},       {"claude-haiku-4-5", 200000},
      {"claude-3-5-sonnet", std::nullopt}, {"gpt-4", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [model, want] : cases) {
    EXPECT_EQ(context_window(model), want) << model.value_or("<none>");
  }
}

TEST(DedupeTest, KeepsTheFirstOfEachSession) {
  auto t = [](std::string sid, std::string cwd) {
    Transcript out;
    out.sid = std::move(sid);
    out.cwd = std::move(cwd);
    return out;
  };
  auto kept = dedupe({t("a", "1"), t("b", "2"), t("a", "3"), t("c", "4"), t("b", "5")});
  ASSERT_EQ(kept.size(), 3u);
  // Whole values are compared, so the cwd shows which copy of a repeated sid was kept.
  EXPECT_EQ(kept[0], t("a", "1"));
  EXPECT_EQ(kept[1], t("b", "2"));
  EXPECT_EQ(kept[2], t("c", "4"));
}

TEST_F(TranscriptTest, SpecialFilesDoNotHangTheScan) {
  fs::create_directories(home() / ".claude" / "projects" / "-w");
  // Opening a FIFO for reading normally waits for a writer. The reader turns away anything but a
  // regular file before opening it, which also covers the folder named "dir.jsonl".
  ASSERT_EQ(::mkfifo((home() / ".claude" / "projects" / "-w" / "fifo.jsonl").c_str(), 0600), 0);
  fs::create_directories(home() / ".claude" / "projects" / "-w" / "dir.jsonl");
  put(".claude", "-w", "real", small("/w"));
  auto found = scan_under_any({"/w"});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].sid, "real");
}

}  // namespace
}  // namespace tolva_core::cockpit::transcript
