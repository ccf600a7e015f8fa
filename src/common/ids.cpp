/*
 * Makes random identifiers from kernel randomness, and checks or normalizes UUID text.
 * fill_random_bytes feeds all three generators. The checks share is_hyphenated, which tests the
 * 36-character 8-4-4-4-12 shape. canonical_uuid_text runs parses_as_uuid first, then keeps only
 * the hex digits, lower-cased, and regroups them.
 */
#include "common/ids.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/hex.hpp"

namespace quarvel {
namespace {

// Hyphen offsets in the 36-character form. new_uuid_text inserts at them in ascending order, so
// each offset already counts the hyphens inserted before it: 8 into 32 digits, then 13, and so on.
constexpr std::size_t kHyphens[] = {8, 13, 18, 23};

bool is_hyphen_position(std::size_t i) {
  for (std::size_t h : kHyphens)
    if (i == h) return true;
  return false;
}

bool is_hex(char c, bool allow_upper) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (allow_upper && c >= 'A' && c <= 'F');
}

bool is_hyphenated(std::string_view s, bool allow_upper) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (is_hyphen_position(i) ? s[i] != '-' : !is_hex(s[i], allow_upper)) return false;
  }
  return true;
}

}  // namespace

void fill_random_bytes(std::span<unsigned char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may return fewer bytes than asked, so the next call continues from `done`, and an
    // interrupted call (EINTR) is simply retried.
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without randomness no identifier can be made safely; there is nothing to fall back to.
      std::perror("getrandom");
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

std::string new_uuid_text() {
  std::array<unsigned char, 16> bytes;
  fill_random_bytes(bytes);
  // Keeps the low nibble and makes the high one 4; after the hyphens are inserted it lands at
  // text[14].
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  // The top two bits become 10, so text[19] is one of 8, 9, a or b, the set that
  // is_canonical_uuid_v4 accepts.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // variant 10

  std::string text = hex_encode(bytes);
  for (std::size_t at : kHyphens) text.insert(at, 1, '-');
  return text;
}

std::string new_random_token(std::size_t bytes) {
  std::vector<unsigned char> random(bytes);
  fill_random_bytes(random);
  return hex_encode(random);
}

std::string random_alphanumeric(std::size_t count) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  out.reserve(count);
  // Bytes of 248 or more are dropped, so one 16-byte draw may fall short of `count` and the loop
  // draws again.
  while (out.size() < count) {
    std::array<unsigned char, 16> random{};
    fill_random_bytes(random);
    for (unsigned char byte : random) {
      // 248 is the largest multiple of 62 below 256: taking only bytes under it keeps the draw even.
      if (byte < 248 && out.size() < count) out += kAlphabet[byte % kAlphabet.size()];
    }
  }
  return out;
}

bool is_canonical_uuid_v4(std::string_view text) {
  if (!is_hyphenated(text, /*allow_upper=*/false)) return false;
  const char variant = text[19];
  return text[14] == '4' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

bool is_lower_hyphenated_uuid(std::string_view text) { return is_hyphenated(text, /*allow_upper=*/false); }

bool parses_as_uuid(std::string_view text) {
  if (text.size() == 32) {
    for (char c : text)
      if (!is_hex(c, true)) return false;
    return true;
  }
  // A 38-character string without both braces is left whole and then fails the 36-character check.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() == 45 && text.starts_with("urn:uuid:")) text.remove_prefix(9);
  return is_hyphenated(text, /*allow_upper=*/true);
}

std::optional<std::string> canonical_uuid_text(std::string_view text) {
  if (!parses_as_uuid(text)) return std::nullopt;
  // The prefix must go before filtering, because its letter 'd' is a hex digit and would be kept;
  // braces and hyphens are dropped by the loop.
  if (text.starts_with("urn:uuid:")) text.remove_prefix(9);
  std::string digits;
  for (char c : text) {
    if (is_hex(c, true)) digits += static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
  }
  // At this point digits always holds exactly 32 characters, so the groups take 8, 4, 4, 4 and the
  // last 12.
  return digits.substr(0, 8) + '-' + digits.substr(8, 4) + '-' + digits.substr(12, 4) + '-' + digits.substr(16, 4) +
         '-' + digits.substr(20);
}

}  // namespace quarvel
