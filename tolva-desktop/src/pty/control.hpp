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
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolva_desktop::pty {

// The commands a control client of pane `target` ("=name:") sends once attached: a mark, its size,
// a watch on the pane's end, the pane's state, its history and its screens. Their answers, from
// the mark on, are what ControlStream waits for before it lets output through.
std::string control_attach_commands(const std::string& target, uint16_t cols, uint16_t rows);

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
  // The client was told to go (its session or pane ended), or the pane's program ended.
  bool ended() const { return ended_; }

 private:
  void line(std::string_view text);
  void answered(std::vector<std::string> answer);

  std::string partial_;
  std::string out_;
  bool ended_ = false;
  bool requested_ = false;
  bool seen_attach_ = false;
  bool final_ = false;  // the pane ended: its last look is on the way
  bool restored_ = false;
  bool marked_ = false;  // the attach commands' answers have begun
  bool in_block_ = false;
  bool ours_ = false;
  std::vector<std::string> block_;  // the lines of the answer being read
  std::vector<std::vector<std::string>> attach_answers_;
};

// Output of a pane written by tmux into a control notification, decoded: "\ooo" is one byte.
std::string control_unescape(std::string_view text);

}  // namespace tolva_desktop::pty
