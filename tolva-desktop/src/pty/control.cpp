#include "tolva-desktop/src/pty/control.hpp"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <utility>

namespace tolva_desktop::pty {
namespace {

constexpr std::string_view kDeadWatch = "tolva-dead";
// The first answer to the attach commands: what the client's earlier commands answer (keys and
// sizes the page sent before the client attached) comes before it and is not theirs.
constexpr std::string_view kAttachMark = "tolva-attach";
// What the pane's screen is in, one value a field, in this order.
constexpr const char* kStateFormat =
    "#{pane_dead} #{alternate_on} #{cursor_x} #{cursor_y} #{cursor_flag} #{keypad_cursor_flag} "
    "#{keypad_flag} #{mouse_standard_flag} #{mouse_button_flag} #{mouse_all_flag} "
    "#{mouse_sgr_flag} #{mouse_utf8_flag} #{history_size} #{pane_height} "
    "#{scroll_region_upper} #{scroll_region_lower}";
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

// Keys typed at once go in commands of this many bytes at most.
constexpr size_t kKeysPerCommand = 256;

std::vector<size_t> numbers(std::string_view text) {
  std::vector<size_t> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    size_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data() + pos, text.data() + end, value);
    out.push_back(ec == std::errc() && ptr == text.data() + end ? value : 0);
    pos = end + 1;
  }
  return out;
}

// The answers of the attach commands after the mark's, in order: the two sizings, the state, the
// history with the screen, the main screen under a program's own.
constexpr size_t kAttachAnswers = 5;

// The pane as the answers to the attach commands show it, drawn from a reset emulator: the
// history into its scrollback, then the screen, the program's modes and the cursor.
std::string restore(const std::vector<std::vector<std::string>>& answers, bool& dead) {
  const auto& status = answers[2];
  const auto& pane = answers[3];
  const auto& main = answers[4];
  if (status.empty()) return {};
  std::vector<size_t> state = numbers(status[0]);
  if (state.size() < kFields) return {};
  dead = state[kDead] == 1;
  const size_t history = state[kHistory], height = state[kHeight];
  if (pane.size() < history + height) return {};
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

std::string control_attach_commands(const std::string& target, uint16_t cols, uint16_t rows) {
  // One command line: tmux runs it whole before it reads the pane again, so the output that
  // follows its answers is exactly what the captures do not hold. The pane's end is watched by
  // tmux itself, which tells us when the value changes.
  return fmt::format(
      "display-message -p '{}' ; refresh-client -C {}x{} ; "
      "refresh-client -B '{}:%*:#{{pane_dead}}' ; display-message -p -t '{}' '{}' ; "
      "capture-pane -p -e -t '{}' -S - -E - ; capture-pane -p -e -a -q -t '{}'\n",
      kAttachMark, cols, rows, kDeadWatch, target, kStateFormat, target, target);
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
  if (in_block_) {
    if (text.starts_with("%end ") || text.starts_with("%error ")) {
      in_block_ = false;
      if (ours_) {
        if (text.starts_with("%error ")) block_.clear();
        answered(std::move(block_));
      }
      block_.clear();
    } else if (ours_) {
      block_.emplace_back(text);
    }
    return;
  }
  if (text.starts_with("%output ")) {
    // Output from before the captures is in them.
    if (!restored_) return;
    size_t space = text.find(' ', 8);
    if (space == std::string_view::npos) return;
    out_ += control_unescape(text.substr(space + 1));
  } else if (text.starts_with("%begin ")) {
    // "%begin time number flags": flags 1 for the commands this client sent.
    in_block_ = true;
    ours_ = text.ends_with(" 1");
  } else if (text.starts_with("%session-changed ")) {
    if (!seen_attach_) requested_ = seen_attach_ = true;
  } else if (text.starts_with("%exit")) {
    ended_ = true;
  } else if (text.starts_with("%subscription-changed ")) {
    std::string_view rest = text.substr(22);
    // tmux drops the output of a pane that died before its clients had it: the pane is shown
    // once more as tmux keeps it, and then the stream ends.
    if (rest.starts_with(kDeadWatch) && rest.ends_with(" : 1") && !final_) {
      final_ = requested_ = true;
      restored_ = marked_ = false;
      attach_answers_.clear();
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
  out_ += restore(attach_answers_, dead);
  attach_answers_.clear();
  if (dead || final_) ended_ = true;
}

}  // namespace tolva_desktop::pty
