#include "tolva-core/src/session/index_text.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/src/record.hpp"
#include "base/src/unicode.hpp"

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
// brackets of either kind, colons (each ends a key), the control characters JSON allows only
// between tokens (tab, line feed, carriage return), the others, which it allows nowhere, and bytes
// past ASCII.
struct Block {
  uint64_t quote = 0, backslash = 0, open = 0, close = 0, colon = 0, blank = 0, control = 0,
           high = 0;
};

// The bits of the 64 bytes at `p` one byte at a time: the tail of a text, and where there is no
// SSE2.
Block classify_bytes(const char* p) {
  Block b;
  for (unsigned i = 0; i < 64; ++i) {
    const uint64_t bit = uint64_t{1} << i;
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == '"') b.quote |= bit;
    if (c == '\\') b.backslash |= bit;
    if (c == '{' || c == '[') b.open |= bit;
    if (c == '}' || c == ']') b.close |= bit;
    if (c == ':') b.colon |= bit;
    if (c == '\t' || c == '\n' || c == '\r') {
      b.blank |= bit;
    } else if (c < 0x20) {
      b.control |= bit;
    }
    if (c >= 0x80) b.high |= bit;
  }
  return b;
}

Block classify(const char* p) {
#if defined(__SSE2__)
  Block b;
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  const __m128i open = _mm_set1_epi8('{'), close = _mm_set1_epi8('}');
  const __m128i fold = _mm_set1_epi8(0x20), last_control = _mm_set1_epi8(0x1f);
  const __m128i colon = _mm_set1_epi8(':');
  const __m128i tab = _mm_set1_epi8('\t'), line = _mm_set1_epi8('\n'), ret = _mm_set1_epi8('\r');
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
    b.colon |= bits(_mm_cmpeq_epi8(v, colon));
    const uint64_t blank = bits(_mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, tab), _mm_cmpeq_epi8(v, line)), _mm_cmpeq_epi8(v, ret)));
    // A byte is at most 0x1f when the larger of it and 0x1f is 0x1f.
    const uint64_t controls = bits(_mm_cmpeq_epi8(_mm_max_epu8(v, last_control), last_control));
    b.blank |= blank;
    b.control |= controls & ~blank;
    b.high |= bits(v);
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

// The keys of an entry the full reader knows, in its field table's order (each may be there
// once), and for each size and first letter the one that has them: a key is told by one look and
// one comparison.
struct EntryKeys {
  static constexpr size_t kMaxSize = 32;
  std::vector<std::string_view> keys;
  int8_t by_size_and_letter[kMaxSize][128];  // -1: none; -2: more than one, compare them all
  size_t id = 0;

  // The key's place in `keys`, or none.
  std::optional<size_t> find(std::string_view key) const {
    if (key.empty() || key.size() >= kMaxSize || static_cast<unsigned char>(key[0]) >= 128) {
      return std::nullopt;
    }
    const int8_t k = by_size_and_letter[key.size()][static_cast<unsigned char>(key[0])];
    if (k >= 0) {
      if (keys[static_cast<size_t>(k)] == key) return static_cast<size_t>(k);
      return std::nullopt;
    }
    if (k == -1) return std::nullopt;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) return i;
    }
    return std::nullopt;
  }
};

const EntryKeys& entry_keys() {
  static const EntryKeys known = [] {
    EntryKeys k;
    k.keys =
        std::apply([](const auto&... field) { return std::vector<std::string_view>{field.key...}; },
                   base::json::Record<Session>::fields);
    std::memset(k.by_size_and_letter, -1, sizeof k.by_size_and_letter);
    for (size_t i = 0; i < k.keys.size(); ++i) {
      const std::string_view key = k.keys[i];
      if (key == "id") k.id = i;
      if (key.empty() || key.size() >= EntryKeys::kMaxSize) continue;
      int8_t& slot = k.by_size_and_letter[key.size()][static_cast<unsigned char>(key[0]) & 127];
      slot = slot == -1 ? static_cast<int8_t>(i) : -2;
    }
    return k;
  }();
  return known;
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

// The 64 bytes of the text from `base` classified; a tail shorter than that as if blanks
// followed it.
Block block_at(std::string_view text, size_t base) {
  if (text.size() - base >= 64) return classify(text.data() + base);
  char tail[64];
  std::memset(tail, ' ', sizeof tail);
  std::memcpy(tail, text.data() + base, text.size() - base);
  return classify_bytes(tail);
}

// The bytes of a block that a backslash escapes, bit i for byte i; `next_escaped` carries a
// backslash that escapes from the end of one block to the next. Backslashes are rare: the bytes
// they escape are found one at a time.
uint64_t escaped_bits(uint64_t backslash, bool& next_escaped) {
  uint64_t escaped = 0;
  if (backslash || next_escaped) {
    for (unsigned i = 0; i < 64; ++i) {
      if (next_escaped) {
        escaped |= uint64_t{1} << i;
        next_escaped = false;
      } else if (backslash >> i & 1) {
        next_escaped = true;
      }
    }
  }
  return escaped;
}

// The key that ends at the colon at `p`, in the block from `base` whose unescaped quotes and
// backslashes are `quotes` and `backslash`, entries starting after `at`; none when this reading
// cannot take it (the long way decodes it then). Its quotes are found from the block's bits when
// the key is right before the colon in this block, else backwards.
std::optional<std::string_view> key_before(std::string_view text, size_t at, size_t base, size_t p,
                                           uint64_t quotes, uint64_t backslash) {
  const unsigned bit = static_cast<unsigned>(p - base);
  size_t end = p;
  size_t start = npos;
  if (bit >= 2 && (quotes >> (bit - 1) & 1)) {
    const uint64_t before = quotes & ((uint64_t{1} << (bit - 1)) - 1);
    if (before) {
      const unsigned open_bit = 63 - static_cast<unsigned>(std::countl_zero(before));
      // A key with a backslash could read as any key: the long way decodes it.
      if ((backslash >> open_bit) & ((uint64_t{1} << (bit - open_bit)) - 1)) return std::nullopt;
      start = base + open_bit + 1;
    }
  }
  if (start == npos) {
    while (end > at && is_space(text[end - 1])) --end;
    if (end <= at || text[end - 1] != '"') return std::nullopt;
    start = end - 1;
    while (start > at && text[start - 1] != '"' && text[start - 1] != '\\') --start;
    if (start <= at || text[start - 1] != '"' || (start >= 2 && text[start - 2] == '\\')) {
      return std::nullopt;
    }
  }
  return text.substr(start, end - 1 - start);
}

// Notes `key`, whose colon is at `p`, among the known `keys` the entry has had (`seen`), and the
// value of its id key in `layout`; false when this reading cannot take them.
bool note_key(std::string_view text, size_t p, std::string_view key, const EntryKeys& keys,
              uint64_t& seen, IndexLayout& layout) {
  const std::optional<size_t> k = keys.find(key);
  if (!k) return true;
  if (seen >> *k & 1) return false;  // the full reader refuses a field twice
  seen |= uint64_t{1} << *k;
  if (*k != keys.id) return true;
  const size_t value = skip_space(text, p + 1);
  if (value >= text.size() || text[value] != '"') return false;
  // An id with a backslash could read as any id: the long way decodes it.
  const size_t value_end = quote_or_backslash(text, value + 1);
  if (value_end >= text.size() || text[value_end] != '"') return false;
  layout.ids.push_back({layout.entries.size() - 1, value + 1, value_end - value - 1});
  return true;
}

// Reads the entries from `at` (just after an array's opening bracket) to the array's closing
// bracket, or to the end of the text when `to_end`: objects separated by commas, each one's span
// and the "id" keys of its own level noted in `layout`. The text goes 64 bytes at a time, strings
// told apart by their quotes' bits, so that only brackets and the colons after keys are looked at
// one by one. The position of the closing bracket (the text's size when `to_end`); npos
// when the text is not such a run of entries (see layout_of).
size_t scan_entries(std::string_view text, size_t at, IndexLayout& layout, bool to_end) {
  const size_t size = text.size();
  size_t depth = 0;           // 1 inside an entry
  size_t gap_from = at;       // where the blanks (and comma) before the next entry start
  uint64_t in_string = 0;     // all ones when the last block ended inside a string
  bool next_escaped = false;  // the last block ended in a backslash that escapes
  size_t first_high = npos;   // where the first block with a byte past ASCII starts
  uint64_t seen = 0;          // the known keys the entry has had, by their place in entry_keys
  const EntryKeys& keys = entry_keys();
  // Bytes past ASCII must be UTF-8, as the full reader takes them: from the first block that
  // holds one (every block before it was ASCII, so no character is cut).
  auto ends_here = [&](size_t end) {
    if (first_high != npos && !base::is_valid_utf8(text.substr(first_high, end - first_high))) {
      return npos;
    }
    return end;
  };
  for (size_t base = at; base < size; base += 64) {
    const Block b = block_at(text, base);
    const uint64_t quotes = b.quote & ~escaped_bits(b.backslash, next_escaped);
    const uint64_t inside = prefix_xor(quotes) ^ in_string;  // opening quotes included
    in_string = static_cast<uint64_t>(static_cast<int64_t>(inside) >> 63);
    // Outside strings a backslash is no JSON, and would throw the quotes' count off; a control
    // character is JSON nowhere but as a blank between tokens.
    if ((b.backslash & ~inside) || b.control || (b.blank & inside)) return npos;
    if (b.high && first_high == npos) first_high = base;
    // Every colon outside strings ends a key: an entry's keys are checked and its id is found
    // among them.
    uint64_t events = (b.open | b.close | b.colon) & ~inside;
    while (events) {
      const size_t p = base + static_cast<size_t>(std::countr_zero(events));
      events &= events - 1;
      const char c = text[p];
      if (c == ':') {
        if (depth != 1) continue;
        const std::optional<std::string_view> key =
            key_before(text, at, base, p, quotes, b.backslash);
        if (!key || !note_key(text, p, *key, keys, seen, layout)) return npos;
      } else if (c == '{' || c == '[') {
        if (depth++ > 0) continue;
        if (c != '{' || !is_gap(text, gap_from, p, !layout.entries.empty())) return npos;
        layout.entries.push_back({p, npos});
        seen = 0;
      } else if (depth > 1) {
        --depth;
      } else if (depth == 1) {
        if (c != '}') return npos;
        depth = 0;
        layout.entries.back().end = p + 1;
        gap_from = p + 1;
      } else {
        if (to_end || c != ']' || !is_gap(text, gap_from, p, false)) return npos;
        return ends_here(p);
      }
    }
  }
  if (!to_end || depth != 0 || in_string || !is_gap(text, gap_from, size, false)) return npos;
  return ends_here(size);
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
