/*
 * Decodes, checks, measures and cuts UTF-8 text. Two decoders serve different needs: decode
 * computes the scalar and is used wherever a character's value or length is wanted, while
 * well_formed_length only checks byte ranges for the fast scan of first_invalid_utf8. The
 * measuring and cutting functions step by char_length_at, which treats an invalid byte as a
 * one-byte character, so their loops always advance and never read past the end. Cuts rely on
 * floor_boundary and ceil_boundary, which move over continuation bytes alone.
 */
#include "common/text.hpp"

#include <locale.h>
#include <simdjson.h>
#include <wctype.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace quarvel {
namespace {

// A continuation byte has the bit pattern 10xxxxxx; the mask 0xC0 keeps the top two bits.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Decodes one scalar at text[i]; returns its length, or 0 when the sequence is invalid.
std::size_t decode(std::string_view text, std::size_t i, char32_t& out) {
  // Reads relative to i; callers keep i below text.size(), and the length check below comes before
  // any read past the lead byte.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char b0 = byte(0);
  std::size_t len;
  char32_t min;
  // The lead byte fixes the length, the smallest scalar that length may encode and the payload
  // bits it carries; a stray continuation byte, or 0xF8 and above, is invalid.
  if (b0 < 0x80) {
    out = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, min = 0x80, out = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, min = 0x800, out = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, out = b0 & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid.
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if (!is_continuation(byte(k))) return 0;
    out = (out << 6) | (byte(k) & 0x3F);
  }
  // Rejects overlong forms, values past U+10FFFF and surrogates. Example: C3 A9 gives 0x03, then
  // (0x03 << 6) | 0x29 = 0xE9 (é), not below 0x80, so length 2; C0 80 gives 0, below 0x80, so
  // invalid.
  if (out < min || out > 0x10FFFF || (out >= 0xD800 && out <= 0xDFFF)) return 0;
  return len;
}

// The length of the well-formed sequence that starts the `left` bytes at `p`, else 0: the
// ranges of Unicode's table of well-formed byte sequences, which leave out overlong forms,
// surrogates and everything above U+10FFFF. No scalar is computed, so it is the fast check.
std::size_t well_formed_length(const unsigned char* p, std::size_t left) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return 1;
  // 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could only start overlong two-byte
  // forms.
  if (b0 < 0xC2) return 0;
  if (b0 < 0xE0) return left >= 2 && is_continuation(p[1]) ? 2 : 0;
  if (b0 < 0xF0) {
    // After E0 the second byte must be A0 or more (else overlong); after ED at most 9F (else a
    // surrogate, U+D800 to U+DFFF).
    const unsigned char low = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = b0 == 0xED ? 0x9F : 0xBF;
    return left >= 3 && p[1] >= low && p[1] <= high && is_continuation(p[2]) ? 3 : 0;
  }
  if (b0 < 0xF5) {
    // After F0 the second byte must be 90 or more (else overlong); after F4 at most 8F (else past
    // U+10FFFF); F5 and above never start a sequence.
    const unsigned char low = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = b0 == 0xF4 ? 0x8F : 0xBF;
    return left >= 4 && p[1] >= low && p[1] <= high && is_continuation(p[2]) && is_continuation(p[3]) ? 4 : 0;
  }
  return 0;
}

std::size_t char_length_at(std::string_view text, std::size_t i) {
  char32_t ignored;
  const std::size_t len = decode(text, i, ignored);
  // An invalid byte counts as a one-byte character, so loops stepping by this always move forward.
  return len == 0 ? 1 : len;
}

// Moves a byte position back to the first byte of the character it falls in.
std::size_t floor_boundary(std::string_view text, std::size_t pos) {
  // Positions at or past the end clamp to the end; below it, the loop backs over continuation
  // bytes and stops at 0 even when the text begins with one.
  if (pos >= text.size()) return text.size();
  while (pos > 0 && is_continuation(static_cast<unsigned char>(text[pos]))) --pos;
  return pos;
}

// Moves a byte position forward to the next character start.
std::size_t ceil_boundary(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_continuation(static_cast<unsigned char>(text[pos]))) ++pos;
  // Returns text.size() when only continuation bytes follow pos.
  return pos;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  // Short ASCII texts (keys, ids, most values) need no call into the vector code.
  if (text.size() <= 32 && std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return true;
  }
  // Longer or non-ASCII text goes to simdjson's validator, which applies the same strict rules.
  return simdjson::validate_utf8(text.data(), text.size());
}

std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  for (std::size_t i = 0; i < size;) {
    // Runs of ASCII go eight bytes at a time.
    if (i + 8 <= size) {
      std::uint64_t eight;
      // memcpy reads the eight bytes without an alignment requirement; the mask keeps the top bit
      // of each, so zero means all eight are ASCII.
      std::memcpy(&eight, bytes + i, 8);
      if ((eight & 0x8080808080808080u) == 0) {
        i += 8;
        continue;
      }
    }
    // When the eight bytes hold a non-ASCII byte, or fewer than eight are left, one sequence is
    // checked and the loop then tries eight again after it.
    const std::size_t len = well_formed_length(bytes + i, size - i);
    // The offset is that of the lead byte: for 'a', 'b', C3, 41 it is 2, since 41 is no
    // continuation byte.
    if (len == 0) return i;
    i += len;
  }
  return std::nullopt;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t c;
    const std::size_t len = decode(bytes, i, c);
    // Only one byte is consumed per replacement: C3 41 becomes U+FFFD followed by 'A'.
    if (len == 0) {
      out += "\uFFFD";
      ++i;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

bool is_white_space(char32_t c) {
  // A fixed list, so the result does not depend on the process locale; it includes U+0085 (a C1
  // control) and U+00A0.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_control_char(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool has_control_chars(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    // Invalid bytes read as U+FFFD, which is not a control, so they do not count.
    if (is_control_char(next_char(text, pos))) return true;
  }
  return false;
}

char32_t next_char(std::string_view text, std::size_t& pos) {
  char32_t c;
  const std::size_t len = decode(text, pos, c);
  // Moving one byte only means the next call may start on what was a continuation byte of this
  // sequence.
  if (len == 0) {
    ++pos;
    return 0xFFFD;
  }
  pos += len;
  return c;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c;
    const std::size_t len = decode(text, begin, c);
    // Stops at the first invalid byte as well as at the first non-space.
    if (len == 0 || !is_white_space(c)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Steps back to the lead byte of the last character; start + len must reach end exactly, so a
    // stray continuation byte or a cut-off sequence (E3 80 at the end) ends the trim.
    const std::size_t start = floor_boundary(text, end - 1);
    char32_t c;
    const std::size_t len = decode(text, start, c);
    if (len == 0 || start + len != end || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  // An invalid byte counts as one character.
  for (std::size_t i = 0; i < text.size(); i += char_length_at(text, i)) ++n;
  return n;
}

std::size_t utf16_length(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = char_length_at(text, i);
    // Four-byte sequences (U+10000 and up) take a surrogate pair in UTF-16, every other character
    // one unit: 'a' followed by an emoji gives 3.
    n += len == 4 ? 2 : 1;
    i += len;
  }
  return n;
}

std::string_view prefix_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // For 'a' followed by the three bytes of U+4E2D and max_bytes 2, position 2 is a continuation
  // byte, so the prefix backs off to 'a'.
  return text.substr(0, floor_boundary(text, max_bytes));
}

std::string_view prefix_chars(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t n = 0; i < text.size() && n < max_chars; ++n) i += char_length_at(text, i);
  return text.substr(0, std::min(i, text.size()));
}

std::string_view prefix_utf16(std::string_view text, std::size_t max_units) {
  std::size_t i = 0, units = 0;
  while (i < text.size()) {
    const std::size_t len = char_length_at(text, i);
    const std::size_t width = len == 4 ? 2 : 1;
    // A character that would pass the limit is left out whole, so a surrogate pair is never split:
    // an emoji alone with max_units 1 gives an empty prefix.
    if (units + width > max_units) break;
    units += width;
    i += len;
  }
  return text.substr(0, std::min(i, text.size()));
}

std::string cut_text(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // The ellipsis takes three bytes of the budget: max_bytes 10 leaves 7 for the head, fewer if
  // that cuts a character.
  const std::size_t budget = max_bytes >= kEllipsis.size() ? max_bytes - kEllipsis.size() : 0;
  return std::string(prefix_bytes(text, budget)) + std::string(kEllipsis);
}

std::string cut_text_middle(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // Each side gets half of what the ellipsis leaves, rounded down: max_bytes 10 gives 3 and 3.
  // Both ends then move inward to boundaries, so the result can be shorter than max_bytes.
  const std::size_t half = max_bytes >= kEllipsis.size() ? (max_bytes - kEllipsis.size()) / 2 : 0;
  const std::string_view head = prefix_bytes(text, half);
  // ceil_boundary moves forward, so the tail starts at a lead byte and takes at most half bytes.
  const std::size_t tail_start = ceil_boundary(text, text.size() - half);
  return std::string(head) + std::string(kEllipsis) + std::string(text.substr(tail_start));
}

std::string cut_chars(std::string_view text, std::size_t max_chars) {
  const std::string_view head = prefix_chars(text, max_chars);
  // No ellipsis when the whole text is within max_chars characters.
  if (head.size() == text.size()) return std::string(text);
  return std::string(head) + std::string(kEllipsis);
}

void append_utf8(std::string& out, char32_t c) {
  // Values that cannot be encoded are replaced before the length ranges are chosen.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // Example: U+4E2D gives 0xE0 | 0x4, 0x80 | 0x38 and 0x80 | 0x2D, the bytes E4 B8 AD.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string to_lower_case(std::string_view text) {
  // Made once and never freed; the locale object is only read afterwards.
  static const locale_t c_utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = next_char(text, pos);
    // Handled before the locale call, since a one-to-one towlower cannot yield two characters.
    if (c == 0x130) {
      out += "i\u0307";
    } else if (c < 0x80) {
      // ASCII is mapped directly, without the locale call.
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    } else {
      // When the C.UTF-8 locale could not be made, non-ASCII characters stay unchanged; invalid
      // input arrives here as U+FFFD and is written back as that.
      append_utf8(out, c_utf8 != nullptr ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), c_utf8)) : c);
    }
  }
  return out;
}

}  // namespace quarvel
