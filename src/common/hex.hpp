#pragma once
// Bytes as hexadecimal text (RFC 4648 base16, lower case).
#include <span>
#include <string>
#include <string_view>

namespace quarvel {

// Two lower-case hex digits per byte, in order. No failure.
std::string hex_encode(std::span<const unsigned char> bytes);
std::string hex_encode(std::string_view bytes);

}  // namespace quarvel
