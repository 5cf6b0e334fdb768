#pragma once
// tolva_core::session index text: where the entries of index.json's text are, and moving one of
// them to the head without reading every entry anew.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolva-core/src/session/records.hpp"

namespace tolva_core::session {

// Where the entries of an index text are: each entry's span, every "id" key of an entry's own
// level with its value's place (quotes left out), and the blanks the first entry is indented by.
struct IndexLayout {
  struct Entry {
    size_t begin, end;
  };
  struct Id {
    size_t entry, at, size;
  };
  std::vector<Entry> entries;
  std::vector<Id> ids;  // in the order of their entries
  size_t indent = 0;
};

// The layout of an index text as the store writes them: one "sessions" key holding an array of
// objects, indented by blanks. None for any other text (an entry that is not an object, a string
// that does not end, an id or an entry's key that is not an unescaped string, a backslash outside
// a string) and for what the full reader refuses that the scan can see (bytes that are no UTF-8,
// a control character in a string or outside the blanks between tokens, a field of the entry
// twice); the caller then takes the long way and reads the index whole.
std::optional<IndexLayout> layout_of(std::string_view text);

// Replaces the entry of `entry.id` in the index text `index` by `entry` and moves it to the head,
// every other entry kept byte for byte: what loading, changing and saving the whole index
// writes, without reading every entry anew. `layout` is the text's and follows the edit. False,
// with both unchanged, when the id is not listed exactly once; the caller then takes the long way.
bool move_entry_first(std::string& index, IndexLayout& layout, const Session& entry);

}  // namespace tolva_core::session
