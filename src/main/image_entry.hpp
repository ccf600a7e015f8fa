#pragma once
// The shared images beside the executable, each opened only by the mode that needs it (so a
// child mode loads none of the libraries another mode links).
#include <string_view>

#include "common/result.hpp"

namespace quarvel {

// Opens the library of that name beside the running executable and finds its entry symbol.
// `global`: its libraries serve what is opened later, as if linked. The error names the file.
Result<void*> open_image_entry(std::string_view library, const char* entry, bool global);

}  // namespace quarvel
