#pragma once
#include <string_view>

namespace quarvel {

// The media type for a served file, by the extension of its last path segment
// (ASCII case ignored); anything unknown is "application/octet-stream".
std::string_view content_type_for_path(std::string_view path);

}  // namespace quarvel
