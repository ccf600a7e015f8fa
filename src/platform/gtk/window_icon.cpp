/*
 * Decodes the PNG bytes linked into the program with a GdkPixbuf loader and installs the result as
 * GTK's default window icon, turning any loader error into a failed Status.
 */
#include "platform/gtk/window_icon.hpp"

#include "platform/gtk/gtk_headers.hpp"

namespace quarvel {

// Defined outside this file as the raw icon bytes and their length.
extern const unsigned char kWindowIconPng[];
extern const std::size_t kWindowIconPng_size;

std::string_view window_icon_png() {
  return {reinterpret_cast<const char*>(kWindowIconPng), kWindowIconPng_size};
}

Status set_default_window_icon() {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
  if (loader != nullptr) {
    const bool written = gdk_pixbuf_loader_write(loader, kWindowIconPng, kWindowIconPng_size, &error);
    // Closed on every path; only the first error is told.
    GError* close_error = nullptr;
    const bool closed = gdk_pixbuf_loader_close(loader, &close_error);
    // The icon is set only when both the write and the close succeeded;
    // gtk_window_set_default_icon takes its own reference, so unreferencing the loader below
    // leaves the icon in place.
    if (written && closed) gtk_window_set_default_icon(gdk_pixbuf_loader_get_pixbuf(loader));
    if (error == nullptr) {
      error = close_error;
    } else if (close_error != nullptr) {
      g_error_free(close_error);
    }
    g_object_unref(loader);
  }
  // When the loader cannot be created, error holds the failure from
  // gdk_pixbuf_loader_new_with_type and is reported the same way.
  if (error == nullptr) return {};
  std::string text = std::string("cannot read the window icon: ") + error->message;
  g_error_free(error);
  return fail(text);
}

}  // namespace quarvel
