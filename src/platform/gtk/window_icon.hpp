#pragma once
// The application's icon (icons/icon.png, compiled into the program) as the default
// icon of every window the process opens: the title bar, the task switcher, the dock.
#include <string_view>

#include "common/result.hpp"

namespace quarvel {

// The embedded PNG.
std::string_view window_icon_png();

// UI thread, after GTK is initialised. Fails when the PNG cannot be decoded.
Status set_default_window_icon();

}  // namespace quarvel
