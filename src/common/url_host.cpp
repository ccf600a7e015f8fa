/*
 * Turns the host part of a URL into its written form. parse_url_host picks the path by the input's
 * shape: a bracketed host goes through parse_ipv6 and serialize_ipv6, and a host of a non-special
 * scheme goes through parse_opaque_host. A special host is percent-decoded and passed to
 * domain_to_ascii, which either lower-cases it or maps it through libidn2 and then checks it. When
 * its last label reads as a number, it also goes through parse_ipv4. The helpers share no state;
 * each returns the text or a failure with a technical message.
 */
#include "common/url_host.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "common/text.hpp"

namespace quarvel {
namespace {

constexpr std::string_view kHexDigits = "0123456789ABCDEF";

bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex_digit(int c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(int c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Bytes that no host may contain, opaque or not; '%' is not among them, so an opaque host keeps
// its escapes.
bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// This runs on decoded text, so any '%' still present fails, whether it was a bare '%' or came
// from "%25".
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1f || c == '%' || c == 0x7f;
}


// Always returns at least one part, so callers may use back(): "a.b." gives "a", "b" and an empty
// part, and "" gives one empty part.
std::vector<std::string_view> split_on_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

// One part of an IPv4 address: decimal, "0x" hexadecimal or "0" octal. Values past
// 2^32 are kept as 2^32 so that any range check still fails.
std::optional<std::uint64_t> ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  // "0x" alone leaves nothing to read and counts as 0, and a lone "0" stays decimal; "010" reads
  // as octal 8 and "0x1F" as 31.
  if (input.size() >= 2 && (input.starts_with("0x") || input.starts_with("0X"))) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input.front() == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : input) {
    // In radix 8 only '0' to '7' pass, so "09" is not a number.
    const bool digit = radix == 16 ? is_ascii_hex_digit(c) : (c >= '0' && c < '0' + radix);
    if (!digit) return std::nullopt;
    value = std::min<std::uint64_t>(value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(hex_value(c)),
                                    std::uint64_t{1} << 32);
  }
  return value;
}

// For "example.com." the empty last part is dropped and "com" is tested, which is not a number, so
// the result is false; "a.0x10" gives true.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split_on_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // An all-digit label counts even when too large, so such a host then fails in parse_ipv4 instead
  // of passing as a domain.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view input) {
  auto parts = split_on_dots(input);
  // One trailing dot is allowed; an empty part anywhere else fails as not a number.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address: too many parts");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto number = ipv4_number(part);
    if (!number) return fail("invalid IPv4 address: not a number");
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail("invalid IPv4 address: a part is out of range");
  }
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) {
    return fail("invalid IPv4 address: out of range");
  }
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 0xff) + "." + std::to_string((address >> 16) & 0xff) + "." +
         std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

// A "::" moves piece past one slot that stays zero and stores the next slot in compress, so "::"
// always stands for at least one zero piece.
Result<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : -1; };
  const auto invalid = [] { return fail("invalid IPv6 address"); };

  // A leading colon is accepted only as "::", so ":1::2" fails.
  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return invalid();
    pointer += 2;
    compress = ++piece;
  }
  while (at(pointer) != -1) {
    if (piece == 8) return invalid();
    if (at(pointer) == ':') {
      if (compress) return invalid();
      ++pointer;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // A piece has at most four hex digits; a fifth digit is neither ':' nor the end, so it fails
    // below.
    while (length < 4 && is_ascii_hex_digit(at(pointer))) {
      value = value * 0x10 + static_cast<unsigned>(hex_value(at(pointer)));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      // The last 32 bits written as IPv4.
      if (length == 0) return invalid();
      // The digits just read are read again as the first decimal part of an IPv4 tail, which needs
      // two free slots, hence the check on piece.
      pointer -= length;
      if (piece > 6) return invalid();
      int numbers_seen = 0;
      while (at(pointer) != -1) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return invalid();
          }
        }
        if (!is_ascii_digit(at(pointer))) return invalid();
        while (is_ascii_digit(at(pointer))) {
          const auto number = static_cast<unsigned>(at(pointer) - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return invalid();
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return invalid();
          ++pointer;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return invalid();
      break;
    }
    if (at(pointer) == ':') {
      ++pointer;
      // A single trailing colon, as in "1:", fails.
      if (at(pointer) == -1) return invalid();
    } else if (at(pointer) != -1) {
      return invalid();
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // The pieces written after "::" move to the end, last first, and the slots they leave take the
    // zeros swapped in. For "1::2", address[0] is 1, compress is 2 and address[2] is 2; one swap
    // moves 2 into address[7].
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return invalid();
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces becomes "::".
  std::optional<std::size_t> compress;
  // Starting at 1 means a single zero is written as "0", and the strict comparison keeps the first
  // of equal runs. For pieces 1,0,0,2,0,0,0,3 the run at index 4 wins, giving "[1:0:0:2::3]".
  std::size_t longest = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < 8 && address[end] == 0) ++end;
    if (end - i > longest) {
      longest = end - i;
      compress = i;
    }
    i = end;
  }
  std::string out = "[";
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      // The piece before already ended with ':', so one more colon makes "::"; at index 0 both
      // colons are needed.
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    char hex[8];
    // Lower-case hex without leading zeros; at most four digits and the terminator fit in hex.
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(address[i]));
    out += hex;
    if (i != 7) out += ':';
  }
  return out + "]";
}

Result<std::string> parse_opaque_host(std::string_view input) {
  std::string out;
  for (unsigned char c : input) {
    if (is_forbidden_host_code_point(c)) return fail("invalid host: forbidden character");
    // Bytes outside printable ASCII become "%XX" with upper-case hex. Forbidden bytes are tested
    // first, so a tab fails rather than being escaped.
    if (c < 0x20 || c > 0x7e) {
      out += '%';
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool is_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

bool starts_with_xn(std::string_view label) {
  return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' && label[2] == '-' &&
         label[3] == '-';
}

struct IdnFree {
  void operator()(void* p) const { idn2_free(p); }
};

// An "xn--" label counts only when it decodes to a non-ASCII label that encodes back
// to itself.
bool is_valid_a_label(std::string_view label) {
  char* decoded = nullptr;
  // A failed decoding, an empty result or an all-ASCII result makes the "xn--" label invalid.
  if (idn2_to_unicode_8z8z(std::string(label).c_str(), &decoded, 0) != IDN2_OK) return false;
  std::unique_ptr<char, IdnFree> owned(decoded);
  const std::string_view unicode(decoded);
  if (unicode.empty() || is_ascii(unicode)) return false;
  uint8_t* encoded = nullptr;
  // Encoding the decoded form again must give exactly the same label.
  if (idn2_lookup_u8(reinterpret_cast<const uint8_t*>(decoded), &encoded, IDN2_NONTRANSITIONAL) != IDN2_OK) {
    return false;
  }
  std::unique_ptr<uint8_t, IdnFree> owned_encoded(encoded);
  return std::string_view(reinterpret_cast<const char*>(encoded)) == label;
}

}  // namespace

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    // Only '%' followed by two hex digits decodes: "%41" gives 'A', while "%4" and "%zz" are
    // copied as they are.
    if (input[i] == '%' && i + 2 < input.size() && is_ascii_hex_digit(input[i + 1]) &&
        is_ascii_hex_digit(input[i + 2])) {
      out += static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

Result<std::string> domain_to_ascii(std::string_view domain) {
  std::string result;
  bool needs_idna = !is_ascii(domain);
  for (auto label : split_on_dots(domain)) needs_idna = needs_idna || starts_with_xn(label);
  if (!needs_idna) {
    result.reserve(domain.size());
    for (char c : domain) result += ascii_lower(c);
  } else {
    uint8_t* mapped = nullptr;
    const std::string input(domain);
    const int code = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(input.c_str()), &mapped, IDN2_NONTRANSITIONAL);
    if (code != IDN2_OK) return fail(std::string("invalid domain: ") + idn2_strerror(code));
    std::unique_ptr<uint8_t, IdnFree> owned(mapped);
    result = reinterpret_cast<const char*>(mapped);
    // The mapped output is checked label by label, because it may hold "xn--" labels that must
    // pass is_valid_a_label.
    for (auto label : split_on_dots(result)) {
      if (starts_with_xn(label) && !is_valid_a_label(label)) return fail("invalid domain: a bad Punycode label");
    }
  }
  // Both paths end here, so an empty result or one with a forbidden byte fails even without IDNA.
  if (result.empty()) return fail("invalid domain: empty");
  for (unsigned char c : result) {
    if (is_forbidden_domain_code_point(c)) return fail("invalid domain: forbidden character");
  }
  return result;
}

Result<std::string> parse_url_host(std::string_view input, bool special) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return fail("invalid IPv6 address: no closing bracket");
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return fail(address.error());
    return serialize_ipv6(*address);
  }
  // Non-special hosts skip decoding and IDNA, and an empty one is returned empty.
  if (!special) return parse_opaque_host(input);
  if (input.empty()) return fail("invalid host: empty");
  const std::string domain = to_valid_utf8(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace quarvel
