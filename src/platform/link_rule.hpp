#pragma once
// Which link targets the page may hand to the system's default handler.
#include <string_view>

namespace quarvel {

// An absolute http, https, mailto or tel address (scheme compared without case).
bool is_openable_link(std::string_view url);

}  // namespace quarvel
