// Strict record reading and the pretty and compact writers, on small sample records.
#include "base/src/record.hpp"

#include <gtest/gtest.h>

#include "base/testing/json_errors.hpp"

namespace {

// Both optionals are declared nullable in the table, so an empty Note still writes all three keys,
// unlike Entry's profile and cost, which vanish when unset.
struct Note {
  std::optional<uint64_t> line;
  std::optional<std::string> symbol;
  uint32_t round = 0;
};

struct Entry {
  std::string id;
  std::string title;
  base::Time created_at{};
  uint32_t count = 0;
  std::optional<std::string> profile;
  std::vector<Note> notes;
  // Differs on purpose from the table's .absent(0), so a test can tell which default an absent key
  // took: 0 from from_json, 2 from a plain Entry{}.
  uint32_t version = 2;
  std::optional<double> cost;
};

enum class Color { Red, Green, Blue };

// A note where it was taken: its own keys, then the note's in line. Its round is read as 32 bits.
struct Placed {
  std::string where;
  Note note;
  uint64_t seen = 0;
};

}  // namespace

template <>
struct base::json::Record<Note> {
  static constexpr std::string_view name = "Note";
  static inline const auto fields = std::tuple{
      nullable("line", &Note::line),
      nullable("symbol", &Note::symbol),
      defaulted("round", &Note::round),
  };
};

// Because of the flattened member this record can be written but not read: from_json<Placed> stops
// at the static_assert in Codec::read. The position of flattened in the tuple decides where the
// note's keys land, here between "where" and "seen".
template <>
struct base::json::Record<Placed> {
  static constexpr std::string_view name = "Placed";
  static inline const auto fields = std::tuple{
      required("where", &Placed::where),
      flattened(&Placed::note),
      defaulted("seen", &Placed::seen),
  };
};

struct Counted {
  // Wider than the u32 it is read as, so a value beyond the 32-bit range can be held and written
  // but is refused on reading.
  uint64_t round = 0;
};
template <>
struct base::json::Record<Counted> {
  static constexpr std::string_view name = "Counted";
  static inline const auto fields =
      std::tuple{defaulted("round", &Counted::round).read_as<uint32_t>()};
};

template <>
struct base::json::Record<Entry> {
  static constexpr std::string_view name = "Entry";
  static inline const auto fields = std::tuple{
      required("id", &Entry::id),
      required("title", &Entry::title),
      required("created_at", &Entry::created_at),
      required("count", &Entry::count),
      optional("profile", &Entry::profile),
      defaulted("notes", &Entry::notes),
      defaulted("version", &Entry::version).absent(0),
      optional("cost", &Entry::cost),
  };
};

// One table serves both directions: enum_name searches it by value, enum_from_name by text. The
// order here is also the order of the names in the "unknown variant" message.
template <>
struct base::json::EnumNames<Color> {
  static constexpr std::array<std::pair<Color, std::string_view>, 3> names{
      {{Color::Red, "red"}, {Color::Green, "green"}, {Color::Blue, "blue"}}};
};

namespace {

using base::json::from_json;
using base::json::to_compact;
using base::json::to_pretty;

// Holds exactly the four required keys, so tests can start from it and set the rest. It is 68
// characters long, and the "trailing characters" case below counts on that: a space is column 69
// and the extra brace column 70.
constexpr const char* kMinimal =
    R"({"id":"a","title":"t","created_at":"2024-05-01T10:20:30Z","count":1})";

std::string read_error(std::string_view text) { return base::testing::read_error<Entry>(text); }

TEST(Record, FailureTextsCarryTheirPosition) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Columns count from 1 and name the last character consumed, or the offending one; 0 means
  // nothing was consumed on that line. In the first case the second "title" key ends at column 29,
  // since the duplicate is caught before its colon is read. 4294967296 is one above the u32
  // maximum and is reported at its last digit, column 76. Bad UTF-8 is reported at the first byte
  // of the broken sequence. The last three cases are an encoded surrogate, an overlong form and a
  // code point above U+10FFFF.
  const std::vector<Case> cases = {
      {R"({"id":"a","title":"x","title":"y"})", "duplicate field `title` at line 1 column 29"},
      // Required fields are checked in table order: title before created_at.
      {R"({"id":"a"})", "missing field `title` at line 1 column 10"},
      {R"({"id":"a","title":"t","created_at":"2024-05-01T10:20:30Z","count":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 76"},
      {R"({"id":"a","title":"t","created_at":"2024-05-01T10:20:30Z","count":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 68"},
      {R"({"id":"a","title":"t","created_at":"2024-05-01T10:20:30Z","count":1.5})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 69"},
      {R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"},
      {R"({"id":7})", "invalid type: integer `7`, expected a string at line 1 column 7"},
      {R"({"id":"a","title":"t","created_at":"yesterday","count":1})",
       "input contains invalid characters at line 1 column 46"},
      {R"([1])", "invalid type: sequence, expected struct Entry at line 1 column 0"},
      {"{\n  \"id\": \"a\",\n  \"notes\": [{\"line\": true}]\n}",
       "invalid type: boolean `true`, expected u64 at line 3 column 25"},
      {std::string(kMinimal) + " {}", "trailing characters at line 1 column 70"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"id":"a",)", "EOF while parsing an object at line 1 column 10"},
      {R"({"id" "a"})", "expected `:` at line 1 column 7"},
      {R"({"id":"a",})", "trailing comma at line 1 column 11"},
      {R"({"id":"a\q"})", "invalid escape at line 1 column 10"},
      {"{\"id\":\"a\nb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"({"id":x})", "expected value at line 1 column 7"},
      // Bytes that are no UTF-8, wherever they are: a write would replace them and so merge
      // texts that differ only there.
      {"{\"id\":\"a\xFF\"}", "invalid unicode code point at line 1 column 9"},
      {"{\"id\":\"a\",\n\"t\xC3(\":1}", "invalid unicode code point at line 2 column 3"},
      {"{\"id\":\"a\",\"unknown\":[\"\xE2\x82\"]}",
       "invalid unicode code point at line 1 column 23"},
      {"{\"id\":\"\xED\xA0\x80\"}", "invalid unicode code point at line 1 column 8"},
      {"{\"id\":\"\xC0\xAF\"}", "invalid unicode code point at line 1 column 8"},
      {"{\"id\":\"\xF4\x90\x80\x80\"}", "invalid unicode code point at line 1 column 8"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

// Callers that show only the reason, or only the place, take it from the error's fields.
TEST(Record, FailuresHoldTheirReasonAndPlaceApart) {
  // The 7 is the ninth character of the second line: two spaces, four for the quoted key, a colon,
  // a space, then the digit.
  auto text = base::testing::read_failure<Entry>("{\n  \"id\": 7}");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->reason(), "invalid type: integer `7`, expected a string");
  EXPECT_EQ(text->line(), 2u);
  EXPECT_EQ(text->column(), 9u);
  EXPECT_STREQ(text->what(), "invalid type: integer `7`, expected a string at line 2 column 9");

  // A parsed value has no text to point into: the message is the reason alone.
  try {
    // The nested braces make an object with the single key "id", not an array. from_value reads
    // its compact text, then rethrows with the reason alone, because a position in that temporary
    // text would mean nothing to the caller.
    base::json::from_value<Entry>(nlohmann::json{{"id", "a"}});
    FAIL() << "no error";
  } catch (const base::JsonError& e) {
    EXPECT_EQ(e.reason(), "missing field `title`");
    EXPECT_EQ(e.line(), 0u);
    EXPECT_EQ(e.column(), 0u);
    EXPECT_STREQ(e.what(), "missing field `title`");
  }
}

TEST(Record, TrailingWhitespaceIsAccepted) {
  EXPECT_NO_THROW(from_json<Entry>(std::string(kMinimal) + "\n\n \t\r\n"));
}

// The unknown key comes first and holds nested values, so skipping has to consume all of it for
// "id" to be found. The empty object in "notes" shows that defaults apply inside nested records
// too.
TEST(Record, AbsentKeysTakeTheTableDefaultsAndUnknownKeysAreDropped) {
  Entry e = from_json<Entry>(
      R"({"zzz":{"deep":[1,2,{"x":null}]},"id":"a","title":"t","created_at":"2024-05-01T10:20:30Z",)"
      R"("count":3,"profile":null,"notes":[{}]})");
  EXPECT_EQ(e.count, 3u);
  EXPECT_FALSE(e.profile);
  EXPECT_EQ(e.version, 0u);  // .absent(0) wins over the struct default
  ASSERT_EQ(e.notes.size(), 1u);
  EXPECT_FALSE(e.notes[0].line);
  // "profile" and "cost" are unset and so left out, while the note's "line" and "symbol" appear as
  // null. "zzz" is lost on this write.
  EXPECT_EQ(to_compact(e), R"({"id":"a","title":"t","created_at":"2024-05-01T10:20:30Z","count":3,)"
                           R"("notes":[{"line":null,"symbol":null,"round":0}],"version":0})");
}

// "version" is 0 in the expected text because kMinimal lacks the key and the table's absent value
// applies. Keys follow table order, and there is no newline after the last brace.
TEST(Record, PrettyLayout) {
  Entry e = from_json<Entry>(kMinimal);
  e.profile = "work";
  e.cost = 0.25;
  e.notes.push_back({12, "main", 2});
  EXPECT_EQ(to_pretty(e),
            "{\n"
            "  \"id\": \"a\",\n"
            "  \"title\": \"t\",\n"
            "  \"created_at\": \"2024-05-01T10:20:30Z\",\n"
            "  \"count\": 1,\n"
            "  \"profile\": \"work\",\n"
            "  \"notes\": [\n"
            "    {\n"
            "      \"line\": 12,\n"
            "      \"symbol\": \"main\",\n"
            "      \"round\": 2\n"
            "    }\n"
            "  ],\n"
            "  \"version\": 0,\n"
            "  \"cost\": 0.25\n"
            "}");
  // An empty array stays on one line, with no break between its brackets.
  e.notes.clear();
  EXPECT_NE(to_pretty(e).find("\"notes\": [],\n"), std::string::npos);
}

TEST(Record, FlattenedMembersAreWrittenInLineAndNarrowFieldsReadTheirRange) {
  Placed placed{
      .where = "inbox", .note = {.line = std::nullopt, .symbol = "f", .round = 2}, .seen = 1};
  EXPECT_EQ(base::json::to_compact(placed),
            R"({"where":"inbox","line":null,"symbol":"f","round":2,"seen":1})");

  // 4294967295 is the largest u32, so this value and the next one sit on either side of the limit.
  EXPECT_EQ(base::json::from_json<Counted>(R"({"round":4294967295})").round, 4294967295u);
  EXPECT_EQ(base::testing::read_error<Counted>(R"({"round":4294967296})"),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 19");
  // read_as replaces the reader alone. Writing goes through the member's own uint64_t codec, so
  // the 32-bit range is not applied here.
  EXPECT_EQ(base::json::to_compact(Counted{.round = 4294967296}), R"({"round":4294967296})");
}

TEST(Record, StringEscapesRoundTrip) {
  Entry e = from_json<Entry>(kMinimal);
  // Covers the characters with short escapes, two control characters without one, and 0x7f and
  // non-ASCII text, which are written as they are.
  e.title = std::string("q\" b\\ \b\t\n\f\r \x01\x1f \x7f") + " é ✓";
  std::string text = to_compact(e);
  // The expected text is split because a raw literal cannot express the byte 0x7f; it needs an
  // ordinary literal between the raw one and the rest.
  EXPECT_NE(text.find(R"("title":"q\" b\\ \b\t\n\f\r \u0001\u001f )"
                      "\x7f"
                      " é ✓\""),
            std::string::npos)
      << text;
  EXPECT_EQ(from_json<Entry>(text).title, e.title);
  // \u escapes, surrogate pairs included, read back as UTF-8.
  std::string escaped =
      R"({"id":"\u00e9\ud83d\ude00\/","title":"t","created_at":"2024-05-01T10:20:30Z","count":1})";
  // The pair d83d, de00 combines to 0x10000 + (0x3d << 10) + 0x200 = U+1F600, a single code point.
  // The escaped slash reads back as a plain one.
  EXPECT_EQ(from_json<Entry>(escaped).id, "é😀/");
}

// The cases pin where the notation changes: 1e15 is still written in full but 1e16 with an
// exponent, and 1e-5 in full but 1e-6 with an exponent. Whole numbers in full notation keep ".0",
// so they still look like floats. 0.30000000000000004 needs all 17 digits to read back as the same
// double.
TEST(Record, FloatForm) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {0.30000000000000004, "0.30000000000000004"},
      {123456.789, "123456.789"},
      {1e300, "1e300"},
      {0.0, "0.0"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(base::format_f64(value), text);
  Entry e = from_json<Entry>(kMinimal);
  // The optional holds a value, so the key is written even though the number becomes null. On
  // reading, the null makes the optional empty, so the infinity does not survive the round trip.
  e.cost = std::numeric_limits<double>::infinity();
  // A value that is not finite is written as null and reads back as none.
  EXPECT_NE(to_compact(e).find("\"cost\":null"), std::string::npos);
  EXPECT_FALSE(from_json<Entry>(to_compact(e)).cost);
}

TEST(Record, NamedEnums) {
  EXPECT_EQ(to_compact(std::vector<Color>{Color::Red, Color::Blue}), R"(["red","blue"])");
  try {
    // The whole string is read before its name is looked up, so the error points at the closing
    // quote, column 6. With three names the message takes its "one of" form; one or two names are
    // worded differently.
    from_json<Color>(R"("pink")");
    FAIL();
  } catch (const base::JsonError& e) {
    EXPECT_STREQ(
        e.what(),
        "unknown variant `pink`, expected one of `red`, `green`, `blue` at line 1 column 6");
  }
}

// The brackets sit under an unknown key, so this exercises the skipping path. The limit is reached
// long before the missing closing brackets matter, and the reader reports an error where unbounded
// recursion could exhaust the stack.
TEST(Record, DeepNestingIsRefusedNotOverflowed) {
  std::string deep = R"({"id":"a","title":"t","created_at":"2024-05-01T10:20:30Z","count":1,"x":)";
  deep += std::string(100000, '[');
  EXPECT_NE(read_error(deep).find("recursion limit exceeded"), std::string::npos);
}

TEST(Record, NestingOfPeerTextsIsMeasuredOutsideStrings) {
  auto nested = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  struct Case {
    std::string text;
    bool too_deep;
  };
  // 127 levels pass and 128 do not, the same limit the reader applies. Brackets inside strings do
  // not count, and an escaped quote must not end the string early, or the 500 braces after it
  // would be counted. The 299 surplus closing brackets must not disturb the count for the 127
  // levels that follow.
  const std::vector<Case> cases = {
      {nested(127), false},
      {nested(128), true},
      {std::string(100000, '{'), true},
      {R"({"a":")" + std::string(500, '[') + R"("})", false},
      {R"({"a":"\")" + std::string(500, '{') + R"("})", false},
      {"[" + std::string(300, ']') + nested(127), false},
      {R"({"a":[1,{"b":[]}]})", false},
  };
  for (const auto& c : cases) {
    // The text is cut to 40 characters because some cases are 100000 long and would flood a
    // failure message.
    EXPECT_EQ(base::nests_deeper_than(c.text), c.too_deep) << c.text.substr(0, 40);
  }
}

TEST(Record, NestingLimitIs127Levels) {
  auto nested = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  std::string levels_127 = nested(127), levels_128 = nested(128);
  base::JsonReader ok(levels_127);
  EXPECT_NO_THROW(ok.read_value());
  base::JsonReader too_deep(levels_128);
  EXPECT_THROW(too_deep.read_value(), base::JsonError);
  // Skipping is checked apart from read_value, as unknown keys go through it without a value being
  // built. It gets a new reader because the failed one has already consumed part of its text.
  base::JsonReader skipped(levels_128);
  EXPECT_THROW(skipped.skip_value(), base::JsonError);
}

// nlohmann::json sorts object keys, so "a" is written before "b" despite the order given. The
// float 1.0 keeps its fraction, and the empty object stays on one line in the pretty form. The
// lone byte 0xff comes out as U+FFFD, whereas the strict reader refuses such bytes.
TEST(JsonValue, CompactAndPrettyForms) {
  nlohmann::json v = {{"b", 1.0}, {"a", {1, "x", nullptr}}, {"c", nlohmann::json::object()}};
  EXPECT_EQ(base::to_compact_json(v), R"({"a":[1,"x",null],"b":1.0,"c":{}})");
  EXPECT_EQ(base::to_pretty_json(v),
            "{\n  \"a\": [\n    1,\n    \"x\",\n    null\n  ],\n  \"b\": 1.0,\n  \"c\": {}\n}");
  // Invalid UTF-8 never throws; it is replaced.
  EXPECT_EQ(base::to_compact_json(std::string("a\xff")), "\"a\xEF\xBF\xBD\"");
}

}  // namespace
