#include "tolva-desktop/window/display_loss.hpp"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <cstdlib>

namespace tolva_desktop::window {

#ifdef GDK_WINDOWING_X11
namespace {

void (*g_lost)() = nullptr;

// Xlib ends the process when this returns: the connection cannot be used again.
int handle_io_error(Display*) {
  if (g_lost) g_lost();
  std::_Exit(EXIT_FAILURE);
}

}  // namespace
#endif

void on_display_loss(void (*lost)()) {
#ifdef GDK_WINDOWING_X11
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) return;
  g_lost = lost;
  XSetIOErrorHandler(handle_io_error);
#else
  (void)lost;
#endif
}

}  // namespace tolva_desktop::window
