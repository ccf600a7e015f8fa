#pragma once
// SHA-256 (OpenSSL EVP) and Base64 (RFC 4648).
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace quarvel {

std::array<unsigned char, 32> sha256_digest(std::string_view bytes);
// The digest as 64 lower-case hex characters. No failure.
std::string sha256_hex(std::string_view bytes);

// Standard alphabet ("+/") with "=" padding, no line breaks.
std::string base64_encode(std::string_view bytes);
// URL-safe alphabet ("-_"), no padding.
std::string base64url_encode(std::string_view bytes);

// Strict decoding of the standard form: standard alphabet only, length a multiple of 4,
// padding required and only at the end, no white space, unused trailing bits zero
// (so every byte string has exactly one accepted encoding). nullopt when refused.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace quarvel
