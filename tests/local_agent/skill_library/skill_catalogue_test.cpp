// The skill catalogue: its rows, their summaries, the compiled-in guides, the composition of
// each skill's instructions and the pinned library files.
#include "local_agent/skill_library/skill_catalogue.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/hashes.hpp"
#include "common/text.hpp"
#include "local_agent/skill_library/skill_guides.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps CR LF bytes as they are, so the digest and size checks see each committed file
// byte for byte. A file that cannot be opened yields an empty string, which the non-empty check
// below catches.
std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// QUARVEL_SOURCE_DIR is a build definition, so the library files are read where they sit in the
// source tree.
fs::path library_folder() { return fs::path(QUARVEL_SOURCE_DIR) / "src/local_agent/skill_library/library"; }

// Checks the count, the order, each id, the summary JSON built from a row, and that a lookup by id
// returns the address of the very same element.
TEST(SkillCatalogue, HoldsTheElevenRowsInOrder) {
  struct Row {
    const char* id;
    const char* title;
    const char* description;
    const char* source;
  };
  const Row expected[] = {
      {"builtin:slides", "教学课件", "用示意图、分步讲解和课堂练习制作可编辑的课件。", "builtin"},
      {"builtin:visual", "样式设计", "制作或改版 PPT、HTML 和排版文档前，确定受众、视觉层级和代表画面的版式。", "builtin"},
      {"builtin:word", "中文教学文档", "生成 A4 教师讲义、学生练习单和教案。", "builtin"},
      {"builtin:review", "错题复盘", "对照学生的尝试，找到第一次推理偏差并用变式验算。", "builtin"},
      {"builtin:tutor", "引导式答疑", "根据学生的思路，每轮用一个问题或提示推进理解。", "builtin"},
      {"library:academic", "学术汇报课件", "围绕研究问题、证据和局限制作学术演示。", "library"},
      {"library:keynote", "叙事演讲课件", "用开场问题、转折和结论串起一场主题演讲。", "library"},
      {"library:thesis", "中文论文模板", "按中文论文章节、标题和段落规范生成 Word 初稿。", "library"},
      {"library:report", "中文报告模板", "排版带分级标题、表格和页码的中文报告。", "library"},
      {"library:flashcards", "复习卡", "根据已学材料制作单点提取卡，支持导出 TSV。", "library"},
      {"library:feynman", "费曼讲解", "由学生当老师，用初学者的追问检验解释是否清楚。", "library"},
  };
  ASSERT_EQ(catalogue_skills().size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const Row& row = expected[i];
    EXPECT_EQ(catalogue_skills()[i].id, row.id);
    EXPECT_EQ(skill_summary_json(catalogue_skills()[i]),
              (Json{{"name", row.id}, {"title", row.title}, {"description", row.description}, {"source", row.source}}))
        << row.id;
    const CatalogueSkill* found = find_catalogue_skill(row.id);
    ASSERT_NE(found, nullptr) << row.id;
    EXPECT_EQ(found, &catalogue_skills()[i]);
  }
}

// Lookup is exact. A different case, surrounding blanks, a trailing line feed, a bare prefix and
// the empty id all miss and give null.
TEST(SkillCatalogue, FindsOnlyExactIds) {
  for (const char* id : {"Builtin:slides", "builtin:slides ", " builtin:slides", "slides", "builtin:", "library:",
                         "library:Academic", "", "builtin:slides\n"}) {
    EXPECT_EQ(find_catalogue_skill(id), nullptr) << '"' << id << '"';
  }
}

// The expected text has its keys in sorted order (description, name, source, title) and no spaces,
// so this pins the exact bytes a caller gets.
TEST(SkillCatalogue, WritesTheAcademicSummaryExactly) {
  EXPECT_EQ(skill_summary_json(*find_catalogue_skill("library:academic")).dump(),
            R"({"description":"围绕研究问题、证据和局限制作学术演示。","name":"library:academic","source":"library","title":"学术汇报课件"})");
}

// Built-in rows carry no digest. Each library row's committed file must hash to its pinned
// SHA-256, be at most 65,536 bytes, the same cap the download enforces, and be valid UTF-8. Six of
// the eleven rows are library rows.
TEST(SkillCatalogue, PinsTheDigestOfEachCommittedLibraryFile) {
  int library_rows = 0;
  for (const CatalogueSkill& row : catalogue_skills()) {
    if (!row.is_library()) {
      EXPECT_TRUE(row.digest.empty()) << row.id;
      continue;
    }
    ++library_rows;
    const std::string text = read_bytes(library_folder() / std::string(row.file));
    ASSERT_FALSE(text.empty()) << row.file;
    EXPECT_EQ(sha256_hex(text), row.digest) << row.file << ": the file changed, so its pin must change with it";
    EXPECT_LE(text.size(), 65'536u) << row.file;
    EXPECT_TRUE(is_valid_utf8(text)) << row.file;
  }
  EXPECT_EQ(library_rows, 6);
  // What the composition cuts from the files is there.
  const std::string flashcards = read_bytes(library_folder() / "flashcards.md");
  // If "## 0." were absent, find would give npos, the largest value, so this check also fails when
  // the first marker is missing.
  EXPECT_LT(flashcards.find("## 0."), flashcards.find("## 3."));
  for (const char* file : {"academic.md", "keynote.md"}) {
    EXPECT_NE(read_bytes(library_folder() / file).find("## V. Visual System Defaults"), std::string::npos) << file;
  }
}

// Every guide is CR LF text ending with a line break, and carries what it must tell the model.
TEST(SkillGuides, AreCrLfTextsThatNameEveryMemberLayoutAndLimit) {
  struct Guide {
    const char* name;
    std::string_view text;
    std::vector<std::string_view> must_hold;
  };
  const Guide guides[] = {
      {"document", document_guide(),
       {"\"handout\"", "\"worksheet\"", "\"lesson\"", "\"answer\"", "A4", "页码", "\"title\"", "\"template\"",
        "\"subtitle\"", "\"sections\"", R"({"type": "heading", "text")", R"({"type": "paragraph", "text")",
        R"({"type": "list", "items")", R"({"type": "answer", "lines")", R"({"type": "page_break"})",
        R"({"type": "table", "columns": [{"key")", "\"rows\"", "全角空格"}},
      {"generator", generator_guide(),
       {"visual_design", "\"visualDesign\"", "write", "exec_command", "Python", "npm", "Office",
        R"("$QUARVEL_OFFICE_TOOL" draft.json "$QUARVEL_OUTPUT_DIR/成果.pptx")", "UTF-8", "\".docx\"", "present_file"}},
      {"slides", slide_guide(),
       {"\"workshop\"", "\"science\"", "\"title\"", "\"theme\"", "\"slides\"", "\"layout\"", "\"notes\"",
        "\"cover\"", "\"concept\"", "\"practice\"", "\"balance\"", "\"relationship\"", "\"figure\"", "\"compare\"",
        "\"steps\"", "\"table\"", "\"chart\"", "\"focus\"", "\"body\"", "\"left\"", "\"right\"", "\"leftModel\"",
        "\"rightModel\"", R"({"unknown": "x", "units": 7})", R"({"units": 19})", "24", "\"items\"", "\"image\"",
        "PNG", "JPEG", "\"columns\"", "\"rows\"", "\"series\"", "\"categories\"", "\"values\"",
        R"("title": "等号两侧的量相同", "left": "x + 7", "right": "19")"}},
      {"slide design notes", slide_design_notes(), {"\"balance\"", "\"relationship\"", "\"figure\"", "\"steps\"",
                                                    "\"compare\"", "\"chart\"", "\"table\""}},
      {"visual", visual_guide(), {"# 样式设计", "## 什么时候重新生成", "## 各字段的含义", "## 如何应用", "## 注意"}},
      {"review", review_guide(), {"第一处", "变式"}},
      {"tutor", tutor_guide(), {"只问一个", "新例子"}},
      {"workshop style", workshop_style(), {"## V. Visual System Defaults", "sketch-notes"}},
      {"science style", science_style(), {"## V. Visual System Defaults", "paper-cut"}},
  };
  for (const Guide& guide : guides) {
    // At least two bytes, so there is room for the closing CR LF.
    ASSERT_GE(guide.text.size(), 2u) << guide.name;
    EXPECT_TRUE(guide.text.ends_with("\r\n")) << guide.name;
    // Every byte is checked: a LF must follow a CR and a CR must precede a LF. So a LF at byte 0,
    // or a CR as the last byte, fails.
    for (std::size_t at = 0; at < guide.text.size(); ++at) {
      const bool bare_lf = guide.text[at] == '\n' && (at == 0 || guide.text[at - 1] != '\r');
      const bool bare_cr = guide.text[at] == '\r' && (at + 1 == guide.text.size() || guide.text[at + 1] != '\n');
      ASSERT_FALSE(bare_lf || bare_cr) << guide.name << " at byte " << at;
    }
    for (std::string_view piece : guide.must_hold) {
      EXPECT_NE(guide.text.find(piece), std::string_view::npos) << guide.name << " lacks " << piece;
    }
  }
  EXPECT_TRUE(visual_guide().starts_with("# 样式设计"));
  // The generator's example runs in bash; there is no PowerShell line.
  EXPECT_EQ(generator_guide().find("PowerShell"), std::string_view::npos);
  // Counting LF bytes counts lines, since every line in a guide ends in CR LF. So the generator
  // guide has four lines and the review and tutor guides one each.
  const auto lines = [](std::string_view text) { return std::ranges::count(text, '\n'); };
  EXPECT_EQ(lines(generator_guide()), 4);
  EXPECT_EQ(lines(document_guide()), 2);
  EXPECT_EQ(lines(review_guide()), 1);
  EXPECT_EQ(lines(tutor_guide()), 1);
  EXPECT_EQ(lines(slide_design_notes()), 8);  // a paragraph and seven bullets
  // Each style's section V must name all six bullet headings.
  for (const char* bullet : {"Preferred Visual Style", "Composition", "Density", "Decoration", "Color Behavior",
                             "Typography Character"}) {
    EXPECT_NE(style_visual_defaults(workshop_style()).find(bullet), std::string::npos) << bullet;
    EXPECT_NE(style_visual_defaults(science_style()).find(bullet), std::string::npos) << bullet;
  }
}

// For built-in ids the instructions argument is ignored: the same text comes back for "" and for
// "ignored". Guides are joined with a bare LF even though each ends in CR LF, so the composed text
// mixes both endings. The slides text is the slide guide, the design notes and the generator
// guide, then a fixed line, then each style's heading followed by its section V.
TEST(BuiltinSkillText, ComposesEachBuiltInSkillFromItsGuidesIgnoringInstructions) {
  const std::string word = std::string(document_guide()) + "\n" + std::string(generator_guide());
  const std::string slides = std::string(slide_guide()) + "\n" + std::string(slide_design_notes()) + "\n" +
                             std::string(generator_guide()) + "\n以下模板仅供组织教学内容参考，项目视觉规范优先。\n课堂工作坊\n" +
                             style_visual_defaults(workshop_style()) + "\n科学讲解\n" +
                             style_visual_defaults(science_style());
  const std::pair<const char*, std::string> expected[] = {
      {"builtin:word", word},
      {"builtin:slides", slides},
      {"builtin:visual", std::string(visual_guide())},
      {"builtin:review", std::string(review_guide())},
      {"builtin:tutor", std::string(tutor_guide())},
  };
  for (const auto& [id, text] : expected) {
    EXPECT_EQ(builtin_skill_text(id, ""), text) << id;
    EXPECT_EQ(builtin_skill_text(id, "ignored"), text) << id;
  }
  // The science style's section V closes the slides skill.
  EXPECT_TRUE(slides.ends_with(style_visual_defaults(science_style())));
  // A non-empty body keeps the ends_with check above from passing trivially, since every string
  // ends with the empty string.
  EXPECT_FALSE(style_visual_defaults(science_style()).empty());
}

// Thesis and report rows get the document and generator guides, then a line naming template=thesis
// or template=report, then the profile inside a yaml fence. The profile has no trailing line feed,
// so one is added before the closing fence, and nothing follows that fence.
TEST(BuiltinSkillText, WrapsAWordProfileInAYamlFenceWithoutATrailingLineFeed) {
  const std::string profile = "page:\n  size: A4";
  for (const auto& [id, word] : {std::pair{"library:thesis", "thesis"}, {"library:report", "report"}}) {
    const std::string text = builtin_skill_text(id, profile);
    const std::string tail = std::string("\n本次使用 template=") + word +
                             "。将以下排版参数原样保存到临时 profile.yaml，按用户给出的学校或机构替换示例名称。调用生成器时追加 --profile "
                             "和该文件路径。\n```yaml\n" + profile + "\n```";
    EXPECT_EQ(text, std::string(document_guide()) + "\n" + std::string(generator_guide()) + tail) << id;
    EXPECT_TRUE(text.ends_with("```")) << id;
  }
}

// Keynote and academic rows get the three slide guides, a line naming the theme, then the
// instructions unchanged. "# Spec\n" keeps its line feed and "spec" gets none.
TEST(BuiltinSkillText, PutsAPresentationStyleAfterTheSlideGuides) {
  const std::string guides = std::string(slide_guide()) + "\n" + std::string(slide_design_notes()) + "\n" +
                             std::string(generator_guide());
  EXPECT_EQ(builtin_skill_text("library:keynote", "# Spec\n"),
            guides + "\n本主题使用 theme=keynote。遵循下列演示设计规范。\n# Spec\n");
  EXPECT_EQ(builtin_skill_text("library:academic", "spec"), guides + "\n本主题使用 theme=academic。遵循下列演示设计规范。\nspec");
}

// The flashcard text is a fixed intro, always present, followed by the instructions from just
// after the first "## 0." up to, not including, the first "## 3." after it. In the second case,
// the text after "## 0." is "a\n## 0.b\n" and then "## 3." ends it, so the inner "## 0." stays. A
// "## 3." only before the marker, no marker, empty input or touching markers all give an empty
// section.
TEST(BuiltinSkillText, CutsTheFlashcardSection) {
  const std::string intro = "用学生的语言出卡，按材料核对，每张卡考一个提取动作。按要求用 TSV 导出，一行一张卡，正反面之间用一个制表符。\n";
  struct Case {
    const char* why;
    std::string instructions;
    std::string section;
  };
  const Case cases[] = {
      {"from after the first marker to the next ## 3.", "# 卡\n## 0. 准备\n先读。\n## 1. 出卡\n一张一事。\n## 3. 复习\n后面\n## 3. 再来",
       " 准备\n先读。\n## 1. 出卡\n一张一事。\n"},
      {"a second ## 0. stays in the section", "## 0.a\n## 0.b\n## 3.", "a\n## 0.b\n"},
      {"no ## 3. after ## 0.", "## 3. 先\n## 0. 后", ""},
      {"no ## 0.", "## 1. 出卡\n## 3. 复习", ""},
      {"nothing", "", ""},
      {"markers back to back", "## 0.## 3.", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(builtin_skill_text("library:flashcards", c.instructions), intro + c.section) << c.why;
}

// Any id without a composition (a library row such as feynman, an unknown id, a wrong-case
// built-in, the empty id) returns the instructions byte for byte, blanks and CR LF included.
TEST(BuiltinSkillText, GivesOtherIdsTheirInstructionsUnchanged) {
  for (const char* id : {"library:feynman", "my-skill", "library:unknown", "builtin:Word", ""}) {
    EXPECT_EQ(builtin_skill_text(id, "  原样\r\n保留 "), "  原样\r\n保留 ") << id;
  }
}

// The body starts after the full heading "## V. Visual System Defaults" and ends at "## VI.", at a
// repeated section V heading, or at the end of the text. Blanks at both ends are trimmed, U+3000
// and U+00A0 included, while inner CR LF stays. A shorter heading such as "## V. Visual" does not
// match and gives "", as does a section with nothing under it.
TEST(StyleVisualDefaults, TakesSectionFiveTrimmedUpToSectionSix) {
  struct Case {
    const char* why;
    std::string style;
    std::string body;
  };
  const Case cases[] = {
      {"between V and VI", "# S\r\n## IV. Evidence\r\nx\r\n## V. Visual System Defaults\r\n\r\n- a\r\n- b\r\n\r\n## VI. Image\r\ny",
       "- a\r\n- b"},
      {"the last section runs to the end", "## V. Visual System Defaults\n- a\n  ", "- a"},
      {"up to a repeated heading", "## V. Visual System Defaults\n- a\n## V. Visual System Defaults\n- b", "- a"},
      {"Unicode blanks trimmed", "## V. Visual System Defaults\u3000- a\u00a0\n", "- a"},
      {"no heading", "## V. Visual\n- a", ""},
      {"empty section", "## V. Visual System Defaults\n## VI. x", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(style_visual_defaults(c.style), c.body) << c.why;
}

}  // namespace
}  // namespace quarvel
