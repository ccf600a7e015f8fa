#pragma once
// The folder tools glob and grep: one depth-first walk below a start folder that looks at
// no more than 4,000 entries, returns at most 60 results, goes at most 32 levels down,
// never enters ".git" or "node_modules" and, for grep, reads at most 16 MiB in all (no file
// over 2 MiB). Patterns of any shape run in polynomial time: globs are matched by dynamic
// programming, regular expressions by RE2 with a 1 MiB program limit, their \w, \d and \s
// taken in the Unicode sense (search_expression.hpp).
//
// Blocking calls on an opened folder; they never write and take no lock.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "local_agent_folder/safe_files.hpp"

namespace quarvel {

inline constexpr std::string_view kSearchPatternSize = "搜索表达式为空或过长。";
inline constexpr std::string_view kGlobInvalid = "文件通配符无效";
inline constexpr std::string_view kRegexInvalid = "搜索正则表达式无效或过于复杂";

inline constexpr std::size_t kMaxSearchPatternBytes = 1024;
inline constexpr std::size_t kMaxSearchResults = 60;
inline constexpr std::size_t kMaxSearchEntries = 4000;
inline constexpr std::size_t kMaxSearchDepth = 32;
inline constexpr std::size_t kMaxGrepFileBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kMaxGrepTotalBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxRegexProgramBytes = 1024 * 1024;
// The program and the DFA's cache together while a search runs (RE2's own default).
inline constexpr std::size_t kRegexSearchMemoryBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxHitChars = 200;

// A file pattern over "/"-separated paths: ? one character, * any run, [a-z] and [!a-z]
// one character of a set, and ** as a whole component any number of folders (none
// included). None of them matches "/"; matching is by character and case-sensitive; there
// are no escapes.
class GlobPattern {
 public:
  // None for an invalid pattern: ** inside a larger component, an unclosed bracket, a
  // range whose end comes before its start, text that is not UTF-8.
  static std::optional<GlobPattern> compile(std::string_view pattern);

  bool matches(std::string_view path) const;
  bool has_separator() const { return components_.size() > 1; }

 private:
  struct Item {
    enum class Kind { literal, one, run, set } kind = Kind::literal;
    char32_t c = 0;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
  };
  // None stands for "**".
  using Component = std::optional<std::vector<Item>>;

  static bool component_matches(const std::vector<Item>& items, std::u32string_view name);

  std::vector<Component> components_;
};

// The bodies in a folder: {path, count, results, truncated}. glob's results are paths
// relative to the folder; grep's are {path, line, text} per matching line.
Result<Json> glob_in_folder(const FolderReadState& folder, const Json& arguments);
Result<Json> grep_in_folder(const FolderReadState& folder, const Json& arguments);

}  // namespace quarvel
