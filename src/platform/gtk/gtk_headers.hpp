#pragma once
// GTK 3 and WebKitGTK 4.1, kept out of our warning flags.
#pragma GCC system_header
#include <gio/gdesktopappinfo.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
