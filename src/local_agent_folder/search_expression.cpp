#include "local_agent_folder/search_expression.hpp"

#include <cstdio>
#include <optional>
#include <set>
#include <span>
#include <vector>

namespace quarvel {
namespace {

struct CodeRange {
  char32_t low;
  char32_t high;
};

constexpr char32_t kLastCodePoint = 0x10FFFF;

// A class as the union of RE2's Unicode categories and ranges of its own.
struct UnicodeClass {
  std::span<const std::string_view> categories;
  std::span<const CodeRange> ranges;
};

// Alphabetic, marks, decimal digits, connector punctuation, Join_Control. RE2 knows no
// Alphabetic: letters and letter numbers hold it all but for the circled and squared Latin
// letters (symbols that count as alphabetic), listed here with the joiners.
constexpr std::string_view kWordCategories[] = {"L", "M", "Nl", "Nd", "Pc"};
constexpr CodeRange kWordRanges[] = {
    {0x200C, 0x200D}, {0x24B6, 0x24E9}, {0x1F130, 0x1F149}, {0x1F150, 0x1F169}, {0x1F170, 0x1F189}};
constexpr std::string_view kDigitCategories[] = {"Nd"};
// White_Space, which no category matches: it takes some controls and leaves out U+200B.
constexpr CodeRange kSpaceRanges[] = {{0x09, 0x0D},     {0x20, 0x20},     {0x85, 0x85},     {0xA0, 0xA0},
                                      {0x1680, 0x1680}, {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F},
                                      {0x205F, 0x205F}, {0x3000, 0x3000}};

constexpr UnicodeClass kWord{kWordCategories, kWordRanges};
constexpr UnicodeClass kDigit{kDigitCategories, {}};
constexpr UnicodeClass kSpace{{}, kSpaceRanges};

struct PerlClass {
  const UnicodeClass* unicode;
  bool negated;
};

std::optional<PerlClass> perl_class(char letter) {
  switch (letter) {
    case 'w':
      return PerlClass{&kWord, false};
    case 'W':
      return PerlClass{&kWord, true};
    case 'd':
      return PerlClass{&kDigit, false};
    case 'D':
      return PerlClass{&kDigit, true};
    case 's':
      return PerlClass{&kSpace, false};
    case 'S':
      return PerlClass{&kSpace, true};
    default:
      return std::nullopt;
  }
}

void append_ranges(std::string& out, std::span<const CodeRange> ranges) {
  char text[32];
  for (const CodeRange& range : ranges) {
    if (range.low == range.high) {
      std::snprintf(text, sizeof text, "\\x{%X}", static_cast<unsigned>(range.low));
    } else {
      std::snprintf(text, sizeof text, "\\x{%X}-\\x{%X}", static_cast<unsigned>(range.low),
                    static_cast<unsigned>(range.high));
    }
    out += text;
  }
}

std::vector<CodeRange> complement(std::span<const CodeRange> ranges) {
  std::vector<CodeRange> out;
  char32_t next = 0;
  for (const CodeRange& range : ranges) {
    if (next < range.low) out.push_back({next, range.low - 1});
    next = range.high + 1;
  }
  if (next <= kLastCodePoint) out.push_back({next, kLastCodePoint});
  return out;
}

// The class as members of a bracket. Categories come last, so a "-" after them never makes a
// range of the last member.
std::string members(const UnicodeClass& unicode) {
  std::string out;
  append_ranges(out, unicode.ranges);
  for (std::string_view category : unicode.categories) {
    out += "\\p{";
    out += category;
    out += '}';
  }
  return out;
}

// The complement of each part of the class as members of a bracket: one text for a class of
// one part.
std::vector<std::string> part_complements(const UnicodeClass& unicode) {
  std::vector<std::string> out;
  for (std::string_view category : unicode.categories) out.push_back("\\P{" + std::string(category) + "}");
  if (!unicode.ranges.empty()) {
    out.emplace_back();
    append_ranges(out.back(), complement(unicode.ranges));
  }
  return out;
}

std::size_t char_length(std::string_view pattern, std::size_t at) {
  const auto lead = static_cast<unsigned char>(pattern[at]);
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return std::min(length, pattern.size() - at);
}

// The end of the escape at `at` as RE2 reads one: octal digits, \x with two digits or braces,
// else one character.
std::size_t escape_end(std::string_view pattern, std::size_t at) {
  const std::size_t size = pattern.size();
  if (at + 1 >= size) return size;
  const char letter = pattern[at + 1];
  std::size_t end = at + 2;
  if (letter >= '0' && letter <= '7') {
    for (int more = 0; more < 2 && end < size && pattern[end] >= '0' && pattern[end] <= '7'; ++more) ++end;
    return end;
  }
  if (letter == 'x') {
    if (end < size && pattern[end] == '{') {
      const std::size_t close = pattern.find('}', end);
      return close == std::string_view::npos ? size : close + 1;
    }
    return std::min(size, end + 2);
  }
  return at + 1 + char_length(pattern, at + 1);
}

// The end of \p{Name} or \pN at `at`; npos for a brace never closed.
std::size_t category_end(std::string_view pattern, std::size_t at) {
  const std::size_t name = at + 2;
  if (name >= pattern.size()) return pattern.size();
  if (pattern[name] != '{') return name + char_length(pattern, name);
  const std::size_t close = pattern.find('}', name);
  return close == std::string_view::npos ? std::string_view::npos : close + 1;
}

// One character of a bracket, written so that it stays one wherever it is put: a bare
// "-", "]", "^" or "[" would mean something else at the start of a bracket or after a member.
std::string bracket_char(std::string_view text) {
  if (text.size() == 1 && (text[0] == '-' || text[0] == ']' || text[0] == '^' || text[0] == '[')) {
    return "\\" + std::string(text);
  }
  return std::string(text);
}

struct Bracket {
  std::string text;  // the rewritten bracket
  std::size_t end;   // just past its "]"
};

// The bracket starting at `at`, read as RE2 reads one; as written when it holds no Perl
// class. None when it is never closed, which RE2 refuses.
std::optional<Bracket> rewrite_bracket(std::string_view pattern, std::size_t at) {
  const std::size_t size = pattern.size();
  std::size_t pos = at + 1;
  const bool negated = pos < size && pattern[pos] == '^';
  if (negated) ++pos;
  std::vector<std::string> others;  // members other than \W, rewritten
  std::set<std::string> seen;
  bool has_perl = false;
  bool has_non_word = false;
  auto add = [&](std::string member) {
    if (seen.insert(member).second) others.push_back(std::move(member));
  };
  for (bool first = true; pos < size && (pattern[pos] != ']' || first); first = false) {
    if (size - pos > 2 && pattern[pos] == '[' && pattern[pos + 1] == ':') {
      const std::size_t close = pattern.find(":]", pos + 2);
      if (close != std::string_view::npos) {
        add(std::string(pattern.substr(pos, close + 2 - pos)));
        pos = close + 2;
        continue;
      }
    }
    if (size - pos > 2 && pattern[pos] == '\\' && (pattern[pos + 1] == 'p' || pattern[pos + 1] == 'P')) {
      const std::size_t end = category_end(pattern, pos);
      if (end == std::string_view::npos) return std::nullopt;
      add(std::string(pattern.substr(pos, end - pos)));
      pos = end;
      continue;
    }
    if (size - pos >= 2 && pattern[pos] == '\\') {
      if (const auto perl = perl_class(pattern[pos + 1])) {
        has_perl = true;
        pos += 2;
        const auto parts = part_complements(*perl->unicode);
        if (!perl->negated) {
          add(members(*perl->unicode));
        } else if (parts.size() == 1) {
          add(parts.front());
        } else {
          has_non_word = true;  // the complement of a union: no bracket member says it
        }
        continue;
      }
    }
    // One character, or a range of two.
    const std::size_t low_end = pattern[pos] == '\\' ? escape_end(pattern, pos) : pos + char_length(pattern, pos);
    std::string item = bracket_char(pattern.substr(pos, low_end - pos));
    pos = low_end;
    if (size - pos >= 2 && pattern[pos] == '-' && pattern[pos + 1] != ']') {
      const std::size_t high = pos + 1;
      const std::size_t high_end =
          pattern[high] == '\\' ? escape_end(pattern, high) : high + char_length(pattern, high);
      item += '-';
      item += bracket_char(pattern.substr(high, high_end - high));
      pos = high_end;
    }
    add(std::move(item));
  }
  if (pos >= size) return std::nullopt;
  Bracket out{std::string(pattern.substr(at, pos + 1 - at)), pos + 1};
  if (!has_perl) return out;
  std::string rest;
  for (const std::string& member : others) rest += member;
  const std::string word = members(kWord);
  if (!has_non_word) {
    out.text = (negated ? "[^" : "[") + rest + "]";
  } else if (!negated) {
    // The other members, or anything that is not a word character.
    out.text = rest.empty() ? "[^" + word + "]" : "(?:[" + rest + "]|[^" + word + "])";
  } else if (rest.empty()) {
    out.text = "[" + word + "]";
  } else {
    // Word characters but the other members: each part of the word class without them.
    out.text = "(?:";
    bool first = true;
    for (const std::string& part : part_complements(kWord)) {
      if (!first) out.text += '|';
      first = false;
      out.text += "[^" + part + rest + "]";
    }
    out.text += ')';
  }
  return out;
}

}  // namespace

std::string with_unicode_classes(std::string_view pattern) {
  const std::size_t size = pattern.size();
  std::string out;
  out.reserve(size);
  std::size_t pos = 0;
  while (pos < size) {
    const char c = pattern[pos];
    if (c == '[') {
      auto bracket = rewrite_bracket(pattern, pos);
      if (!bracket) {
        out += pattern.substr(pos);
        break;
      }
      out += bracket->text;
      pos = bracket->end;
      continue;
    }
    if (c != '\\' || pos + 1 >= size) {
      out += c;
      ++pos;
      continue;
    }
    const char letter = pattern[pos + 1];
    std::size_t end = pos + 2;
    if (letter == 'Q') {
      // Literal text up to \E, or to the end.
      const std::size_t close = pattern.find("\\E", end);
      end = close == std::string_view::npos ? size : close + 2;
    } else if (letter == 'p' || letter == 'P') {
      end = std::min(category_end(pattern, pos), size);
    } else if (const auto perl = perl_class(letter)) {
      out += perl->negated ? "[^" : "[";
      out += members(*perl->unicode);
      out += ']';
      pos = end;
      continue;
    }
    out += pattern.substr(pos, end - pos);
    pos = end;
  }
  return out;
}

}  // namespace quarvel
