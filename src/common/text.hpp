#pragma once
// UTF-8 text helpers. Sizes are UTF-8 bytes unless a name says characters
// (Unicode scalar values) or UTF-16 units. Every cut ends at a character boundary.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quarvel {

inline constexpr std::string_view kEllipsis = "\u2026";  // three bytes

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);
// Where the first byte that begins no valid sequence is; nullopt for valid text.
std::optional<std::size_t> first_invalid_utf8(std::string_view text);

// Invalid sequences become U+FFFD, for showing text of unknown origin.
std::string to_valid_utf8(std::string_view bytes);

// Removes Unicode White_Space (ASCII spaces, U+00A0, U+3000 and the rest) at both ends.
std::string_view trim_white_space(std::string_view text);
bool is_white_space(char32_t c);
// C0 controls, DEL and C1 controls: U+0000 to U+001F and U+007F to U+009F.
bool is_control_char(char32_t c);
// Whether any character of the text is one of those.
bool has_control_chars(std::string_view text);

// The character that starts at byte `pos`, moving `pos` past it. An invalid sequence reads
// as U+FFFD and moves one byte. `pos` must be below text.size().
char32_t next_char(std::string_view text, std::size_t& pos);

// Counts for valid UTF-8.
std::size_t count_chars(std::string_view text);
std::size_t utf16_length(std::string_view text);

// Longest prefix within the limit that ends at a character boundary.
std::string_view prefix_bytes(std::string_view text, std::size_t max_bytes);
std::string_view prefix_chars(std::string_view text, std::size_t max_chars);
std::string_view prefix_utf16(std::string_view text, std::size_t max_units);

// The text when it fits in max_bytes; else a head followed by "…", max_bytes in all
// (for max_bytes of 3 or more).
std::string cut_text(std::string_view text, std::size_t max_bytes);
// The text when it fits; else head + "…" + tail of equal byte budgets, max_bytes in all.
std::string cut_text_middle(std::string_view text, std::size_t max_bytes);
// The first max_chars characters followed by "…" when the text is longer.
std::string cut_chars(std::string_view text, std::size_t max_chars);

// Appends the UTF-8 bytes of one character; a surrogate or a value past U+10FFFF as U+FFFD.
void append_utf8(std::string& out, char32_t c);

// Unicode lower case, character by character: towlower in the C.UTF-8 locale, and U+0130 (İ)
// as "i" followed by U+0307, the one character that lower-cases to two. Chinese and other
// caseless text is unchanged; an invalid sequence becomes U+FFFD. Any thread.
std::string to_lower_case(std::string_view text);

}  // namespace quarvel
