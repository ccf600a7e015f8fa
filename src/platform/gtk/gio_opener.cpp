#include "platform/gtk/gio_opener.hpp"

#include <string>

#include "platform/gtk/gtk_headers.hpp"

namespace quarvel {
namespace {

Status launch(const char* uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri, nullptr, &error)) return {};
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
