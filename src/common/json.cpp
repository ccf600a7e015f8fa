#include "common/json.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <system_error>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/heap_reuse.hpp"
#include "common/text.hpp"

namespace quarvel {
namespace {

constexpr std::string_view kInvalidJson = "invalid JSON";
constexpr std::string_view kTooDeep = "JSON nests arrays and objects too deeply";
constexpr std::string_view kDuplicateKey = "JSON object has a duplicate key";
// Strings from this size on are copied into a buffer that asks for huge pages first.
constexpr std::size_t kLargeString = 4 << 20;

// ---- strings, sixteen and sixty-four bytes at a time ------------------------------------
//
// On long strings the per-byte work is what decides the speed of both directions, so
// strings are looked at in blocks of vector registers (SSE2, which every x86-64 has); a
// plain loop does the same elsewhere.

// Per block of bytes: which are quotes, backslashes, control characters, not ASCII.
struct ByteClasses {
  std::uint64_t quote = 0;
  std::uint64_t backslash = 0;
  std::uint64_t control = 0;
  std::uint64_t high = 0;
};

#if defined(__SSE2__)
struct Classes16 {
  unsigned quote;
  unsigned backslash;
  unsigned control;
  unsigned high;
};

Classes16 classify16(const char* p) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return Classes16{
      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')))),
      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\')))),
      static_cast<unsigned>(
          _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1F)), bytes))),
      static_cast<unsigned>(_mm_movemask_epi8(bytes))};
}
#endif

// The classes of 64 bytes at `p` (all readable).
ByteClasses classify64(const char* p) {
  ByteClasses classes;
#if defined(__SSE2__)
  for (int block = 0; block < 4; ++block) {
    const Classes16 c = classify16(p + 16 * block);
    classes.quote |= static_cast<std::uint64_t>(c.quote) << (16 * block);
    classes.backslash |= static_cast<std::uint64_t>(c.backslash) << (16 * block);
    classes.control |= static_cast<std::uint64_t>(c.control) << (16 * block);
    classes.high |= static_cast<std::uint64_t>(c.high) << (16 * block);
  }
#else
  for (int i = 0; i < 64; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (c == '"') classes.quote |= bit;
    if (c == '\\') classes.backslash |= bit;
    if (c < 0x20) classes.control |= bit;
    if (c >= 0x80) classes.high |= bit;
  }
#endif
  return classes;
}

// The bytes that follow an odd run of backslashes, i.e. that an escape takes; `carry`
// says whether the first byte of the block does, and receives the same for the next.
// (The carry-and-add technique of simdjson's string scanner.)
std::uint64_t escaped_bytes(std::uint64_t backslash, std::uint64_t& carry) {
  constexpr std::uint64_t kEvenBits = 0x5555555555555555ULL;
  backslash &= ~carry;
  const std::uint64_t follows_escape = (backslash << 1) | carry;
  const std::uint64_t odd_run_starts = backslash & ~kEvenBits & ~follows_escape;
  std::uint64_t runs_from_even_bits;
  carry = __builtin_add_overflow(odd_run_starts, backslash, &runs_from_even_bits) ? 1 : 0;
  return (kEvenBits ^ (runs_from_even_bits << 1)) & follows_escape;
}

// Where a string ends, found without decoding it.
struct StringSpan {
  const char* close = nullptr;  // its closing quote
  bool escapes = false;         // a backslash before it
  bool control = false;         // a raw control character before it: not a valid string
  bool non_ascii = false;       // a byte that is not ASCII before it
};

// The span of the string whose first byte (after its opening quote) is at `p`; false
// when the text ends first.
[[gnu::always_inline]] inline bool find_string_end(const char* p, const char* end, StringSpan& span) {
#if defined(__SSE2__)
  // Most strings (keys, ids, short values) end within sixteen bytes, without an escape,
  // and most of the rest within thirty-two.
  if (end - p >= 16) {
    const Classes16 classes = classify16(p);
    const unsigned stops = classes.quote | classes.backslash | classes.control;
    if (stops != 0 && (stops & (0 - stops)) == (classes.quote & (0 - classes.quote))) {
      const int at = std::countr_zero(stops);
      span = StringSpan{p + at, false, false, (classes.high & ((1u << at) - 1)) != 0};
      return true;
    }
    if (stops == 0 && end - p >= 32) {
      const Classes16 next = classify16(p + 16);
      const unsigned next_stops = next.quote | next.backslash | next.control;
      if (next_stops != 0 && (next_stops & (0 - next_stops)) == (next.quote & (0 - next.quote))) {
        const int at = std::countr_zero(next_stops);
        span = StringSpan{p + 16 + at, false, false, classes.high != 0 || (next.high & ((1u << at) - 1)) != 0};
        return true;
      }
    }
  }
#endif
  std::uint64_t carry = 0;
  std::uint64_t backslash = 0;
  std::uint64_t control = 0;
  std::uint64_t high = 0;
  for (const char* chunk = p; chunk < end; chunk += 64) {
    ByteClasses classes;
    if (end - chunk >= 64) {
      classes = classify64(chunk);
    } else {
      // The text's last bytes, padded with spaces (which belong to no class).
      char padded[64];
      std::memset(padded, ' ', sizeof padded);
      std::memcpy(padded, chunk, static_cast<std::size_t>(end - chunk));
      classes = classify64(padded);
    }
    const std::uint64_t quotes = classes.quote & ~escaped_bytes(classes.backslash, carry);
    // The bytes before the closing quote, or the whole block.
    const std::uint64_t inside = quotes != 0 ? (quotes & (0 - quotes)) - 1 : ~std::uint64_t{0};
    backslash |= classes.backslash & inside;
    control |= classes.control & inside;
    high |= classes.high & inside;
    if (quotes != 0) {
      span = StringSpan{chunk + std::countr_zero(quotes), backslash != 0, control != 0, high != 0};
      return true;
    }
  }
  return false;
}

// ---- reading ---------------------------------------------------------------------------
// ---- reading ---------------------------------------------------------------------------

bool is_white_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at `p` (at least four bytes there).
bool read_hex4(const char* p, std::uint32_t& out) {
  out = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_value(p[i]);
    if (digit < 0) return false;
    out = (out << 4) | static_cast<std::uint32_t>(digit);
  }
  return true;
}

char* put_utf8(char* out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    *out++ = static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    *out++ = static_cast<char>(0xC0 | (code_point >> 6));
    *out++ = static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (code_point >> 12));
    *out++ = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (code_point >> 18));
    *out++ = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (code_point & 0x3F));
  }
  return out;
}

// What each two-byte escape stands for, by the byte after the backslash; 0 for none.
constexpr auto kUnescaped = [] {
  std::array<char, 256> unescaped{};
  const std::pair<char, char> pairs[] = {{'"', '"'},   {'\\', '\\'}, {'/', '/'},   {'b', '\b'},
                                         {'f', '\f'},  {'n', '\n'},   {'r', '\r'},  {'t', '\t'}};
  for (const auto& [escape, byte] : pairs) unescaped[static_cast<unsigned char>(escape)] = byte;
  return unescaped;
}();

// Decodes one escape at `p` (just after its backslash) into `out`; the position after it
// in `p` and `out`, or false when it is not a valid escape.
[[gnu::always_inline]] inline bool decode_escape(const char*& p, const char* end, char*& out) {
  if (p == end) return false;
  const char kind = *p++;
  if (const char byte = kUnescaped[static_cast<unsigned char>(kind)]; byte != 0) {
    *out++ = byte;
    return true;
  }
  switch (kind) {
    case 'u': {
      std::uint32_t unit;
      if (end - p < 4 || !read_hex4(p, unit)) return false;
      p += 4;
      if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a low surrogate alone
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        std::uint32_t low;
        if (end - p < 6 || p[0] != '\\' || p[1] != 'u' || !read_hex4(p + 2, low) || low < 0xDC00 || low > 0xDFFF) {
          return false;
        }
        p += 6;
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      }
      out = put_utf8(out, unit);
      return true;
    }
    default: return false;
  }
}

// Decodes the escapes of [p, end), a string's bytes between its quotes, into `out`,
// which holds room for end - p bytes (an escape never decodes to more bytes than it
// takes). The end of what was written, or null for a broken escape.
char* unescape(const char* p, const char* end, char* out) {
  for (;;) {
#if defined(__SSE2__)
    // Whole blocks are copied, then `out` moves only past the bytes before a backslash;
    // the rest is written over. The output never runs ahead of the input, so a block
    // read within the input is written within the output.
    while (end - p >= 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
      const auto backslashes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))));
      if (backslashes == 0) {
        p += 16;
        out += 16;
        continue;
      }
      // Each backslash of the block in turn, without looking at the block again: the bytes
      // before the next one are copied by a whole block read from where the input stands.
      const char* const block = p;
      unsigned left = backslashes;
      for (;;) {
        const char* const backslash = block + std::countr_zero(left);
        out += backslash - p;
        p = backslash + 1;
        if (!decode_escape(p, end, out)) return nullptr;
        // Backslashes the escape took (a "\\" pair, a surrogate pair's second half) are not
        // escapes of their own.
        const auto taken = static_cast<std::size_t>(p - block);
        left = taken >= 16 ? 0 : left & (~0u << taken);
        if (left == 0 || end - p < 16) break;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
      }
    }
#endif
    while (p < end && *p != '\\') *out++ = *p++;
    if (p == end) return out;
    ++p;
    if (!decode_escape(p, end, out)) return nullptr;
  }
}

// A string's bytes between its quotes, as they stand in the text.
struct RawString {
  std::string_view bytes;
  bool escapes = false;
};

// Reads past the string whose opening quote is at `at`: false when it has no end, holds a
// raw control character or is not UTF-8. Its escapes are checked as they are decoded.
[[gnu::always_inline]] inline bool scan_string(const char*& at, const char* const text_end, RawString& out) {
  const char* const begin = ++at;
  StringSpan span;
  if (!find_string_end(begin, text_end, span) || span.control) return false;
  at = span.close + 1;
  out.bytes = std::string_view(begin, static_cast<std::size_t>(span.close - begin));
  out.escapes = span.escapes;
  // Escapes are ASCII, so the raw bytes are UTF-8 exactly when the decoded ones are.
  return !span.non_ascii || is_valid_utf8(out.bytes);
}

// A number the way strtod reads it in the "C" locale, for the rare texts from_chars
// leaves alone (results that overflow or underflow).
double read_double_in_c_locale(std::string_view digits) {
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
  const std::string text(digits);
  return ::strtod_l(text.c_str(), nullptr, c_locale);
}

// Reads the number at `at` (not at the text's end), moving `at` past it. The JSON
// grammar's numbers: whole ones that fit in 64 bits stay whole (unsigned unless negative);
// the rest become doubles, which must be finite.
[[gnu::always_inline]] inline bool read_number(const char*& at, const char* const text_end, Json& out) {
  const char* const begin = at;
  if (*at == '-') ++at;
  if (at == text_end) return false;
  if (*at == '0') {
    ++at;
  } else if (is_digit(*at)) {
    while (at < text_end && is_digit(*at)) ++at;
  } else {
    return false;
  }
  bool whole = true;
  if (at < text_end && *at == '.') {
    ++at;
    if (at == text_end || !is_digit(*at)) return false;
    while (at < text_end && is_digit(*at)) ++at;
    whole = false;
  }
  if (at < text_end && (*at == 'e' || *at == 'E')) {
    ++at;
    if (at < text_end && (*at == '+' || *at == '-')) ++at;
    if (at == text_end || !is_digit(*at)) return false;
    while (at < text_end && is_digit(*at)) ++at;
    whole = false;
  }
  if (whole) {
    if (*begin == '-') {
      std::int64_t value;
      if (std::from_chars(begin, at, value).ec == std::errc()) {
        out = value;
        return true;
      }
    } else {
      std::uint64_t value;
      if (std::from_chars(begin, at, value).ec == std::errc()) {
        out = value;
        return true;
      }
    }
  }
  double value;
  const auto [stopped, error] = std::from_chars(begin, at, value);
  if (error == std::errc::result_out_of_range) {
    value = read_double_in_c_locale(std::string_view(begin, static_cast<std::size_t>(at - begin)));
  } else if (error != std::errc() || stopped != at) {
    return false;
  }
  if (!std::isfinite(value)) return false;
  out = value;
  return true;
}

enum class ReadError { none, invalid, too_deep };

// A stack of pointers that lives on the C++ stack up to the usual depth limit: most texts
// are small, and a heap block per text would cost as much as reading it.
class OpenContainers {
 public:
  std::size_t size() const { return size_; }
  Json* back() const { return size_ <= kInline ? inline_[size_ - 1] : spilled_.back(); }
  void push_back(Json* container) {
    if (size_ < kInline) {
      inline_[size_] = container;
    } else {
      spilled_.push_back(container);
    }
    ++size_;
  }
  void pop_back() {
    if (size_ > kInline) spilled_.pop_back();
    --size_;
  }

 private:
  static constexpr std::size_t kInline = kMaxJsonDepth + 1;
  std::array<Json*, kInline> inline_;
  std::vector<Json*> spilled_;  // only for callers that allow deeper nesting
  std::size_t size_ = 0;
};

void skip_white_space(const char*& at, const char* end) {
  while (at < end && is_white_space(*at)) ++at;
}

bool starts_with_word(const char* at, const char* end, std::string_view word) {
  return static_cast<std::size_t>(end - at) >= word.size() && std::memcmp(at, word.data(), word.size()) == 0;
}

// The grammar of one JSON text, read in a single pass from the first byte to the last.
// It is iterative, so nesting costs no stack; it stops at the first byte that breaks the
// grammar and at the first container past the depth limit, so which error comes first
// follows the reading order. What each value becomes is the sink's:
//   depth(), object_is_innermost()       the containers open, and whether the innermost is an object
//   open(object, at)                     a container starts at `at`
//   close_empty(after), enter()          it is empty (and ends before `after`), or has members
//   leave(after)                         the innermost ends before `after`
//   key(at, end), item()                 where the next member (after its key) or item goes
//   string(at, end), number(at, end)     a value at `at`, moving `at` past it
//   literal(at, word, value)             true, false or null at `at`
template <class Sink>
ReadError read_grammar(const char*& at, const char* const end, std::size_t max_depth, Sink& sink) {
  // Reads `"key" :` and tells the sink where the member's value goes.
  const auto member = [&] {
    if (at == end || *at != '"' || !sink.key(at, end)) return false;
    skip_white_space(at, end);
    if (at == end || *at != ':') return false;
    ++at;
    skip_white_space(at, end);
    return true;
  };
  const auto literal = [&](std::string_view word, auto value) {
    if (!starts_with_word(at, end, word)) return false;
    sink.literal(at, word, value);
    at += word.size();
    return true;
  };
  skip_white_space(at, end);
  for (;;) {
    if (at == end) return ReadError::invalid;
    switch (*at) {
      case '{':
      case '[': {
        const bool object = *at == '{';
        if (sink.depth() + 1 > max_depth) return ReadError::too_deep;
        sink.open(object, at);
        ++at;
        skip_white_space(at, end);
        if (at < end && *at == (object ? '}' : ']')) {
          ++at;
          sink.close_empty(at);
          break;  // empty: a whole value
        }
        sink.enter();
        if (object ? !member() : !sink.item()) return ReadError::invalid;
        continue;
      }
      case '"':
        if (!sink.string(at, end)) return ReadError::invalid;
        break;
      case 't':
        if (!literal("true", true)) return ReadError::invalid;
        break;
      case 'f':
        if (!literal("false", false)) return ReadError::invalid;
        break;
      case 'n':
        if (!literal("null", nullptr)) return ReadError::invalid;
        break;
      default:
        if (!sink.number(at, end)) return ReadError::invalid;
        break;
    }
    // A whole value was read: close what it ends, then find where the next one goes.
    for (;;) {
      skip_white_space(at, end);
      if (sink.depth() == 0) return at == end ? ReadError::none : ReadError::invalid;
      if (at == end) return ReadError::invalid;
      const bool object = sink.object_is_innermost();
      const char c = *at++;
      if (c == (object ? '}' : ']')) {
        sink.leave(at);
        continue;
      }
      if (c != ',') return ReadError::invalid;
      skip_white_space(at, end);
      if (object ? !member() : !sink.item()) return ReadError::invalid;
      break;
    }
  }
}

// Builds the value as the grammar reads it.
class Reader {
 public:
  Reader(std::string_view text, const JsonReadOptions& options)
      : at_(text.data()), end_(text.data() + text.size()), options_(options) {}

  ReadError read(Json& root) {
    slot_ = &root;
    return read_grammar(at_, end_, options_.max_depth, *this);
  }

  bool duplicate() const { return duplicate_; }

  std::size_t depth() const { return open_.size(); }
  bool object_is_innermost() const { return open_.back()->is_object(); }
  void open(bool object, const char*) { *slot_ = object ? Json(Json::value_t::object) : Json(Json::value_t::array); }
  void close_empty(const char*) {}
  // A container is only written to while it is the innermost open one, so the pointers to
  // the outer ones stay valid.
  void enter() { open_.push_back(slot_); }
  void leave(const char*) { open_.pop_back(); }

  bool key(const char*& at, const char* end) {
    std::string key;
    if (!read_string(at, end, key)) return false;
    auto& members = open_.back()->get_ref<Json::object_t&>();
    const std::size_t before = members.size();
    // Keys usually arrive in byte order (our writer's order): the hint makes that cheap.
    auto member = members.try_emplace(members.end(), std::move(key));
    if (members.size() == before) {
      // Refused only once the whole text has been read, so that a text broken later
      // still reads as invalid. Otherwise the last one wins.
      if (!options_.allow_duplicate_keys) duplicate_ = true;
      member->second = Json();
    }
    slot_ = &member->second;
    return true;
  }

  bool item() {
    slot_ = &open_.back()->get_ref<Json::array_t&>().emplace_back();
    return true;
  }

  bool string(const char*& at, const char* end) {
    *slot_ = Json(Json::value_t::string);
    return read_string(at, end, slot_->get_ref<std::string&>());
  }

  bool number(const char*& at, const char* end) { return read_number(at, end, *slot_); }

  template <class Value>
  void literal(const char*, std::string_view, Value value) {
    *slot_ = value;
  }

 private:
  // The string whose opening quote is at `at`.
  static bool read_string(const char*& at, const char* end, std::string& out) {
    RawString string;
    if (!scan_string(at, end, string)) return false;
    const std::string_view raw = string.bytes;
    if (!string.escapes) {
      if (raw.size() < kLargeString) {
        out.assign(raw);
      } else {
        out.resize_and_overwrite(raw.size(), [&](char* buffer, std::size_t size) {
          prefer_huge_pages(buffer, size);
          std::memcpy(buffer, raw.data(), size);
          return size;
        });
      }
      return true;
    }
    bool ok = true;
    out.resize_and_overwrite(raw.size(), [&](char* buffer, std::size_t) {
      prefer_huge_pages(buffer, raw.size());
      char* written = unescape(raw.data(), raw.data() + raw.size(), buffer);
      ok = written != nullptr;
      return ok ? static_cast<std::size_t>(written - buffer) : 0;
    });
    return ok;
  }

  const char* at_;
  const char* const end_;
  const JsonReadOptions& options_;
  OpenContainers open_;  // the containers being read, innermost last
  Json* slot_ = nullptr;  // where the next value goes
  bool duplicate_ = false;
};

}  // namespace

// Keeps a token per value as the grammar reads it, instead of building the value.
class JsonTapeReader {
 public:
  using Kind = JsonTape::Kind;

  JsonTapeReader(std::string_view text, std::vector<JsonTape::Token>& tokens)
      : begin_(text.data()), at_(text.data()), end_(text.data() + text.size()), tokens_(tokens) {}

  ReadError read() { return read_grammar(at_, end_, kMaxJsonDepth, *this); }

  std::size_t depth() const { return depth_; }
  bool object_is_innermost() const { return tokens_[open_[depth_ - 1]].kind == Kind::object; }
  void open(bool object, const char* at) { opened_ = push(object ? Kind::object : Kind::array, at); }
  void close_empty(const char* after) { close(opened_, after); }
  void enter() { open_[depth_++] = opened_; }
  void leave(const char* after) { close(open_[--depth_], after); }
  bool key(const char*& at, const char* end) { return string(at, end); }
  bool item() { return true; }

  bool string(const char*& at, const char* end) {
    RawString string;
    if (!scan_string(at, end, string)) return false;
    if (string.escapes) {
      // Decoded only to check the escapes; the decoded text is made when asked for.
      scratch_.resize(string.bytes.size());
      if (unescape(string.bytes.data(), string.bytes.data() + string.bytes.size(), scratch_.data()) == nullptr) {
        return false;
      }
    }
    JsonTape::Token& token = tokens_[push(Kind::string, string.bytes.data())];
    token.end = token.begin + string.bytes.size();
    token.escapes = string.escapes;
    return true;
  }

  bool number(const char*& at, const char* end) {
    const char* const start = at;
    if (!read_number(at, end, number_)) return false;
    tokens_[push(Kind::number, start)].end = offset(at);
    return true;
  }

  template <class Value>
  void literal(const char* at, std::string_view word, Value) {
    tokens_[push(Kind::literal, at)].end = offset(at + word.size());
  }

 private:
  std::size_t offset(const char* p) const { return static_cast<std::size_t>(p - begin_); }

  std::size_t push(Kind kind, const char* first) {
    const std::size_t index = tokens_.size();
    tokens_.push_back(JsonTape::Token{offset(first), offset(first), index + 1, kind, false});
    return index;
  }

  // A container that ends before `after`.
  void close(std::size_t index, const char* after) {
    tokens_[index].end = offset(after);
    tokens_[index].next = tokens_.size();
  }

  const char* const begin_;
  const char* at_;
  const char* const end_;
  std::vector<JsonTape::Token>& tokens_;
  std::array<std::size_t, kMaxJsonDepth + 1> open_;  // the containers being read, innermost last
  std::size_t depth_ = 0;
  std::size_t opened_ = 0;  // the container just opened
  Json number_;  // numbers are read into it to check them
  std::string scratch_;
};

namespace {

// ---- writing ---------------------------------------------------------------------------

// How many bytes each byte adds when escaped: one for \" \\ \b \f \n \r \t, five for the
// other control characters (\u00XX).
constexpr auto kEscapeExtra = [] {
  std::array<std::uint8_t, 256> extra{};
  for (int c = 0; c < 0x20; ++c) extra[static_cast<std::size_t>(c)] = 5;
  for (const char c : {'"', '\\', '\b', '\f', '\n', '\r', '\t'}) extra[static_cast<unsigned char>(c)] = 1;
  return extra;
}();

// The letter of each byte's two-byte escape; 0 for none.
constexpr auto kShortEscapes = [] {
  std::array<char, 256> letters{};
  const std::pair<char, char> pairs[] = {{'"', '"'}, {'\\', '\\'}, {'\b', 'b'}, {'\f', 'f'},
                                         {'\n', 'n'}, {'\r', 'r'},   {'\t', 't'}};
  for (const auto& [byte, letter] : pairs) letters[static_cast<unsigned char>(byte)] = letter;
  return letters;
}();

// The bits set in a 16-bit mask. (std::popcount is a library call where the instruction
// cannot be assumed, as on x86-64's baseline.)
std::size_t bits_set(unsigned mask16) {
  mask16 -= (mask16 >> 1) & 0x5555u;
  mask16 = (mask16 & 0x3333u) + ((mask16 >> 2) & 0x3333u);
  mask16 = (mask16 + (mask16 >> 4)) & 0x0F0Fu;
  return (mask16 + (mask16 >> 8)) & 0x1Fu;
}

// The quoted, escaped size of a UTF-8 string.
std::size_t escaped_size(std::string_view text) {
  std::size_t size = text.size() + 2;
  const char* p = text.data();
  const char* const end = p + text.size();
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16) {
    const Classes16 classes = classify16(p);
    const unsigned special = classes.quote | classes.backslash | classes.control;
    if (special == 0) continue;
    size += bits_set(special);
    // Control characters without a short escape take \u00XX: four bytes more.
    for (unsigned control = classes.control; control != 0; control &= control - 1) {
      if (kEscapeExtra[static_cast<unsigned char>(p[std::countr_zero(control)])] == 5) size += 4;
    }
  }
#endif
  for (; p < end; ++p) size += kEscapeExtra[static_cast<unsigned char>(*p)];
  return size;
}

// Room the writer may scribble on past the end of its text: it copies strings a whole
// block at a time and moves on only past the bytes that belong.
constexpr std::size_t kWriteSlack = 16;

// The writer's own rendering of a string that is not UTF-8: each broken sequence
// becomes U+FFFD, as it always has.
std::string repaired_string(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

template <class J>
class Measure {
 public:
  void value(const J& v) {
    switch (v.type()) {
      case J::value_t::null: bytes_ += 4; return;
      case J::value_t::boolean: bytes_ += v.template get<bool>() ? 4 : 5; return;
      case J::value_t::number_integer: bytes_ += integer_size(v.template get<std::int64_t>()); return;
      case J::value_t::number_unsigned: bytes_ += integer_size(v.template get<std::uint64_t>()); return;
      case J::value_t::number_float: bytes_ += float_size(v.template get<double>()); return;
      case J::value_t::string: string(v.template get_ref<const std::string&>()); return;
      case J::value_t::array: {
        const auto& items = v.template get_ref<const typename J::array_t&>();
        bytes_ += 2 + (items.empty() ? 0 : items.size() - 1);
        for (const J& item : items) value(item);
        return;
      }
      case J::value_t::object: {
        const auto& members = v.template get_ref<const typename J::object_t&>();
        bytes_ += 2 + (members.empty() ? 0 : members.size() - 1) + members.size();  // commas and colons
        for (const auto& [key, member] : members) {
          string(key);
          value(member);
        }
        return;
      }
      case J::value_t::binary:
      case J::value_t::discarded: bytes_ += v.dump().size(); return;
    }
  }

  std::size_t bytes() const { return bytes_; }
  std::size_t broken_strings() const { return broken_strings_; }

 private:
  template <class Integer>
  static std::size_t integer_size(Integer number) {
    char buffer[24];
    return static_cast<std::size_t>(std::to_chars(buffer, buffer + sizeof buffer, number).ptr - buffer);
  }

  static std::size_t float_size(double number) {
    if (!std::isfinite(number)) return 4;  // null
    char buffer[64];
    return static_cast<std::size_t>(nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, number) - buffer);
  }

  void string(std::string_view text) {
    if (!is_valid_utf8(text)) {
      ++broken_strings_;
      bytes_ += repaired_string(text).size();
      return;
    }
    bytes_ += escaped_size(text);
  }

  std::size_t bytes_ = 0;
  std::size_t broken_strings_ = 0;
};

// Writes into a buffer measured beforehand, with kWriteSlack bytes of room past its
// `size`; `overflow` marks a write past the size (a mismatch with the measure, which must
// not happen), after which nothing more is written.
template <class J>
class Writer {
 public:
  Writer(char* buffer, std::size_t size, bool repair_strings)
      : at_(buffer), end_(buffer + size), repair_strings_(repair_strings) {}

  void value(const J& v) {
    switch (v.type()) {
      case J::value_t::null: put("null"); return;
      case J::value_t::boolean: put(v.template get<bool>() ? "true" : "false"); return;
      case J::value_t::number_integer: integer(v.template get<std::int64_t>()); return;
      case J::value_t::number_unsigned: integer(v.template get<std::uint64_t>()); return;
      case J::value_t::number_float: floating(v.template get<double>()); return;
      case J::value_t::string: string(v.template get_ref<const std::string&>()); return;
      case J::value_t::array: {
        put('[');
        bool first = true;
        for (const J& item : v.template get_ref<const typename J::array_t&>()) {
          if (!first) put(',');
          first = false;
          value(item);
        }
        put(']');
        return;
      }
      case J::value_t::object: {
        put('{');
        bool first = true;
        for (const auto& [key, member] : v.template get_ref<const typename J::object_t&>()) {
          if (!first) put(',');
          first = false;
          string(key);
          put(':');
          value(member);
        }
        put('}');
        return;
      }
      case J::value_t::binary:
      case J::value_t::discarded: put(v.dump()); return;
    }
  }

  void string(std::string_view text) {
    if (repair_strings_ && !is_valid_utf8(text)) {
      put(repaired_string(text));
      return;
    }
    put('"');
    const char* p = text.data();
    const char* const end = p + text.size();
#if defined(__SSE2__)
    // A whole block is copied, then the writer moves on only past the bytes before the
    // first one that needs an escape. at_ <= end_ keeps the copy within the slack.
    while (end - p >= 16 && at_ <= end_) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(at_), bytes);
      const Classes16 classes = classify16(p);
      const unsigned special = classes.quote | classes.backslash | classes.control;
      if (special == 0) {
        p += 16;
        at_ += 16;
        continue;
      }
      // Each byte of the block that needs an escape in turn, without looking at the block
      // again: the bytes before the next one are copied by a whole block read from where the
      // input stands.
      const char* const block = p;
      for (unsigned left = special;;) {
        const char* const next = block + std::countr_zero(left);
        at_ += next - p;
        p = next + 1;
        escape(static_cast<unsigned char>(*next));
        left &= left - 1;
        if (left == 0 || end - p < 16 || at_ > end_) break;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at_), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
      }
    }
#endif
    for (; p < end; ++p) {
      const auto c = static_cast<unsigned char>(*p);
      if (kEscapeExtra[c] != 0) {
        escape(c);
      } else {
        put(static_cast<char>(c));
      }
    }
    put('"');
  }

  char* at() const { return at_; }
  bool overflow() const { return overflow_; }

 private:
  void put(char c) {
    if (at_ >= end_) {
      overflow_ = true;
      return;
    }
    *at_++ = c;
  }

  void escape(unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    if (const char letter = kShortEscapes[c]; letter != 0 && at_ <= end_ && end_ - at_ >= 2) {
      at_[0] = '\\';
      at_[1] = letter;
      at_ += 2;
      return;
    }
    switch (c) {
      case '"': put("\\\""); return;
      case '\\': put("\\\\"); return;
      case '\b': put("\\b"); return;
      case '\f': put("\\f"); return;
      case '\n': put("\\n"); return;
      case '\r': put("\\r"); return;
      case '\t': put("\\t"); return;
      default: {
        const char sequence[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0F]};
        put(std::string_view(sequence, sizeof sequence));
      }
    }
  }

  void put(std::string_view bytes) {
    if (at_ > end_ || bytes.size() > static_cast<std::size_t>(end_ - at_)) {
      overflow_ = true;
      at_ = end_;
      return;
    }
    std::memcpy(at_, bytes.data(), bytes.size());
    at_ += bytes.size();
  }

  template <class Integer>
  void integer(Integer number) {
    char buffer[24];
    put(std::string_view(buffer, static_cast<std::size_t>(std::to_chars(buffer, buffer + sizeof buffer, number).ptr - buffer)));
  }

  void floating(double number) {
    if (!std::isfinite(number)) {
      put("null");
      return;
    }
    char buffer[64];
    put(std::string_view(buffer, static_cast<std::size_t>(nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, number) - buffer)));
  }

  char* at_;
  char* const end_;
  const bool repair_strings_;
  bool overflow_ = false;
};

template <class J>
std::expected<std::string, JsonWriteFailure> write_within(const J& value, const JsonWriteOptions& options) {
  // Measure first: the limit is checked before any byte is written, and the text is
  // written once into a buffer of its exact size.
  Measure<J> measure;
  measure.value(value);
  if (options.strict_utf8 && measure.broken_strings() > 0) return std::unexpected(JsonWriteFailure::not_utf8);
  const std::size_t size = measure.bytes();
  if (size > options.max_bytes) return std::unexpected(JsonWriteFailure::too_large);
  std::string text;
  text.reserve(size + std::max(options.spare_bytes, kWriteSlack));
  bool exact = false;
  text.resize_and_overwrite(size + kWriteSlack, [&](char* buffer, std::size_t) {
    prefer_huge_pages(buffer, size);
    // Every string was found to be UTF-8 while measuring: no need to look again.
    Writer<J> writer(buffer, size, /*repair_strings=*/measure.broken_strings() > 0);
    writer.value(value);
    exact = !writer.overflow() && writer.at() == buffer + size;
    return size;
  });
  if (!exact) {
    // The measure and the writer disagree: a fault of ours, never of the value. The
    // library's own writer gives the same text, only slower.
    text = value.dump(-1, ' ', false, J::error_handler_t::replace);
    if (text.size() > options.max_bytes) return std::unexpected(JsonWriteFailure::too_large);
  }
  return text;
}

}  // namespace

Result<Json> parse_json(std::string_view text, const JsonReadOptions& options) {
  // A byte-order mark is not white space, and raw NUL is not allowed anywhere in JSON.
  if (text.starts_with("\xEF\xBB\xBF") || std::memchr(text.data(), '\0', text.size()) != nullptr) {
    return fail(std::string(kInvalidJson));
  }
  Json value;
  Reader reader(text, options);
  switch (reader.read(value)) {
    case ReadError::too_deep: return fail(std::string(kTooDeep));
    case ReadError::invalid: return fail(std::string(kInvalidJson));
    case ReadError::none: break;
  }
  if (reader.duplicate()) return fail(std::string(kDuplicateKey));
  return value;
}

Status JsonTape::read(std::string_view text) {
  text_ = text;
  tokens_.clear();
  if (text.starts_with("\xEF\xBB\xBF") || std::memchr(text.data(), '\0', text.size()) != nullptr) {
    return fail(std::string(kInvalidJson));
  }
  switch (JsonTapeReader(text, tokens_).read()) {
    case ReadError::too_deep: return fail(std::string(kTooDeep));
    case ReadError::invalid: return fail(std::string(kInvalidJson));
    case ReadError::none: break;
  }
  return {};
}

JsonTape::Value JsonTape::root() const { return Value(this, 0); }

std::string_view JsonTape::Value::text() const {
  if (is_string()) return tape_->text_.substr(token().begin - 1, token().end - token().begin + 2);
  return raw();
}

std::string JsonTape::Value::string() const {
  if (!is_string()) return {};
  const std::string_view bytes = raw();
  if (!token().escapes) return std::string(bytes);
  std::string out;
  out.resize_and_overwrite(bytes.size(), [&](char* buffer, std::size_t) {
    const char* written = unescape(bytes.data(), bytes.data() + bytes.size(), buffer);
    return written != nullptr ? static_cast<std::size_t>(written - buffer) : 0;
  });
  return out;
}

bool JsonTape::Value::string_is(std::string_view expected) const {
  if (!is_string()) return false;
  return token().escapes ? string() == expected : raw() == expected;
}

Json JsonTape::Value::scalar() const {
  if (is(Kind::literal)) {
    switch (tape_->text_[token().begin]) {
      case 't': return true;
      case 'f': return false;
      default: return nullptr;
    }
  }
  Json number;
  if (is_number()) {
    const std::string_view digits = raw();
    const char* at = digits.data();
    read_number(at, digits.data() + digits.size(), number);
  }
  return number;
}

std::size_t JsonTape::Value::size() const {
  if (!is_object() && !is_array()) return 0;
  std::size_t count = 0;
  for (std::size_t at = index_ + 1; at < token().next; at = tape_->tokens_[at].next) ++count;
  return is_object() ? count / 2 : count;
}

JsonTape::Value JsonTape::Value::front() const { return Value(tape_, index_ + 1); }

std::string write_json(const Json& value) { return std::move(*write_within(value, {})); }

std::string write_json(const OrderedJson& value) { return std::move(*write_within(value, {})); }

std::expected<std::string, JsonWriteFailure> write_json_within(const Json& value, const JsonWriteOptions& options) {
  return write_within(value, options);
}

void append_json_string(std::string& out, std::string_view text) {
  if (!is_valid_utf8(text)) {
    out += repaired_string(text);
    return;
  }
  const std::size_t size = escaped_size(text);
  const std::size_t old_size = out.size();
  out.resize_and_overwrite(old_size + size + kWriteSlack, [&](char* buffer, std::size_t) {
    Writer<Json> writer(buffer + old_size, size, /*repair_strings=*/false);
    writer.string(text);
    return old_size + size;
  });
}

std::size_t json_depth(const Json& value) {
  // Iterative so that a deep value cannot overflow the stack.
  std::size_t deepest = 0;
  std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& child : *node) pending.emplace_back(&child, depth + 1);
  }
  return deepest;
}

std::optional<std::uint64_t> non_negative_integer(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

}  // namespace quarvel
