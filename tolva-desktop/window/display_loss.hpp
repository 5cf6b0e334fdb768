#pragma once
// What the window layer does when its display goes away under the event loop.

namespace tolva_desktop::window {

// On an X display: calls `lost`, which must not return, when the connection to the display
// breaks, in place of the toolkit's own handler, which ends the process at once with no word and
// nothing stored. Call once the toolkit has opened the display. Elsewhere it does nothing.
void on_display_loss(void (*lost)());

}  // namespace tolva_desktop::window
