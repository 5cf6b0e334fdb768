// The page's background colour: painted by the window before the page can, taken from the page
// as it changes, and kept with the web view's data for the next start.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <string_view>

#include "tolva-desktop/window/gtk_web_window.hpp"

namespace tolva_desktop::window {
namespace {

// The page's background colour as the page reports it: a CSS colour GDK reads, made opaque.
std::optional<GdkRGBA> parse_colour(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  GdkRGBA colour{};
  if (!gdk_rgba_parse(&colour, std::string(text).c_str())) return std::nullopt;
  colour.alpha = 1;
  return colour;
}

// Where the page's last background colour is kept: with the web view's own data, whose local
// storage holds the theme it came from.
std::string background_file(const WindowConfig& config) {
  return config.data_dir.empty() ? std::string() : config.data_dir + "/window-background";
}

}  // namespace

// The colour to paint before the page can: the surface it last reported, else the default
// theme's surface of the toolkit's preference (the page follows the same preference until a
// theme is stored).
GdkRGBA GtkWebWindow::start_background(const WindowConfig& config) {
  std::string file = background_file(config);
  gchar* text = nullptr;
  if (!file.empty() && g_file_get_contents(file.c_str(), &text, nullptr, nullptr)) {
    std::optional<GdkRGBA> kept = parse_colour(g_strstrip(text));
    g_free(text);
    if (kept) return *kept;
  }
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  return *parse_colour(dark ? "#1c2128" : "#e7e1d5");
}

void GtkWebWindow::paint_background(const GdkRGBA& colour) {
  background_ = colour;
  webkit_web_view_set_background_color(view_, &colour);
  gchar* text = gdk_rgba_to_string(&colour);
  std::string css = std::string("window { background-color: ") + text + "; }";
  g_free(text);
  gtk_css_provider_load_from_data(background_css_, css.c_str(), -1, nullptr);
  if (cover_) gtk_widget_queue_draw(cover_);
}

void GtkWebWindow::take_background(const std::string& text) {
  std::optional<GdkRGBA> colour = parse_colour(text);
  if (!colour || gdk_rgba_equal(&*colour, &background_)) return;
  paint_background(*colour);
  std::string file = background_file(config_);
  if (file.empty()) return;
  gchar* kept = gdk_rgba_to_string(&*colour);
  // Replaced through a temporary file; a colour that cannot be kept costs one frame next time.
  g_file_set_contents(file.c_str(), kept, -1, nullptr);
  g_free(kept);
}

}  // namespace tolva_desktop::window
