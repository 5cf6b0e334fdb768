#include "tolva-desktop/src/pty/control.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

namespace tolva_desktop::pty {
namespace {

constexpr std::string_view kDeadWatch = "tolva-dead";
constexpr std::string_view kShellWatch = "tolva-shell";
// The first answer to the attach commands: what the client's earlier commands answer (keys and
// sizes the page sent before the client attached) comes before it and is not theirs.
constexpr std::string_view kAttachMark = "tolva-attach";
// What the pane's screen is in, one value a field, in this order, and the pane's id last.
constexpr const char* kStateFormat =
    "#{pane_dead} #{alternate_on} #{cursor_x} #{cursor_y} #{cursor_flag} #{keypad_cursor_flag} "
    "#{keypad_flag} #{mouse_standard_flag} #{mouse_button_flag} #{mouse_all_flag} "
    "#{mouse_sgr_flag} #{mouse_utf8_flag} #{history_size} #{pane_height} "
    "#{scroll_region_upper} #{scroll_region_lower} #{pane_id}";
enum Field {
  kDead,
  kAlternate,
  kCursorX,
  kCursorY,
  kCursorShown,
  kCursorKeys,
  kKeypad,
  kMouseStandard,
  kMouseButton,
  kMouseAll,
  kMouseSgr,
  kMouseUtf8,
  kHistory,
  kHeight,
  kRegionTop,
  kRegionBottom,
  kFields
};
// No screen of tmux's is this large; a larger coordinate is no answer of tmux's.
constexpr uint64_t kMostScreen = 1u << 16;

// Keys typed at once go in commands of this many bytes at most.
constexpr size_t kKeysPerCommand = 256;

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = std::min(text.find(' ', pos), text.size());
    out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// The pane's state as its answer tells it, or none when the answer is not what tmux writes.
struct PaneState {
  uint64_t field[kFields] = {};
  std::string pane;
};
std::optional<PaneState> read_state(std::string_view text) {
  std::vector<std::string_view> parts = words(text);
  if (parts.size() != kFields + 1 || !parts[kFields].starts_with('%')) return std::nullopt;
  PaneState state;
  for (size_t i = 0; i < kFields; ++i) {
    const char* end = parts[i].data() + parts[i].size();
    auto [ptr, ec] = std::from_chars(parts[i].data(), end, state.field[i]);
    if (parts[i].empty() || ec != std::errc() || ptr != end) return std::nullopt;
    if (i != kHistory && state.field[i] >= kMostScreen) return std::nullopt;
  }
  if (state.field[kHeight] == 0) return std::nullopt;
  state.pane = parts[kFields];
  return state;
}

// The answers of the attach commands after the mark's, in order: the three watches and sizings,
// the state, the history with the screen, the main screen under a program's own.
constexpr size_t kAttachAnswers = 6;

// The pane as the answers to the attach commands show it, drawn from a reset emulator: the
// history into its scrollback, then the screen, the program's modes and the cursor. Nothing when
// the answers do not fit together.
std::string restore(const std::vector<std::vector<std::string>>& answers, bool& dead,
                    std::string& pane_id) {
  const auto& status = answers[3];
  const auto& pane = answers[4];
  const auto& main = answers[5];
  if (status.size() != 1) return {};
  std::optional<PaneState> read = read_state(status[0]);
  if (!read) return {};
  const uint64_t* state = read->field;
  dead = state[kDead] == 1;
  pane_id = read->pane;
  const uint64_t history = state[kHistory], height = state[kHeight];
  // Checked so that no sum wraps: the captures hold the history and the screen, line by line.
  if (history > pane.size() || height > pane.size() - history) return {};
  auto lines = [](const std::vector<std::string>& from, size_t first, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
      if (i != 0) out += "\r\n";
      out += from[first + i];
      out += "\x1b[0m";
    }
    return out;
  };
  // A reset first: the emulator may still show an earlier run of the pane.
  std::string out =
      "\x1b"
      "c";
  const bool alternate = state[kAlternate] == 1 && main.size() >= height;
  if (history != 0) out += lines(pane, 0, history) + "\r\n";
  if (alternate) {
    // The history belongs to the main screen, which the program has left for its own.
    out += lines(main, 0, height);
    out += "\x1b[?1049h\x1b[H";
  }
  out += lines(pane, history, height);
  if (state[kRegionTop] != 0 || state[kRegionBottom] + 1 != height) {
    out += fmt::format("\x1b[{};{}r", state[kRegionTop] + 1, state[kRegionBottom] + 1);
  }
  out += fmt::format("\x1b[{};{}H", state[kCursorY] + 1, state[kCursorX] + 1);
  if (state[kCursorShown] == 0) out += "\x1b[?25l";
  if (state[kCursorKeys] == 1) out += "\x1b[?1h";
  if (state[kKeypad] == 1) out += "\x1b=";
  if (state[kMouseStandard] == 1) out += "\x1b[?1000h";
  if (state[kMouseButton] == 1) out += "\x1b[?1002h";
  if (state[kMouseAll] == 1) out += "\x1b[?1003h";
  if (state[kMouseSgr] == 1) out += "\x1b[?1006h";
  if (state[kMouseUtf8] == 1) out += "\x1b[?1005h";
  return out;
}

}  // namespace

std::string control_attach_commands(const std::string& target, uint16_t cols, uint16_t rows,
                                    std::string_view shell_test) {
  // One command line: tmux runs it whole before it reads the pane again, so the output that
  // follows its answers is exactly what the captures do not hold. The pane's end, and its
  // return to its shell, are watched by tmux itself, which tells us when a value changes; both
  // values are tmux's own digits, never text a program chose.
  return fmt::format(
      "display-message -p '{}' ; refresh-client -C {}x{} ; "
      "refresh-client -B '{}:%*:#{{pane_dead}}' ; refresh-client -B '{}:%*:{}' ; "
      "display-message -p -t '{}' '{}' ; "
      "capture-pane -p -e -t '{}' -S - -E - ; capture-pane -p -e -a -q -t '{}'\n",
      kAttachMark, cols, rows, kDeadWatch, kShellWatch, shell_test, target, kStateFormat, target,
      target);
}

std::string control_keys(const std::string& target, std::string_view data) {
  std::string out;
  while (!data.empty()) {
    std::string_view part = data.substr(0, kKeysPerCommand);
    data.remove_prefix(part.size());
    out += fmt::format("send-keys -t '{}' -H", target);
    for (unsigned char c : part) out += fmt::format(" {:02x}", c);
    out += '\n';
  }
  return out;
}

std::string control_resize(uint16_t cols, uint16_t rows) {
  return fmt::format("refresh-client -C {}x{}\n", cols, rows);
}

std::string control_unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && i + 3 < text.size()) {
      auto octal = [](char d) { return d >= '0' && d <= '7'; };
      if (octal(text[i + 1]) && octal(text[i + 2]) && octal(text[i + 3])) {
        out += static_cast<char>(((text[i + 1] - '0') << 6) | ((text[i + 2] - '0') << 3) |
                                 (text[i + 3] - '0'));
        i += 3;
        continue;
      }
    }
    out += c;
  }
  return out;
}

std::string ControlStream::feed(std::string_view bytes) {
  partial_.append(bytes);
  size_t start = 0;
  while (true) {
    size_t end = partial_.find('\n', start);
    if (end == std::string::npos) break;
    line(std::string_view(partial_).substr(start, end - start));
    start = end + 1;
  }
  partial_.erase(0, start);
  return std::exchange(out_, {});
}

void ControlStream::line(std::string_view text) {
  if (block_) {
    // Inside a block every line is the answer's, whatever it looks like: captures come unescaped.
    std::string_view rest;
    if (text.starts_with("%end ")) {
      rest = text.substr(5);
    } else if (text.starts_with("%error ")) {
      rest = text.substr(7);
    }
    if (!rest.empty() && rest == *block_) {
      block_.reset();
      if (ours_) {
        if (text.starts_with("%error ")) lines_.clear();
        answered(std::move(lines_));
      }
      lines_.clear();
    } else if (ours_) {
      lines_.emplace_back(text);
    }
    return;
  }
  notification(text);
}

void ControlStream::notification(std::string_view text) {
  const std::string_view kind = text.substr(0, text.find(' '));
  if (kind == "%output") {
    // "%output %pane data". Output from before the captures is in them.
    const size_t data = text.find(' ', kind.size() + 1);
    if (!restored_ || data == std::string_view::npos) return;
    const std::string_view pane = text.substr(kind.size() + 1, data - kind.size() - 1);
    if (!pane_.empty() && pane != pane_) return;
    out_ += control_unescape(text.substr(data + 1));
    return;
  }
  std::vector<std::string_view> parts = words(text);
  if (kind == "%begin" && parts.size() == 4) {
    // "%begin time number flags": flags 1 for the commands this client sent.
    block_.emplace(text.substr(kind.size() + 1));
    ours_ = parts[3] == "1";
  } else if (kind == "%session-changed") {
    if (!seen_attach_) requested_ = seen_attach_ = true;
  } else if (kind == "%subscription-changed" && parts.size() >= 8 && parts[6] == ":") {
    // "%subscription-changed name $session @window index %pane : value".
    if (!pane_.empty() && parts[5] != pane_) return;
    std::string_view value = text.substr(parts[7].data() - text.data());
    if (parts[1] == kDeadWatch && value == "1" && !final_) {
      // tmux drops the output of a pane that died before its clients had it: the pane is shown
      // once more as tmux keeps it, and then the stream ends.
      final_ = requested_ = true;
      restored_ = marked_ = false;
      attach_answers_.clear();
    } else if (parts[1] == kShellWatch && (value == "0" || value == "1")) {
      shell_ = value == "1";
    }
  }
}

void ControlStream::answered(std::vector<std::string> answer) {
  // Only the attach commands' answers say anything: the later ones are those of keys and sizes.
  if (restored_) return;
  if (!marked_) {
    marked_ = answer.size() == 1 && answer[0] == kAttachMark;
    return;
  }
  attach_answers_.push_back(std::move(answer));
  if (attach_answers_.size() < kAttachAnswers) return;
  restored_ = true;
  bool dead = false;
  out_ += restore(attach_answers_, dead, pane_);
  attach_answers_.clear();
  if (dead || final_) ended_ = true;
}

}  // namespace tolva_desktop::pty
