/*
 * Renders the SVG mark embedded here into a pixbuf that fits a square of the given size; the
 * caller owns the returned reference and gets null when the image cannot be loaded.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string_view>

#include "gtk_shell/tray.hpp"

namespace vpntolvek::gtk_shell {

namespace {
// A shield with a key hole: the product's mark, drawn for this app.
constexpr std::string_view kIconSvg = R"SVG(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">
<path d="M32 4 L56 12 V30 C56 45 46 55 32 60 C18 55 8 45 8 30 V12 Z" fill="#1b5e9f" stroke="#0d3a66" stroke-width="3"/>
<circle cx="32" cy="28" r="8" fill="#ffffff"/>
<rect x="29" y="32" width="6" height="14" rx="2" fill="#ffffff"/>
</svg>)SVG";
}  // namespace

::_GdkPixbuf* app_icon_pixbuf(int size) {
  // The stream borrows the constant's bytes, so no free function is passed.
  GInputStream* stream = g_memory_input_stream_new_from_data(kIconSvg.data(), static_cast<gssize>(kIconSvg.size()), nullptr);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream_at_scale(stream, size, size, TRUE, nullptr, nullptr);
  g_object_unref(stream);
  return pixbuf;
}

}  // namespace vpntolvek::gtk_shell
