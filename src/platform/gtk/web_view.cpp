/*
 * Builds the page's web view on the default web context, with the local asset scheme registered on
 * it and scripts barred from opening windows on their own, and points the view at the start page.
 */
#include "platform/gtk/web_view.hpp"

#include <string>

#include "common/build_config.hpp"
#include "platform/gtk/asset_scheme.hpp"

namespace quarvel {

WebKitWebView* create_page_view(const ShellConfig& config) {
  WebKitWebContext* context = webkit_web_context_get_default();
  register_asset_scheme(context, config.local_scheme, config.assets);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Test logs show the page's console.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, build::kTesting);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The view keeps its own references to the settings and the content manager, so the local
  // references are dropped right after it is built.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                            "user-content-manager", content, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  return view;
}

void load_start_page(WebKitWebView* view, const ShellConfig& config) {
  // The start page is joined to the origin with a single '/', so it is expected without a leading
  // slash.
  const std::string uri = local_origin(config.local_scheme) + "/" + config.main_window.start_page;
  webkit_web_view_load_uri(view, uri.c_str());
}

}  // namespace quarvel
