// quarvel-screen-grab FILE: writes the X screen of $DISPLAY to FILE as a PNG.
#include <gtk/gtk.h>

#include <cstdio>

// Exit status 2 means wrong arguments and 1 means no display or a failed grab or save. A
// successful grab exits 0.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: quarvel-screen-grab FILE.png\n", stderr);
    return 2;
  }
  // Null argc and argv leave the command line unparsed. The check returns false instead of
  // aborting when $DISPLAY cannot be opened.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("quarvel-screen-grab: cannot open the display\n", stderr);
    return 1;
  }
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* screen =
      gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  GError* error = nullptr;
  // If the grab itself fails, `error` stays null, so the fixed fallback message is printed
  // instead.
  if (screen == nullptr || !gdk_pixbuf_save(screen, argv[1], "png", &error, nullptr)) {
    std::fprintf(stderr, "quarvel-screen-grab: %s\n", error != nullptr ? error->message : "cannot read the screen");
    return 1;
  }
  g_object_unref(screen);
  return 0;
}
