#pragma once
// The web view of window "main": the default web context (its data kept between runs)
// with the page's own origin registered, and the view's settings.
#include "platform/gtk/gtk_headers.hpp"
#include "platform/shell_config.hpp"

namespace quarvel {

// A floating reference, as gtk widgets are; the window takes it.
WebKitWebView* create_page_view(const ShellConfig& config);
// "<scheme>://localhost/<start page>".
void load_start_page(WebKitWebView* view, const ShellConfig& config);

}  // namespace quarvel
