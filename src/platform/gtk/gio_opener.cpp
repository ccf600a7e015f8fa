#include "platform/gtk/gio_opener.hpp"

#include <string>

#include "platform/gtk/gtk_headers.hpp"

namespace quarvel {
namespace {

// Started as GIO starts it by default, a desktop program is double-forked: it passes to the
// nearest subreaper, which is our process while a terminal command runs, and would stay our
// zombie once it ends. Started as our own child instead, GLib reaps it.
void reap_when_it_ends(GDesktopAppInfo*, GPid pid, gpointer) {
  g_child_watch_add(pid, [](GPid ended, gint, gpointer) { g_spawn_close_pid(ended); }, nullptr);
}

// The handler g_app_info_launch_default_for_uri picks: the scheme's, else the file type's.
GAppInfo* default_handler(const char* uri) {
  GAppInfo* handler = nullptr;
  char* scheme = g_uri_parse_scheme(uri);
  if (scheme != nullptr && scheme[0] != '\0') handler = g_app_info_get_default_for_uri_scheme(scheme);
  g_free(scheme);
  if (handler == nullptr) {
    GFile* file = g_file_new_for_uri(uri);
    handler = g_file_query_default_handler(file, nullptr, nullptr);
    g_object_unref(file);
  }
  return handler;
}

Status launch(const char* uri) {
  GError* error = nullptr;
  GAppInfo* handler = default_handler(uri);
  bool launched = false;
  if (handler != nullptr && G_IS_DESKTOP_APP_INFO(handler)) {
    GList uris{const_cast<char*>(uri), nullptr, nullptr};
    launched = g_desktop_app_info_launch_uris_as_manager(
                   G_DESKTOP_APP_INFO(handler), &uris, nullptr,
                   static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr,
                   reap_when_it_ends, nullptr, &error) != FALSE;
  } else {
    // Another kind of handler, or none: GIO's own way (the desktop portal, or why none can).
    launched = g_app_info_launch_default_for_uri(uri, nullptr, &error) != FALSE;
  }
  if (handler != nullptr) g_object_unref(handler);
  if (launched) return {};
  std::string text = error != nullptr ? error->message : "no handler for this address";
  if (error != nullptr) g_error_free(error);
  return fail(text);
}

}  // namespace

Status GioOpener::open_url(std::string_view url) { return launch(std::string(url).c_str()); }

Status GioOpener::open_path(const std::filesystem::path& path) {
  GError* error = nullptr;
  char* uri = g_filename_to_uri(std::filesystem::absolute(path).c_str(), nullptr, &error);
  if (uri == nullptr) {
    std::string text = error != nullptr ? error->message : "not a file path";
    if (error != nullptr) g_error_free(error);
    return fail(text);
  }
  auto launched = launch(uri);
  g_free(uri);
  return launched;
}

}  // namespace quarvel
