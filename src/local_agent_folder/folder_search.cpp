/*
 * Implements glob and grep as one depth-first walk. start_search opens the start folder below the
 * root and reads the pattern, and run_search drives search_folder. search_folder lists each folder
 * through DirListing and listable_entry and recurses into subfolders. For each file it either
 * records a matching path (glob) or reads the file and scans its text line by line (grep). One
 * Search value carries the results and budgets across all levels, and a Walk::stop from any level
 * unwinds the whole walk; GlobPattern compiles a pattern into components of items and matches them
 * by dynamic programming over characters and path names.
 */
#include "local_agent_folder/folder_search.hpp"

#include <re2/re2.h>

#include <memory>
#include <utility>

#include "common/text.hpp"
#include "local_agent_folder/dir_listing.hpp"
#include "local_agent_folder/folder_tools.hpp"
#include "local_agent_folder/search_expression.hpp"

namespace quarvel {
namespace {

// After a part that takes any run (of characters, of folders): every position at or past
// one already reached.
std::vector<char> reachable_from_any(const std::vector<char>& reached) {
  // Example: reached {0,1,0,0} gives {0,1,1,1}; once position 1 is reachable, a run can stretch to
  // every later position.
  std::vector<char> out(reached.size(), 0);
  char any = 0;
  for (std::size_t j = 0; j < reached.size(); ++j) {
    any = any || reached[j];
    out[j] = any;
  }
  return out;
}

std::optional<std::u32string> decode(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  std::u32string out;
  // next_char moves pos past one character; the text was checked as UTF-8 just above, so each step
  // yields a whole character.
  for (std::size_t pos = 0; pos < text.size();) out.push_back(next_char(text, pos));
  return out;
}

// What one walk keeps; shared by every level.
struct Search {
  // Held by reference: run_search takes the pattern from its caller and finishes the walk before
  // returning, so the pattern outlives the Search.
  const GlobPattern& files;
  const RE2* expression = nullptr;  // grep only
  Json results = Json::array();
  std::size_t entries_seen = 0;
  std::size_t bytes_read = 0;
  // Set whenever a limit leaves an entry unexamined, a folder unentered or a file unread.
  bool truncated = false;
};

enum class Walk { go_on, stop };

std::string joined(std::string_view parent, std::string_view name) {
  // An empty parent stands for the start folder, so its entries get no leading slash.
  if (parent.empty()) return std::string(name);
  std::string out(parent);
  out += '/';
  out += name;
  return out;
}

// Adds the hits of one file's text, line by line. stop once the results are full.
Walk grep_text(Search& search, std::string_view text, const std::string& shown) {
  std::size_t number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // The last line may lack a newline; a text ending in "\n" yields no extra empty line, because
    // the loop ends once start reaches the size.
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Only a line ended by "\n" loses a trailing "\r", so CRLF files match like LF ones: "a\r\nb"
    // gives lines "a" and "b".
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    ++number;
    if (RE2::PartialMatch(line, *search.expression)) {
      // The match ran on the whole line; only the reported text is cut to kMaxHitChars characters.
      search.results.push_back(
          Json{{"path", shown}, {"line", number}, {"text", std::string(prefix_chars(line, kMaxHitChars))}});
      if (search.results.size() >= kMaxSearchResults) {
        search.truncated = true;
        return Walk::stop;
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return Walk::go_on;
}

Result<Walk> search_folder(Search& search, int dir, const std::string& walk_path, const std::string& shown_prefix,
                           std::size_t depth) {
  auto listing = DirListing::open(dir);
  if (!listing) return fail(map_fs_error(listing.error()));
  for (;;) {
    auto next = listing->next();
    if (!next) return fail(map_fs_error(next.error()));
    if (!*next) return Walk::go_on;
    // Only an entry left unlooked-at makes a search cut short.
    if (search.entries_seen >= kMaxSearchEntries || search.results.size() >= kMaxSearchResults ||
        search.bytes_read >= kMaxGrepTotalBytes) {
      // The walk stops only when another entry exists, so a folder that ends exactly at a limit is
      // not marked truncated.
      search.truncated = true;
      return Walk::stop;
    }
    ++search.entries_seen;
    const std::string& name = **next;
    const auto info = listable_entry(dir, name);
    if (!info) continue;
    const std::string path = joined(walk_path, name);

    if (S_ISDIR(info->st_mode)) {
      // These two names are skipped at every depth, not only in the start folder.
      if (name == ".git" || name == "node_modules") continue;
      // At the depth limit the subfolder is not entered, but its siblings are still walked and the
      // result is marked truncated.
      if (depth >= kMaxSearchDepth) {
        search.truncated = true;
        continue;
      }
      auto below = system_folder_ops().open_dir(dir, name);
      // A subfolder that fails to open is skipped rather than failing the search.
      if (!below) continue;
      auto walked = search_folder(search, below->get(), path, shown_prefix, depth + 1);
      // An error or a stop from below ends this level too; a normal return moves on to the next
      // entry here.
      if (!walked || *walked == Walk::stop) return walked;
      continue;
    }

    // A pattern without "/" is also tried on the bare name, so "*.md" finds files at any depth; a
    // pattern with "/" must match the whole path from the start folder.
    const bool candidate = search.files.matches(path) || (!search.files.has_separator() && search.files.matches(name));
    if (!candidate) continue;
    // Shown paths are relative to the root folder: a start of "src" and an entry "a.c" give
    // "src/a.c".
    const std::string shown = shown_prefix.empty() ? path : joined(shown_prefix, path);
    if (search.expression == nullptr) {
      search.results.push_back(shown);
      continue;
    }
    const auto size = static_cast<std::size_t>(info->st_size);
    // A file over kMaxGrepFileBytes is skipped without using the byte budget and without marking
    // the result truncated.
    if (size > kMaxGrepFileBytes) continue;
    // Example: with 15 MiB already read, a 2 MiB file would pass the 16 MiB total, so the search
    // is marked truncated and this folder's scan ends.
    if (search.bytes_read + size > kMaxGrepTotalBytes) {
      // This folder's other files are left; the folders above go on with theirs.
      search.truncated = true;
      return Walk::go_on;
    }
    // The size from the lookup is counted before reading and stays counted even when the read
    // below fails.
    search.bytes_read += size;
    auto text = read_utf8_text(dir, name, size);
    // A file that read_utf8_text refuses is skipped; its bytes stay counted.
    if (!text) continue;
    if (grep_text(search, text->text, shown) == Walk::stop) return Walk::stop;
  }
}

// Steps shared by both bodies: the start folder, the pattern and its checks.
struct SearchStart {
  std::string path;
  OwnedFd dir;
  std::string pattern;
};

Result<SearchStart> start_search(const FolderReadState& folder, const Json& arguments) {
  std::string path = path_or_folder(arguments);
  auto dir = open_relative_path(folder.root.get(), path);
  if (!dir) return fail(std::move(dir.error()));
  auto pattern = require_text_param(arguments, "pattern");
  if (!pattern) return fail(std::move(pattern.error()));
  return SearchStart{std::move(path), std::move(*dir), std::move(*pattern)};
}

Result<Json> run_search(SearchStart& start, const GlobPattern& files, const RE2* expression) {
  Search search{files, expression};
  // A start of "." shows paths with no prefix.
  const std::string prefix = start.path == "." ? std::string() : start.path;
  // The walk path starts empty, so patterns are matched against paths relative to the start
  // folder.
  auto walked = search_folder(search, start.dir.get(), {}, prefix, 0);
  if (!walked) return fail(std::move(walked.error()));
  const std::size_t count = search.results.size();
  return Json{
      {"path", start.path}, {"count", count}, {"results", std::move(search.results)}, {"truncated", search.truncated}};
}

bool pattern_size_ok(std::string_view pattern) { return !pattern.empty() && pattern.size() <= kMaxSearchPatternBytes; }

}  // namespace

std::optional<GlobPattern> GlobPattern::compile(std::string_view pattern) {
  const auto chars = decode(pattern);
  if (!chars) return std::nullopt;
  GlobPattern out;
  std::u32string_view rest = *chars;
  for (;;) {
    // Splitting on "/" keeps empty parts: "a//b" or a trailing "/" gives an empty component, which
    // matches only an empty name.
    const std::size_t slash = rest.find(U'/');
    const std::u32string_view part = rest.substr(0, slash);
    if (part == U"**") {
      out.components_.emplace_back(std::nullopt);
    } else {
      std::vector<Item> items;
      for (std::size_t i = 0; i < part.size(); ++i) {
        const char32_t c = part[i];
        if (c == U'*') {
          if (i + 1 < part.size() && part[i + 1] == U'*') return std::nullopt;  // ** inside a component
          items.push_back({Item::Kind::run});
        } else if (c == U'?') {
          items.push_back({Item::Kind::one});
        } else if (c == U'[') {
          Item set{Item::Kind::set};
          std::size_t j = i + 1;
          // A leading "!" negates the set: "[!a-c]" matches any one character outside a to c.
          if (j < part.size() && part[j] == U'!') {
            set.negated = true;
            ++j;
          }
          const std::size_t first = j;
          bool closed = false;
          for (; j < part.size(); ++j) {
            // A "]" first in the set is one of its members.
            if (part[j] == U']' && j > first) {
              closed = true;
              break;
            }
            char32_t low = part[j];
            char32_t high = low;
            // A "-" followed by "]" is a member, not a range: "[a-]" holds "a" and "-".
            if (j + 2 < part.size() && part[j + 1] == U'-' && part[j + 2] != U']') {
              high = part[j + 2];
              // A reversed range such as "[z-a]" makes the whole pattern invalid.
              if (high < low) return std::nullopt;
              j += 2;
            }
            set.ranges.emplace_back(low, high);
          }
          if (!closed) return std::nullopt;
          items.push_back(std::move(set));
          // i moves to the closing "]", and the loop's ++i steps past it.
          i = j;
        } else {
          items.push_back({Item::Kind::literal, c});
        }
      }
      out.components_.emplace_back(std::move(items));
    }
    if (slash == std::u32string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

bool GlobPattern::component_matches(const std::vector<Item>& items, std::u32string_view name) {
  // can[j]: the items so far match the first j characters of the name.
  std::vector<char> can(name.size() + 1, 0);
  can[0] = 1;
  // Example: items "a*" on the name "ab": can starts {1,0,0}, the literal a gives {0,1,0}, the run
  // gives {0,1,1}, and can[2] is set, so the name matches.
  for (const Item& item : items) {
    std::vector<char> next(name.size() + 1, 0);
    if (item.kind == Item::Kind::run) {
      next = reachable_from_any(can);
    } else {
      for (std::size_t j = 0; j < name.size(); ++j) {
        if (!can[j]) continue;
        const char32_t c = name[j];
        bool ok = false;
        switch (item.kind) {
          case Item::Kind::literal:
            ok = c == item.c;
            break;
          case Item::Kind::one:
            ok = true;
            break;
          case Item::Kind::set: {
            bool in = false;
            // Ranges are inclusive code-point intervals, and negation flips membership.
            for (const auto& [low, high] : item.ranges) in = in || (low <= c && c <= high);
            ok = in != item.negated;
            break;
          }
          // A run is handled before this switch and never gets here.
          case Item::Kind::run:
            break;
        }
        if (ok) next[j + 1] = 1;
      }
    }
    can = std::move(next);
  }
  return can[name.size()] != 0;
}

bool GlobPattern::matches(std::string_view path) const {
  const auto chars = decode(path);
  // A path that is not UTF-8 matches nothing.
  if (!chars) return false;
  std::vector<std::u32string_view> names;
  std::u32string_view rest = *chars;
  for (;;) {
    const std::size_t slash = rest.find(U'/');
    names.push_back(rest.substr(0, slash));
    if (slash == std::u32string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // can[j]: the components so far match the first j names.
  std::vector<char> can(names.size() + 1, 0);
  can[0] = 1;
  for (const Component& component : components_) {
    std::vector<char> next(names.size() + 1, 0);
    if (!component) {
      next = reachable_from_any(can);
    } else {
      for (std::size_t j = 0; j < names.size(); ++j) {
        if (can[j] && component_matches(*component, names[j])) next[j + 1] = 1;
      }
    }
    can = std::move(next);
  }
  return can[names.size()] != 0;
}

Result<Json> glob_in_folder(const FolderReadState& folder, const Json& arguments) {
  auto start = start_search(folder, arguments);
  if (!start) return fail(std::move(start.error()));
  // The size is checked before compiling, so an oversized pattern is never decoded.
  if (!pattern_size_ok(start->pattern)) return fail(std::string(kSearchPatternSize));
  const auto files = GlobPattern::compile(start->pattern);
  if (!files) return fail(std::string(kGlobInvalid));
  return run_search(*start, *files, nullptr);
}

Result<Json> grep_in_folder(const FolderReadState& folder, const Json& arguments) {
  auto start = start_search(folder, arguments);
  if (!start) return fail(std::move(start.error()));
  const auto include_member = arguments.find("include");
  // Without a string "include", every file below the start folder is a candidate.
  const std::string include =
      include_member != arguments.end() && include_member->is_string() ? include_member->get<std::string>() : "**/*";
  if (!pattern_size_ok(start->pattern) || include.size() > kMaxSearchPatternBytes) {
    return fail(std::string(kSearchPatternSize));
  }
  const auto files = GlobPattern::compile(include);
  if (!files) return fail(std::string(kGlobInvalid));
  // RE2's budget holds both the program and the DFA's cache. The program must fit in 1 MiB;
  // the search then compiles it again with more room, as Unicode classes make programs large
  // enough to leave the DFA too little, and RE2 would fall back to its far slower NFA.
  const std::string pattern = with_unicode_classes(start->pattern);
  RE2::Options options;
  // An invalid pattern from the model is reported as kRegexInvalid rather than written to RE2's
  // log.
  options.set_log_errors(false);
  options.set_max_mem(static_cast<int64_t>(kMaxRegexProgramBytes));
  // This RE2 only tests that the program fits in kMaxRegexProgramBytes and is dropped at once.
  if (!RE2(pattern, options).ok()) return fail(std::string(kRegexInvalid));
  options.set_max_mem(static_cast<int64_t>(kRegexSearchMemoryBytes));
  const RE2 expression(pattern, options);
  if (!expression.ok()) return fail(std::string(kRegexInvalid));
  // expression lives in this frame until run_search returns, so the pointer held in Search stays
  // valid for the whole walk.
  return run_search(*start, *files, &expression);
}

}  // namespace quarvel
