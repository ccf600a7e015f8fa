// glob and grep over real folders: which files match, which entries a search never enters,
// the limits that cut it short, lines as grep reads them, and patterns that must not take
// long whatever their shape. Results are compared as sets: a walk takes entries in the
// order the file system lists them.
#include "local_agent_folder/folder_search.hpp"

#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "local_agent_folder/folder_fixture.hpp"
#include "local_agent_folder/folder_tools.hpp"
#include "support/error_of.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;

using Paths = std::set<std::string>;

// The tools' error messages, compared byte for byte with what they return.
constexpr const char* kPatternSize = "搜索表达式为空或过长。";
constexpr const char* kGlobInvalid = "文件通配符无效";
constexpr const char* kRegexInvalid = "搜索正则表达式无效或过于复杂";

class FolderSearch : public test::FolderTest {
 protected:
  // state_ gets its own duplicate descriptor of the work folder, independent of the fixture's
  // folder_.
  FolderSearch() { state_.root.reset(::dup(folder())); }

  // Creates any missing parent folders first, so a test can write nested paths in one call.
  void write(const std::string& relative, const std::string& bytes = "") {
    fs::create_directories((root_ / relative).parent_path());
    test::write_file(root_ / relative, bytes);
  }
  // Both go through folder_tool_body, the same entry the tools use, with JSON arguments as a
  // caller would send them.
  Result<Json> glob(const Json& arguments) { return folder_tool_body(state_, FolderTool::glob, arguments); }
  Result<Json> grep(const Json& arguments) { return folder_tool_body(state_, FolderTool::grep, arguments); }
  // Throwing makes gtest fail the test and show the tool's error text, instead of dereferencing an
  // error.
  static Json must(Result<Json> result) {
    if (!result) throw std::runtime_error("unexpected failure: " + result.error());
    return *result;
  }
  static Paths paths(const Json& found) {
    Paths out;
    for (const Json& item : found["results"]) {
      // glob results are plain path strings and grep results are objects with a "path", so one
      // helper serves both.
      out.insert(item.is_string() ? item.get<std::string>() : item["path"].get<std::string>());
    }
    return out;
  }
  // "path:line:text" of each hit.
  static Paths hits(const Json& found) {
    Paths out;
    for (const Json& hit : found["results"]) {
      out.insert(hit["path"].get<std::string>() + ":" + std::to_string(hit["line"].get<int>()) + ":" +
                 hit["text"].get<std::string>());
    }
    return out;
  }

  FolderReadState state_;
};

// GlobPattern is tested on its own here, against path strings with no folder involved.
TEST(GlobPatterns, MatchByCharacterWithinOneComponent) {
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"*.md", "a.md", true},
      {"*.md", "docs/a.md", false},
      {"*.md", ".hidden.md", true},
      {"?.md", "a.md", true},
      {"?.md", "ab.md", false},
      {"?.md", "中.md", true},
      {"[a-c].md", "b.md", true},
      {"[a-c].md", "d.md", false},
      {"[!a-c].md", "d.md", true},
      {"[!a-c].md", "a.md", false},
      {"[]x].md", "].md", true},
      {"[a-].md", "-.md", true},
      {"*.MD", "a.md", false},
      {"a*", "a/b", false},
      {"a?b", "a/b", false},
      {"**", "a/b/c", true},
      {"**/*.md", "a.md", true},
      {"**/*.md", "x/y/a.md", true},
      {"docs/**", "docs/a/b", true},
      {"docs/**/*.md", "docs/a.md", true},
      {"docs/*.md", "docs/a/b.md", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/x/c", false},
      {"*a*b*c", "xaybzc", true},
      {"*a*b*c", "xaybz", false},
      {"", "", true},
  };
  for (const Case& c : cases) {
    const auto pattern = GlobPattern::compile(c.pattern);
    ASSERT_TRUE(pattern.has_value()) << c.pattern;
    EXPECT_EQ(pattern->matches(c.path), c.matches) << c.pattern << " ~ " << c.path;
  }
  // These are refused: "**" fused with other characters, three stars, an unclosed or empty
  // bracket, the reversed range "[z-a]", and a byte that is not UTF-8.
  for (const char* invalid : {"a**", "**a", "x/a**/y", "***", "[abc", "[!", "[]", "[z-a]", "a\xff"}) {
    EXPECT_FALSE(GlobPattern::compile(invalid).has_value()) << invalid;
  }
}

TEST_F(FolderSearch, GlobMatchesTheWalkPathOrASlashlessPatternTheName) {
  write("a.md");
  write("b.txt");
  write("docs/x.md");
  write("docs/deep/y.md");
  write("notes/z.md");
  struct Case {
    Json arguments;
    Paths found;
  };
  const std::vector<Case> cases = {
      {Json{{"pattern", "*.md"}}, {"a.md", "docs/x.md", "docs/deep/y.md", "notes/z.md"}},
      {Json{{"pattern", "docs/*.md"}}, {"docs/x.md"}},
      {Json{{"pattern", "**/*.md"}}, {"a.md", "docs/x.md", "docs/deep/y.md", "notes/z.md"}},
      {Json{{"pattern", "docs/**/*.md"}, {"path", "docs"}}, {}},
      {Json{{"pattern", "**/*.md"}, {"path", "docs"}}, {"docs/x.md", "docs/deep/y.md"}},
      {Json{{"pattern", "*"}, {"path", "docs/deep"}}, {"docs/deep/y.md"}},
  };
  for (const Case& c : cases) {
    const Json found = must(glob(c.arguments));
    EXPECT_EQ(paths(found), c.found) << c.arguments.dump();
    EXPECT_EQ(found["count"], c.found.size());
    EXPECT_EQ(found["truncated"], false);
    // With no "path" argument the reply names ".", the work folder itself.
    EXPECT_EQ(found["path"], c.arguments.value("path", "."));
  }
}

TEST_F(FolderSearch, SixtyResultsAtMost) {
  for (int i = 0; i < 60; ++i) write("f" + std::to_string(i) + ".md");
  const Json exactly = must(glob(Json{{"pattern", "*.md"}}));
  EXPECT_EQ(exactly["count"], 60);
  // Exactly 60 matches fill the cap without setting truncated.
  EXPECT_EQ(exactly["truncated"], false) << "nothing was left unlooked-at";
  write("more.md");
  const Json over = must(glob(Json{{"pattern", "*.md"}}));
  EXPECT_EQ(over["count"], 60);
  // The 61st file leaves the count at 60 and sets truncated, telling the caller some matches were
  // not returned.
  EXPECT_EQ(over["truncated"], true);

  // grep stops at its sixtieth hit.
  std::string lines;
  for (int i = 0; i < 60; ++i) lines += "hit\n";
  write("sub/hits.txt", lines);
  const Json sixty = must(grep(Json{{"pattern", "hit"}, {"path", "sub"}}));
  EXPECT_EQ(sixty["count"], 60);
  // Unlike glob, exactly 60 hits already set truncated, since the search stops there without
  // looking for a 61st.
  EXPECT_EQ(sixty["truncated"], true);
}

TEST_F(FolderSearch, SkipsWhatItMustNeverEnter) {
  write(".git/config.txt", "needle");
  write("node_modules/pkg/index.txt", "needle");
  write(".github/workflow.txt", "needle");
  write("Node_Modules/readme.txt", "needle");
  write("src/main.txt", "needle");
  write("src/.quarvel-0b7d3a52-1c1e-4c4b-9e55-8d1c2b3a4f5e.tmp", "needle");
  test::write_file(outside_ / "secret.txt", "outside");
  fs::create_directory_symlink(outside_, root_ / "linked");
  fs::create_symlink(root_ / "src/main.txt", root_ / "alias.txt");
  write("big.txt", std::string(3 * 1024 * 1024, 'x') + "needle\n");
  write("zero.txt", std::string("needle\0", 7));
  write("latin.txt", "needle \xe9t\xe9");

  // ".git" and "node_modules" are skipped only as exact names, so ".github" and "Node_Modules" are
  // searched. Also absent: the temporary file, the linked folder, the linked file, and big.txt,
  // zero.txt and latin.txt.
  const Paths expected = {".github/workflow.txt", "Node_Modules/readme.txt", "src/main.txt"};
  EXPECT_EQ(paths(must(grep(Json{{"pattern", "needle"}}))), expected);
  EXPECT_EQ(
      paths(must(glob(Json{{"pattern", "**/*.txt"}}))),
      (Paths{".github/workflow.txt", "Node_Modules/readme.txt", "src/main.txt", "big.txt", "zero.txt", "latin.txt"}));
  // The outside folder's text is not found through "linked", so the directory link is not entered.
  EXPECT_EQ(paths(must(grep(Json{{"pattern", "outside"}}))), Paths{});
  expect_outside_untouched();
}

TEST_F(FolderSearch, GrepReadsSixteenMebibytesAtMost) {
  // 7 bytes of "needle\n" plus 1,048,569 'x' bytes make exactly 1,048,576 bytes per file.
  const std::string mebibyte = "needle\n" + std::string(1024 * 1024 - 7, 'x');
  for (int i = 0; i < 20; ++i) write("big/" + std::to_string(i) + ".txt", mebibyte);
  const Json found = must(grep(Json{{"pattern", "needle"}}));
  // 16 × 1 MiB reaches the budget, so 4 of the 20 files are never read and truncated is set.
  EXPECT_EQ(found["count"], 16) << "16 files of 1 MiB fill the budget exactly";
  EXPECT_EQ(found["truncated"], true);
}

TEST_F(FolderSearch, GrepReadsLinesTheSameWhateverTheirEnds) {
  write("lf.txt", "alpha\nbeta one\n\ngamma one");
  write("crlf.txt", "alpha\r\nbeta one\r\n\r\ngamma one");
  write("a-b.txt", "a\nb\na b\n");
  write("long.txt", std::string(500, 'z') + "\n");
  const Json one = must(grep(Json{{"pattern", "one$"}}));
  // "one$" matches before the carriage return, so CRLF files give the same hits. Line numbers
  // start at 1 and count empty lines.
  EXPECT_EQ(hits(one),
            (Paths{"lf.txt:2:beta one", "lf.txt:4:gamma one", "crlf.txt:2:beta one", "crlf.txt:4:gamma one"}));
  EXPECT_EQ(hits(must(grep(Json{{"pattern", R"(a\sb)"}}))), Paths{"a-b.txt:3:a b"}) << "no match spans a line end";
  EXPECT_EQ(hits(must(grep(Json{{"pattern", "^$"}, {"include", "*.txt"}}))), (Paths{"lf.txt:3:", "crlf.txt:3:"}));
  EXPECT_EQ(hits(must(grep(Json{{"pattern", "(?i)ALPHA"}}))), (Paths{"lf.txt:1:alpha", "crlf.txt:1:alpha"}));
  EXPECT_EQ(hits(must(grep(Json{{"pattern", "ALPHA"}}))), Paths{}) << "case-sensitive by default";

  const Json long_line = must(grep(Json{{"pattern", "z+"}}));
  ASSERT_EQ(long_line["count"], 1);
  // The 500-character line is reported with only its first 200 characters.
  EXPECT_EQ(long_line["results"][0].dump(), R"({"line":1,"path":"long.txt","text":")" + std::string(200, 'z') + "\"}");

  write("notes/a.md", "one");
  // include works like glob: a slashless pattern matches the file name and one with a slash
  // matches the path.
  EXPECT_EQ(paths(must(grep(Json{{"pattern", "one"}, {"include", "*.txt"}}))), (Paths{"lf.txt", "crlf.txt"}));
  EXPECT_EQ(paths(must(grep(Json{{"pattern", "one"}, {"include", "notes/*.md"}}))), Paths{"notes/a.md"});
}

// Lines whose characters are chosen by their Unicode properties (UnicodeData.txt,
// PropList.txt); each pattern beside its negation.
TEST_F(FolderSearch, GrepTakesWordDigitAndSpaceClassesInTheirUnicodeSense) {
  const std::vector<std::string> lines = {
      "标题",               // Lo
      "café",               // U+00E9 (Ll)
      "cafe\u0301",         // e and U+0301 COMBINING ACUTE ACCENT (Mn)
      "हिन्दी",               // Devanagari letters with vowel signs (Mc) and a virama (Mn)
      "１２３",             // U+FF11..U+FF13 FULLWIDTH DIGIT (Nd)
      "٣٤٥",                // U+0663..U+0665 ARABIC-INDIC DIGIT (Nd)
      "Ⅻ",                  // U+216B ROMAN NUMERAL TWELVE (Nl, Alphabetic)
      "Ⓐ",                  // U+24B6 CIRCLED LATIN CAPITAL LETTER A (So, yet Alphabetic)
      "²",                  // U+00B2 SUPERSCRIPT TWO (No: no word character, no decimal digit)
      "a‿b",                // U+203F UNDERTIE (Pc)
      "a\u200Db",           // U+200D ZERO WIDTH JOINER (Join_Control)
      "a\u200Bb",           // U+200B ZERO WIDTH SPACE (Cf, not White_Space)
      "全角\u3000空格",     // U+3000 IDEOGRAPHIC SPACE (Zs)
      "a\u00A0b",           // U+00A0 NO-BREAK SPACE (Zs)
      "a\u0085b",           // U+0085 NEXT LINE (Cc, White_Space)
      "中文，标点。",       // U+FF0C FULLWIDTH COMMA, U+3002 IDEOGRAPHIC FULL STOP (Po)
      "，。",               // Po only
      "\U0001F600",         // GRINNING FACE (So)
      "abc_123",
      "a b",
  };
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  write("unicode.txt", text);

  // Letters, combining marks, decimal digits, letter numbers, the Alphabetic "Ⓐ", the connector
  // U+203F and the joiner U+200D all count as word characters. Lines in neither set mix word and
  // non-word characters.
  const Paths words = {"标题", "café", "cafe\u0301", "हिन्दी", "１２３", "٣٤٥", "Ⅻ", "Ⓐ", "a‿b", "a\u200Db", "abc_123"};
  const Paths non_words = {"²", "，。", "\U0001F600"};
  const Paths only_digits = {"１２３", "٣٤٥"};
  // U+3000, U+00A0 and U+0085 count as spaces but U+200B does not.
  const Paths spaced = {"全角\u3000空格", "a\u00A0b", "a\u0085b", "a b"};
  // Every line but the named ones.
  auto all_but = [&](const Paths& left_out) {
    Paths out;
    for (const std::string& line : lines) {
      if (!left_out.contains(line)) out.insert(line);
    }
    return out;
  };
  struct Case {
    const char* pattern;
    Paths found;
  };
  // "\d{3}" also matches the ASCII digits of "abc_123", while "²" is no decimal digit. "[^\W\d]"
  // leaves word characters that are not digits. "[^\W_]" also drops every line holding an
  // underscore, a space or a non-word character. The (?i) flag changes none of the class results.
  const std::vector<Case> cases = {
      {R"(^\w+$)", words},
      {R"(^\W+$)", non_words},
      {R"(\d{3})", {"１２３", "٣٤٥", "abc_123"}},
      {R"(^\D+$)", all_but({"１２３", "٣٤٥", "abc_123"})},
      {R"(\s)", spaced},
      {R"(^\S+$)", all_but(spaced)},
      {R"(^[\w]+$)", words},
      {R"(^[^\w]+$)", non_words},
      {R"(^[\W]+$)", non_words},
      {R"(^[^\W]+$)", words},
      {R"(^[\d]+$)", only_digits},
      {R"(^[^\D]+$)", only_digits},
      {R"([\s])", spaced},
      {R"([^\S])", spaced},
      {R"(^[^\s]+$)", all_but(spaced)},
      {R"(^[\S]+$)", all_but(spaced)},
      // Word characters but digits; but the underscore; non-word characters or digits.
      {R"(^[^\W\d]+$)", {"标题", "café", "cafe\u0301", "हिन्दी", "Ⅻ", "Ⓐ", "a‿b", "a\u200Db"}},
      {R"(^[^\W_]+$)", all_but({"²", "，。", "\U0001F600", "abc_123", "a\u200Bb", "全角\u3000空格", "a\u00A0b",
                               "a\u0085b", "中文，标点。", "a b"})},
      {R"(^[\W\d]+$)", {"１２３", "٣٤٥", "²", "，。", "\U0001F600"}},
      {R"(^[\w\s]+$)", all_but({"²", "a\u200Bb", "中文，标点。", "，。", "\U0001F600"})},
      {R"(^[^\w\s]+$)", non_words},
      {R"((?i)^[^\W\d]+$)", {"标题", "café", "cafe\u0301", "हिन्दी", "Ⅻ", "Ⓐ", "a‿b", "a\u200Db"}},
      // Untouched: Unicode properties by name, and the POSIX classes, which stay ASCII.
      {R"(^\p{Han}+$)", {"标题"}},
      {R"(^[[:word:]]+$)", {"abc_123"}},
  };
  for (const Case& c : cases) {
    // include limits the search to unicode.txt, so only its lines are collected.
    const Json found = must(grep(Json{{"pattern", c.pattern}, {"include", "unicode.txt"}}));
    Paths texts;
    for (const Json& hit : found["results"]) texts.insert(hit["text"].get<std::string>());
    EXPECT_EQ(texts, c.found) << c.pattern;
  }
}

// Only the six classes change: an escaped backslash, a literal, a member next to them keep
// their meaning.
TEST_F(FolderSearch, GrepReadsTheClassesWhereverThePatternHasThem) {
  // The lines are "\w", "w", "-", "]", "^", "x", "a-b" and "\d", one per line.
  write("edges.txt", "\\w\nw\n-\n]\n^\nx\na-b\n\\d\n");
  struct Case {
    const char* pattern;
    Paths found;
  };
  // "\\w" is a backslash followed by w. "\Q" quotes up to "\E", or to the pattern's end when "\E"
  // is absent. In "[\s-x]" the '-' next to a class is a literal, not a range. ']' first in a set
  // stays literal even with "^". "[^\w\W]" matches nothing.
  const std::vector<Case> cases = {
      {R"(^\\w$)", {"\\w"}},
      {R"(^\Q\w\E$)", {"\\w"}},
      {R"(^\Q\d)", {"\\d"}},
      {R"(^[\\w]+$)", {"\\w", "w"}},
      {R"(^[\w-]+$)", {"w", "-", "x", "a-b"}},
      {R"(^[\s-x]+$)", {"-", "x"}},
      {R"(^[]\W]+$)", {"-", "]", "^"}},
      {R"(^[^]\W]+$)", {"w", "x"}},
      {R"(^[\W^]+$)", {"-", "]", "^"}},
      {R"(^[^\Wx]+$)", {"w"}},
      {R"(^[\w\W]$)", {"w", "-", "]", "^", "x"}},
      {R"(^[^\w\W]$)", {}},
  };
  for (const Case& c : cases) {
    const Json found = must(grep(Json{{"pattern", c.pattern}, {"include", "edges.txt"}}));
    Paths texts;
    for (const Json& hit : found["results"]) texts.insert(hit["text"].get<std::string>());
    EXPECT_EQ(texts, c.found) << c.pattern;
  }
  // Room left within the program limit for a pattern of several classes.
  EXPECT_TRUE(grep(Json{{"pattern", R"(^\s*(\w+)\s*[:=]\s*\d+(\.\d+)?\s*$)"}}).has_value());
}

TEST_F(FolderSearch, RefusedArgumentsSayWhy) {
  struct Case {
    const char* name;
    bool is_grep;
    Json arguments;
    const char* error;
  };
  // A backreference is refused. a{100} nested four deep asks for 100⁴ = 100,000,000 repetitions
  // and is refused. A class as a range end is refused. Patterns must be 1 to 1,024 bytes. A
  // missing or non-text pattern gets one message, and a path leaving the work folder and a path
  // that does not exist get separate ones.
  const std::vector<Case> cases = {
      {"glob a**", false, Json{{"pattern", "a**"}}, kGlobInvalid},
      {"glob unclosed bracket", false, Json{{"pattern", "[a"}}, kGlobInvalid},
      {"grep (", true, Json{{"pattern", "("}}, kRegexInvalid},
      {"grep backreference", true, Json{{"pattern", R"((a)\1)"}}, kRegexInvalid},
      {"grep too large", true, Json{{"pattern", "((((a{100}){100}){100}){100})"}}, kRegexInvalid},
      {"grep class as a range end", true, Json{{"pattern", R"([a-\w])"}}, kRegexInvalid},
      {"grep unclosed class", true, Json{{"pattern", R"([\w)"}}, kRegexInvalid},
      {"grep bad include", true, Json{{"pattern", "a"}, {"include", "**x"}}, kGlobInvalid},
      {"empty glob", false, Json{{"pattern", ""}}, kPatternSize},
      {"empty grep", true, Json{{"pattern", ""}}, kPatternSize},
      {"glob of 1,025 bytes", false, Json{{"pattern", std::string(1025, 'a')}}, kPatternSize},
      {"include of 1,025 bytes", true, Json{{"pattern", "a"}, {"include", std::string(1025, 'a')}}, kPatternSize},
      {"no pattern", true, Json::object(), "缺少文本参数 pattern"},
      {"pattern not text", false, Json{{"pattern", 1}}, "缺少文本参数 pattern"},
      {"path outside", false, Json{{"pattern", "*"}, {"path", "../outside"}},
       "请使用工作文件夹内的相对路径，子目录用 / 分隔。"},
      {"missing path", true, Json{{"pattern", "a"}, {"path", "nowhere"}}, "文件或目录不存在。"},
  };
  for (const Case& c : cases) {
    const Result<Json> result = c.is_grep ? grep(c.arguments) : glob(c.arguments);
    EXPECT_EQ(test::error_of(result), c.error) << c.name;
  }
  // 1,024 bytes is the longest pattern accepted.
  EXPECT_TRUE(glob(Json{{"pattern", std::string(1024, 'a')}}).has_value());
}

TEST_F(FolderSearch, PathologicalPatternsOverADeepTreeComplete) {
  fs::path deep = root_;
  for (int level = 0; level < 40; ++level) {
    deep /= "d";
    fs::create_directories(deep);
    // Each level of "d" gets a file whose 204-byte name and 4,000-byte line are all 'a', so a
    // backtracking matcher meets the most work.
    test::write_file(deep / (std::string(200, 'a') + ".txt"), std::string(4000, 'a') + "\n");
  }
  std::string stars;
  for (int i = 0; i < 30; ++i) stars += "**/";
  for (int i = 0; i < 40; ++i) stars += "*a";
  stars += "*b";
  const Json globbed = must(glob(Json{{"pattern", stars}}));
  EXPECT_EQ(globbed["count"], 0);
  // Nothing matched, yet the depth cap of 32 levels sets truncated, just as hitting the result cap
  // does.
  EXPECT_EQ(globbed["truncated"], true) << "the walk went 32 levels down and no further";

  const Json grepped = must(grep(Json{{"pattern", "(a*)*(a|aa)*b"}, {"include", stars.substr(0, 90) + "*"}}));
  EXPECT_EQ(grepped["count"], 0);
  const Json found = must(grep(Json{{"pattern", "(a+a+)+$"}}));
  // Each reached line is all 'a', so it matches. The eight files below level 32 are never reached.
  EXPECT_EQ(found["count"], 32) << "the files of levels 1 to 32";
}

}  // namespace
}  // namespace quarvel
