#pragma once
// Semantic versions (semver.org 2.0.0): parsing, precedence and exact equality.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers after "-"
  std::vector<std::string> build;        // dot-separated identifiers after "+"

  // Strict form only: no leading zeros in numbers, no empty identifiers, no "v" prefix.
  static std::optional<SemanticVersion> parse(std::string_view text);

  // "major.minor.patch[-pre][+build]".
  std::string text() const;

  // Every part, the build identifiers included.
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// Precedence: numbers first, then a pre-release below none; build identifiers are ignored.
std::strong_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b);

// The text without its leading "v" characters ("vv1.2.3" -> "1.2.3").
std::string_view without_v_prefix(std::string_view text);

}  // namespace quarvel
