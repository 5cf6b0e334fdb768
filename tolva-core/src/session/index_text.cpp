#include "tolva-core/src/session/index_text.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/src/record.hpp"

namespace tolva_core::session {

namespace {

constexpr size_t npos = std::string_view::npos;

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

size_t skip_space(std::string_view text, size_t at) {
  while (at < text.size() && is_space(text[at])) ++at;
  return at;
}

// Whether text[from, to) is blanks around one comma (`comma`) or blanks only.
bool is_gap(std::string_view text, size_t from, size_t to, bool comma) {
  size_t at = skip_space(text, from);
  if (comma) {
    if (at >= to || text[at] != ',') return false;
    at = skip_space(text, at + 1);
  }
  return at >= to;
}

// What matters in 64 bytes of text, bit i for byte i: quotes, backslashes, opening and closing
// brackets of either kind, and the letter "i" ("id" starts with it).
struct Block {
  uint64_t quote = 0, backslash = 0, open = 0, close = 0, letter_i = 0;
};

// The bits of the 64 bytes at `p` one byte at a time: the tail of a text, and where there is no
// SSE2.
Block classify_bytes(const char* p) {
  Block b;
  for (unsigned i = 0; i < 64; ++i) {
    const uint64_t bit = uint64_t{1} << i;
    const char c = p[i];
    if (c == '"') b.quote |= bit;
    if (c == '\\') b.backslash |= bit;
    if (c == '{' || c == '[') b.open |= bit;
    if (c == '}' || c == ']') b.close |= bit;
    if (c == 'i') b.letter_i |= bit;
  }
  return b;
}

Block classify(const char* p) {
#if defined(__SSE2__)
  Block b;
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  const __m128i open = _mm_set1_epi8('{'), close = _mm_set1_epi8('}');
  const __m128i letter_i = _mm_set1_epi8('i'), fold = _mm_set1_epi8(0x20);
  for (unsigned k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    // Setting the 0x20 bit turns '[' into '{' and ']' into '}', and no other byte into either.
    const __m128i folded = _mm_or_si128(v, fold);
    auto bits = [k](__m128i eq) {
      return uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(eq))} << (16 * k);
    };
    b.quote |= bits(_mm_cmpeq_epi8(v, quote));
    b.backslash |= bits(_mm_cmpeq_epi8(v, backslash));
    b.open |= bits(_mm_cmpeq_epi8(folded, open));
    b.close |= bits(_mm_cmpeq_epi8(folded, close));
    b.letter_i |= bits(_mm_cmpeq_epi8(v, letter_i));
  }
  return b;
#else
  return classify_bytes(p);
#endif
}

// The first quote or backslash at `at` or after it; the text's size when there is none.
size_t quote_or_backslash(std::string_view text, size_t at) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  for (; at + 16 <= text.size(); at += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
    const unsigned hits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash))));
    if (hits) return at + static_cast<size_t>(std::countr_zero(hits));
  }
#endif
  while (at < text.size() && text[at] != '"' && text[at] != '\\') ++at;
  return at;
}

// Bit i is the exclusive or of bits 0 to i: set from an opening quote up to its closing one.
uint64_t prefix_xor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// Reads the entries from `at` (just after an array's opening bracket) to the array's closing
// bracket, or to the end of the text when `to_end`: objects separated by commas, each one's span
// and the "id" keys of its own level noted in `layout`. The text goes 64 bytes at a time, strings
// told apart by their quotes' bits, so that only brackets and the strings that may be "id" are
// looked at one by one. The position of the closing bracket (the text's size when `to_end`); npos
// when the text is not such a run of entries (see layout_of).
size_t scan_entries(std::string_view text, size_t at, IndexLayout& layout, bool to_end) {
  const size_t size = text.size();
  size_t depth = 0;           // 1 inside an entry
  size_t gap_from = at;       // where the blanks (and comma) before the next entry start
  uint64_t in_string = 0;     // all ones when the last block ended inside a string
  bool next_escaped = false;  // the last block ended in a backslash that escapes
  for (size_t base = at; base < size; base += 64) {
    Block b;
    if (size - base >= 64) {
      b = classify(text.data() + base);
    } else {
      char tail[64];
      std::memset(tail, ' ', sizeof tail);
      std::memcpy(tail, text.data() + base, size - base);
      b = classify_bytes(tail);
    }
    // Backslashes are rare: the bytes they escape are found one at a time.
    uint64_t escaped = 0;
    if (b.backslash || next_escaped) {
      for (unsigned i = 0; i < 64; ++i) {
        if (next_escaped) {
          escaped |= uint64_t{1} << i;
          next_escaped = false;
        } else if (b.backslash >> i & 1) {
          next_escaped = true;
        }
      }
    }
    const uint64_t quotes = b.quote & ~escaped;
    const uint64_t inside = prefix_xor(quotes) ^ in_string;  // opening quotes included
    in_string = static_cast<uint64_t>(static_cast<int64_t>(inside) >> 63);
    // Outside strings a backslash is no JSON, and would throw the quotes' count off.
    if (b.backslash & ~inside) return npos;
    uint64_t follows_i = b.letter_i >> 1;
    if (base + 64 < size && text[base + 64] == 'i') follows_i |= uint64_t{1} << 63;
    uint64_t events = ((b.open | b.close) & ~inside) | (quotes & inside & follows_i);
    while (events) {
      const size_t p = base + static_cast<size_t>(std::countr_zero(events));
      events &= events - 1;
      const char c = text[p];
      if (c == '"') {
        if (depth != 1 || text.substr(p, 4) != "\"id\"") continue;
        size_t value = skip_space(text, p + 4);
        if (value >= size || text[value] != ':') continue;  // a value "id", not a key
        value = skip_space(text, value + 1);
        if (value >= size || text[value] != '"') return npos;
        // An id with a backslash could read as any id: the long way decodes it.
        const size_t value_end = quote_or_backslash(text, value + 1);
        if (value_end >= size || text[value_end] != '"') return npos;
        layout.ids.push_back({layout.entries.size() - 1, value + 1, value_end - value - 1});
      } else if (c == '{' || c == '[') {
        if (depth++ > 0) continue;
        if (c != '{' || !is_gap(text, gap_from, p, !layout.entries.empty())) return npos;
        layout.entries.push_back({p, npos});
      } else if (depth > 1) {
        --depth;
      } else if (depth == 1) {
        if (c != '}') return npos;
        depth = 0;
        layout.entries.back().end = p + 1;
        gap_from = p + 1;
      } else {
        if (to_end || c != ']' || !is_gap(text, gap_from, p, false)) return npos;
        return p;
      }
    }
  }
  if (!to_end || depth != 0 || in_string || !is_gap(text, gap_from, size, false)) return npos;
  return size;
}

}  // namespace

std::optional<IndexLayout> layout_of(std::string_view text) {
  constexpr std::string_view kKey = "\"sessions\"";
  IndexLayout layout;
  size_t at = skip_space(text, 0);
  if (at >= text.size() || text[at] != '{') return std::nullopt;
  at = skip_space(text, at + 1);
  if (text.substr(at, kKey.size()) != kKey) return std::nullopt;
  at = skip_space(text, at + kKey.size());
  if (at >= text.size() || text[at] != ':') return std::nullopt;
  at = skip_space(text, at + 1);
  if (at >= text.size() || text[at] != '[') return std::nullopt;
  at = scan_entries(text, at + 1, layout, false);
  if (at == npos) return std::nullopt;
  at = skip_space(text, at + 1);
  if (at >= text.size() || text[at] != '}' || skip_space(text, at + 1) != text.size()) {
    return std::nullopt;
  }
  if (!layout.entries.empty()) {
    std::string_view head = text.substr(0, layout.entries.front().begin);
    size_t line = head.rfind('\n');
    std::string_view indent = line == npos ? std::string_view() : head.substr(line + 1);
    if (indent.find_first_not_of(' ') != npos) return std::nullopt;
    layout.indent = indent.size();
  }
  return layout;
}

bool move_entry_first(std::string& index, IndexLayout& layout, const Session& entry) {
  size_t mine = 0, k = 0;
  for (const IndexLayout::Id& id : layout.ids) {
    if (std::string_view(index).substr(id.at, id.size) == entry.id) {
      ++mine;
      k = id.entry;
    }
  }
  if (mine != 1) return false;
  // The entry's own text, indented as the first entry is, goes to the head; the old one leaves
  // with the separator before it.
  const std::string indent(layout.indent, ' ');
  std::string own;
  for (char c : base::json::to_pretty(entry)) {
    own += c;
    if (c == '\n') own += indent;
  }
  IndexLayout own_layout;
  if (scan_entries(own, 0, own_layout, true) != own.size() || own_layout.entries.size() != 1) {
    return false;
  }

  const std::vector<IndexLayout::Entry>& old = layout.entries;
  const size_t begin = old[0].begin;
  const size_t old_size = old[k].end - old[k].begin;
  // Edited in place, in the buffer it was read into: the entries before the moved one slide up by
  // its new size and the separator, and those after it move only when its size changed. A fresh
  // text of the index's size would cost as much again in new memory.
  const std::string separator =
      k == 0 ? std::string() : index.substr(old[k - 1].end, old[k].begin - old[k - 1].end);
  if (own.size() > old_size) {
    index.insert(old[k].end, own.size() - old_size, ' ');
  } else if (own.size() < old_size) {
    index.erase(old[k].begin, old_size - own.size());
  }
  if (k > 0) {
    char* data = index.data();
    std::memmove(data + begin + own.size() + separator.size(), data + begin,
                 old[k - 1].end - begin);
    std::memcpy(data + begin + own.size(), separator.data(), separator.size());
  }
  std::memcpy(index.data() + begin, own.data(), own.size());
  // How far the entries before and after the moved one move.
  const size_t before = k == 0 ? 0 : own.size() + separator.size();
  const size_t after = own.size() - (old[k].end - old[k].begin);  // wraps when it shrank

  IndexLayout moved;
  moved.indent = layout.indent;
  moved.entries.reserve(old.size());
  moved.entries.push_back({begin, begin + own.size()});
  for (size_t i = 0; i < old.size(); ++i) {
    if (i == k) continue;
    size_t by = i < k ? before : after;
    moved.entries.push_back({old[i].begin + by, old[i].end + by});
  }
  moved.ids.reserve(layout.ids.size());
  for (const IndexLayout::Id& id : own_layout.ids) {
    moved.ids.push_back({0, begin + id.at, id.size});
  }
  for (const IndexLayout::Id& id : layout.ids) {
    if (id.entry == k) continue;
    if (id.entry < k) {
      moved.ids.push_back({id.entry + 1, id.at + before, id.size});
    } else {
      moved.ids.push_back({id.entry, id.at + after, id.size});
    }
  }
  layout = std::move(moved);
  return true;
}

}  // namespace tolva_core::session
