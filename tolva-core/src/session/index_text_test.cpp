// Finding and moving one entry in an index text, against reading, changing and writing it whole.
#include "tolva-core/src/session/index_text.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/record.hpp"
#include "base/src/time.hpp"

namespace {

using base::json::from_json;
using base::json::to_pretty;
using tolva_core::session::IndexLayout;
using tolva_core::session::layout_of;
using tolva_core::session::move_entry_first;
using tolva_core::session::Session;
using tolva_core::session::SessionIndex;

Session session(size_t i, std::string title = "") {
  return Session{.id = fmt::format("00000000-0000-4000-8000-{:012}", i),
                 .title = title.empty() ? fmt::format("session {}", i) : std::move(title),
                 .created_at = base::now(),
                 .updated_at = base::now(),
                 .message_count = static_cast<uint32_t>(i)};
}

// What add_message writes the long way: the index read whole, the entry's old copies gone and
// the entry at the head.
std::string whole(const std::string& text, const Session& entry) {
  SessionIndex index = from_json<SessionIndex>(text);
  std::erase_if(index.sessions, [&](const Session& s) { return s.id == entry.id; });
  index.sessions.insert(index.sessions.begin(), entry);
  return to_pretty(index);
}

void expect_same_layout(const IndexLayout& a, const IndexLayout& b) {
  ASSERT_EQ(a.entries.size(), b.entries.size());
  for (size_t i = 0; i < a.entries.size(); ++i) {
    EXPECT_EQ(a.entries[i].begin, b.entries[i].begin) << i;
    EXPECT_EQ(a.entries[i].end, b.entries[i].end) << i;
  }
  ASSERT_EQ(a.ids.size(), b.ids.size());
  for (size_t i = 0; i < a.ids.size(); ++i) {
    EXPECT_EQ(a.ids[i].entry, b.ids[i].entry) << i;
    EXPECT_EQ(a.ids[i].at, b.ids[i].at) << i;
    EXPECT_EQ(a.ids[i].size, b.ids[i].size) << i;
  }
  EXPECT_EQ(a.indent, b.indent);
}

// Moves `entry` in `text` and expects the bytes of the long way and a layout that followed the
// edit; the moved text is returned.
std::string expect_moved(const std::string& text, const Session& entry) {
  std::optional<IndexLayout> layout = layout_of(text);
  if (!layout) {
    ADD_FAILURE() << "no layout for\n" << text;
    return text;
  }
  std::string moved = text;
  EXPECT_TRUE(move_entry_first(moved, *layout, entry)) << text;
  EXPECT_EQ(moved, whole(text, entry));
  std::optional<IndexLayout> fresh = layout_of(moved);
  if (!fresh) {
    ADD_FAILURE() << "no layout for the moved text\n" << moved;
    return moved;
  }
  expect_same_layout(*layout, *fresh);
  return moved;
}

// Indexes as the store writes them, whose strings hold what could be taken for structure or for
// an id: brackets, quotes, backslashes (one ending a string too), another session's id, a whole
// "id" key written into a title, and texts long enough to run over many 64-byte blocks.
TEST(SessionIndexText, MovesAnEntryAsReadingTheIndexWholeWould) {
  const Session target = session(7);
  const std::vector<std::vector<std::string>> titles = {
      {"plain"},
      {"braces { [ } ] inside", "]}", "{\"sessions\": ["},
      {"quotes \"x\" and a backslash \\", "ends in a backslash \\", "\\\\\\\""},
      {"mentions " + target.id, "\"id\": \"" + target.id + "\"", target.id},
      {"tab\tnew\nline \u00e9\u6f22 \U0001F600", std::string(300, 'y') + "\\\"" + target.id},
  };
  for (const auto& texts : titles) {
    SessionIndex index;
    for (size_t i = 0; i < texts.size(); ++i) index.sessions.push_back(session(i, texts[i]));
    // The session first, in the middle, last, and alone.
    for (size_t at : {size_t{0}, texts.size() / 2, texts.size()}) {
      SessionIndex with = index;
      with.sessions.insert(with.sessions.begin() + static_cast<std::ptrdiff_t>(at), target);
      Session changed = target;
      changed.title = "changed \"" + texts.back() + "\"";
      changed.message_count = 99;
      std::string moved = expect_moved(to_pretty(with), changed);
      // Once more from the moved text, as the next message does.
      expect_moved(moved, session(0, texts[0]));
    }
  }
  expect_moved(to_pretty(SessionIndex{.sessions = {target}}), target);
}

// Escapes before a quote at every place of a 64-byte block, and a string opened in one block and
// closed in a later one.
TEST(SessionIndexText, EscapesAtEveryPlaceOfABlock) {
  for (size_t pad = 0; pad < 130; ++pad) {
    SessionIndex index;
    index.sessions.push_back(session(1, std::string(pad, 'x') + "\\\" {"));
    index.sessions.push_back(session(2, std::string(pad, 'x') + "\\\\"));
    index.sessions.push_back(session(3, "\"" + std::string(pad, '\\') + "\"}"));
    index.sessions.push_back(session(4));
    expect_moved(to_pretty(index), session(3, "moved"));
  }
}

// A session the text does not list, or lists at another level only, is not moved; nor one listed
// twice. The text is left as it was.
TEST(SessionIndexText, AnEntryNotListedOnceIsLeftToTheLongWay) {
  const Session target = session(5);
  const std::string nested = "{\n  \"sessions\": [\n    {\"id\": \"a\", \"extra\": {\"id\": \"" +
                             target.id + "\"}, \"list\": [{\"id\": \"" + target.id +
                             "\"}]}\n  ]\n}\n";
  const std::string twice = to_pretty(SessionIndex{.sessions = {target, session(1), target}});
  for (const std::string& text :
       {to_pretty(SessionIndex{}), to_pretty(SessionIndex{.sessions = {session(1), session(2)}}),
        nested, twice}) {
    std::optional<IndexLayout> layout = layout_of(text);
    ASSERT_TRUE(layout) << text;
    std::string kept = text;
    EXPECT_FALSE(move_entry_first(kept, *layout, target)) << text;
    EXPECT_EQ(kept, text);
  }
}

// Texts that are not an index as the store writes them have no layout; add_message then reads
// the index whole (and fails where it is no JSON).
TEST(SessionIndexText, OtherTextsHaveNoLayout) {
  const std::string entry = R"({"id": "a", "title": "t"})";
  for (const std::string& text : std::vector<std::string>{
           "", "[]",
           R"({"sessions": [)" + entry,                          // the array never ends
           R"({"sessions": [)" + entry + "]",                    // nor the object
           R"({"sessions": [)" + entry + "]} x",                 // more after it
           R"({"other": 1, "sessions": [)" + entry + "]}",       // another key first
           R"({"sessions": [)" + entry + "], \"other\": 1}",     // or after
           R"({"sessions": [1, )" + entry + "]}",                // an entry no object
           R"({"sessions": [)" + entry + " " + entry + "]}",     // no comma
           R"({"sessions": [)" + entry + ", " + entry + ",]}",   // a comma too many
           R"({"sessions": [)" + entry + " \\ ]}",               // a backslash outside
           R"({"sessions": [{"id": "a", "title": "t}]})",        // a string never ends
           R"({"sessions": [{"id": "\u0061", "title": "t"}]})",  // an escaped id
           R"({"sessions": [{"id": 1, "title": "t"}]})",         // an id no string
           R"({"sessions": [{"id": "a", "title": "t"]]})",       // closed as an array
           "\t{\"sessions\": [\n\t" + entry + "]}",              // indented by a tab
       }) {
    EXPECT_FALSE(layout_of(text)) << text;
  }
  // What the full reader refuses has no layout either, wherever in the text it is. Each entry
  // is whole but for the fault.
  auto whole_entry = [](const std::string& id, const std::string& rest) {
    return R"({"id": ")" + id +
           R"(", "created_at": "2026-01-01T00:00:00Z", "updated_at": "2026-01-01T00:00:00Z", )"
           R"("message_count": 0, )" +
           rest + "}";
  };
  auto index_of = [](const std::string& entries) { return R"({"sessions": [)" + entries + "]}"; };
  const std::string far = std::string(200, 'x');
  const std::string valid = whole_entry("b", R"("title": "日本語 )" + far + "\"");
  for (const std::string& text : std::vector<std::string>{
           index_of(whole_entry("a", R"("title": "t)" + far + "\xff\"")),  // no UTF-8
           index_of(valid + ", " + whole_entry("a", "\"title\": \"\xe6\x97\"")),
           index_of(whole_entry("a", R"("title": "t)" + far + "\x01\"")),  // a control character
           index_of(whole_entry("a", R"("title": "a)" + far + "\tb\"")),   // a raw tab
           index_of(whole_entry("a", "\"title\": \"a\nb\"")),              // a raw line feed
           index_of(whole_entry("a", R"("title": "t")") + "\x01"),         // between tokens
           index_of(whole_entry("a", R"("title": "t", "title": "u")")),    // a field twice
           index_of(valid + ", " + whole_entry("a", R"("title": "t", "id": "c")")),
           index_of(whole_entry("a", R"("t\u0069tle": "t", "title": "u")")),  // spelled apart
           index_of(whole_entry("a", R"("x\"title": "t", "title": "u", "title": "v")")),
       }) {
    EXPECT_THROW(from_json<SessionIndex>(text), base::Error) << text;
    EXPECT_FALSE(layout_of(text)) << text;
  }
  // A key the reader does not know may be there twice, and text past ASCII is fine.
  const std::string known =
      index_of(valid + ", " + whole_entry("a", R"("x": 1, "x": 2, "title": "é")"));
  ASSERT_NO_THROW(from_json<SessionIndex>(known));
  EXPECT_TRUE(layout_of(known));

  // Compact, or laid out by hand, it still has a layout: the entries' own bytes are kept.
  for (const std::string& text : {R"({"sessions":[)" + entry + "," + entry + "]}",
                                  "{\n\"sessions\" :\n[\n" + entry + "\n,\n" + entry + "\n]\n}"}) {
    std::optional<IndexLayout> layout = layout_of(text);
    ASSERT_TRUE(layout) << text;
    EXPECT_EQ(layout->entries.size(), 2u);
    EXPECT_EQ(layout->ids.size(), 2u);
  }
}

}  // namespace
