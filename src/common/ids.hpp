#pragma once
// Random identifiers and the UUID forms we accept from elsewhere.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quarvel {

// Fills `out` from the system random number generator (getrandom(2)). Aborts
// if the kernel refuses, which a supported Linux never does.
void fill_random_bytes(std::span<unsigned char> out);

// A fresh random version-4 UUID: 36 lower-case hex characters in groups 8-4-4-4-12,
// version nibble 4, variant bits 10 (RFC 4122). Aborts as fill_random_bytes does.
std::string new_uuid_text();

// A fresh random token: `bytes` random bytes as 2 x `bytes` lower-case hex digits. Aborts
// as fill_random_bytes does.
std::string new_random_token(std::size_t bytes);

// `count` characters drawn evenly from the 62 letters and digits A-Z, a-z, 0-9: the random
// part of the names of temporary files and folders. Aborts as fill_random_bytes does.
std::string random_alphanumeric(std::size_t count);

// Exactly the form new_uuid_text makes: lower-case, hyphenated, version 4, RFC 4122 variant.
// Used to check ids that must be ours (request ids, chat ids...).
bool is_canonical_uuid_v4(std::string_view text);

// The lower-case hyphenated form of any UUID, whatever its version and variant: what a UUID
// parser's canonical output would print for the same value.
bool is_lower_hyphenated_uuid(std::string_view text);

// What a common UUID parser accepts: "8-4-4-4-12" hyphenated, 32 hex digits, the hyphenated
// form in braces "{...}" or after "urn:uuid:"; hex digits of either case; any version and variant.
bool parses_as_uuid(std::string_view text);

// The lower-case hyphenated text of a UUID in any form parses_as_uuid accepts; none otherwise.
std::optional<std::string> canonical_uuid_text(std::string_view text);

}  // namespace quarvel
