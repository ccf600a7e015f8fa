#pragma once
// The orientation entry (tag 0x0112) of an image's EXIF block: the TIFF structure that JPEG
// carries in APP1 after "Exif\0\0", PNG in eXIf and WebP in its "EXIF" chunk. Pure; any
// thread.
#include <optional>
#include <string_view>

namespace quarvel {

// 1 to 8 from the first image directory; 1 when the directory has no orientation entry.
// Nothing when the block cannot be read (not TIFF, a directory or entry beyond its end) or
// the entry holds another value. A leading "Exif\0\0" is skipped.
std::optional<int> exif_orientation(std::string_view exif);

}  // namespace quarvel
