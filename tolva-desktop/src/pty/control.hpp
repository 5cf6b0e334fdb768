#pragma once
// The terminal of a tmux pane as a control-mode client sees it: the commands that attach it
// (control_attach_commands), type into it (control_keys) and size it (control_resize), and
// ControlStream, which turns the client's notifications into the pane's own output, led by the
// pane's history and screen as they were at attach.
//
// A control client gets the bytes the pane's program wrote, untouched by tmux's drawing: the
// page's emulator then keeps the program's own screens, scrollback and mouse modes, and no key
// passes through a tmux key table on its way in.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolva_desktop::pty {

// The commands a control client of pane `target` ("=name:") sends once attached: a mark, its size,
// watches on the pane's end and on whether it is back at its shell (`shell_test`, a tmux format
// that is 1 there), the pane's state, its history and its screens. Their answers, from the mark
// on, are what ControlStream waits for before it lets output through.
std::string control_attach_commands(const std::string& target, uint16_t cols, uint16_t rows,
                                    std::string_view shell_test);

// `data` typed into the pane, byte for byte, as send-keys commands.
std::string control_keys(const std::string& target, std::string_view data);

std::string control_resize(uint16_t cols, uint16_t rows);

class ControlStream {
 public:
  // Takes what the client wrote; returns the pane's output found in it, in order (bytes, not
  // necessarily whole characters).
  std::string feed(std::string_view bytes);
  // True once when the attach commands are to be sent: when the client has attached (before it,
  // tmux refuses them, having no client to apply them to), and again when the pane ended.
  bool take_request() { return std::exchange(requested_, false); }
  // tmux said the pane's program ended, and the pane has been shown as it was last.
  bool ended() const { return ended_; }
  // Whether the pane is back at its shell (true) or runs another program (false), once when tmux
  // tells a change.
  std::optional<bool> take_shell() { return std::exchange(shell_, std::nullopt); }

 private:
  void line(std::string_view text);
  void notification(std::string_view text);
  void answered(std::vector<std::string> answer);

  std::string partial_;
  std::string out_;
  bool ended_ = false;
  bool requested_ = false;
  bool seen_attach_ = false;
  bool final_ = false;  // the pane ended: its last look is on the way
  bool restored_ = false;
  bool marked_ = false;  // the attach commands' answers have begun
  // The time, number and flags of the open block's "%begin": only an "%end" or "%error" with the
  // same closes it, so a line a program printed into a capture never does.
  std::optional<std::string> block_;
  bool ours_ = false;
  // The pane's id ("%3") once its state was read: output and watches of other panes are not its.
  std::string pane_;
  std::optional<bool> shell_;
  std::vector<std::string> lines_;  // the lines of the answer being read
  std::vector<std::vector<std::string>> attach_answers_;
};

// Output of a pane written by tmux into a control notification, decoded: "\ooo" is one byte.
std::string control_unescape(std::string_view text);

}  // namespace tolva_desktop::pty
