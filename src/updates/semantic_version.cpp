/*
 * Parses, prints and orders semantic versions. parse strips build metadata at the first '+', then
 * the pre-release at the first '-', and requires exactly three dot-separated numbers for the core.
 * compare_precedence orders by the three numbers, then by pre-release identifiers, and ignores
 * build metadata.
 */
#include "updates/semantic_version.hpp"

#include <algorithm>
#include <charconv>

namespace quarvel {
namespace {

bool is_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
  // A leading zero is refused, "01" for example, and from_chars rejects values beyond 64 bits.
  if (!is_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::vector<std::string>> split_identifiers(std::string_view text, bool numbers_strict) {
  std::vector<std::string> parts;
  for (;;) {
    const auto dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    if (!is_identifier(part)) return std::nullopt;
    // Leading zeros are refused only in numeric pre-release identifiers, such as "rc.01"; build
    // identifiers accept them.
    if (numbers_strict && is_digits(part) && part.size() > 1 && part.front() == '0') return std::nullopt;
    parts.emplace_back(part);
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += '.';
    out += part;
  }
  return out;
}

// Numeric identifiers rank below alphanumeric ones and compare as numbers of any size.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool a_number = is_digits(a);
  const bool b_number = is_digits(b);
  if (a_number && b_number) {
    // Without leading zeros, a longer digit string is the larger number, so "9" ranks below "10"
    // without converting either, whatever their size.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (a_number != b_number) return a_number ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::optional<SemanticVersion> SemanticVersion::parse(std::string_view text) {
  SemanticVersion version;
  // The '+' is split off first, so a '-' inside build metadata does not start the pre-release.
  // "1.2.3-rc.1+build-5" gives pre-release rc, 1 and build build-5.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    auto build = split_identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    version.build = std::move(*build);
    text = text.substr(0, plus);
  }
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    auto pre = split_identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    version.pre_release = std::move(*pre);
    text = text.substr(0, dash);
  }
  std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto number = parse_number(text.substr(0, dot));
    if (!number) return std::nullopt;
    *fields[i] = *number;
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return version;
}

std::string SemanticVersion::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) out += "-" + join(pre_release);
  if (!build.empty()) out += "+" + join(build);
  return out;
}

std::strong_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto order = a.major <=> b.major; order != 0) return order;
  if (auto order = a.minor <=> b.minor; order != 0) return order;
  if (auto order = a.patch <=> b.patch; order != 0) return order;
  // A version without a pre-release ranks above one with it. For 1.0.0 against 1.0.0-rc, true
  // compares above false, so the result is greater; two versions without a pre-release are equal
  // here.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    return a.pre_release.empty() <=> b.pre_release.empty();
  }
  const std::size_t common = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (auto order = compare_identifier(a.pre_release[i], b.pre_release[i]); order != 0) return order;
  }
  // When all shared identifiers match, the longer list is higher, so rc.1 ranks below rc.1.1.
  return a.pre_release.size() <=> b.pre_release.size();
}

std::string_view without_v_prefix(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  return text;
}

}  // namespace quarvel
