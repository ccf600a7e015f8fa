/*
 * Holds the fixed table of catalogue skills and composes the instruction text the model reads for
 * each one, joining compiled-in guides with line feeds. Lookups are linear scans of the table by
 * exact id. Built-in ids ignore the given instructions. Thesis and report wrap them as a Word
 * profile, keynote and academic as a slide theme, and flashcards keep only one section of them.
 * Any other id passes them through unchanged.
 */
#include "local_agent/skill_library/skill_catalogue.hpp"

#include <array>

#include "common/text.hpp"
#include "local_agent/skill_library/skill_guides.hpp"

namespace quarvel {
namespace {

// The first five rows have an empty file and digest, which makes is_library false for them. Each
// library digest is compared with the SHA-256 hex of the downloaded body.
constexpr std::array<CatalogueSkill, 11> kCatalogue = {{
    {"builtin:slides", "教学课件", "用示意图、分步讲解和课堂练习制作可编辑的课件。", "", "",
     "把等式的性质做成六页课件，用天平解释两边同减一个数。"},
    {"builtin:visual", "样式设计", "制作或改版 PPT、HTML 和排版文档前，确定受众、视觉层级和代表画面的版式。", "", "",
     "用植物图鉴的风格做一份课件，再用同一套规范做学习网站。"},
    {"builtin:word", "中文教学文档", "生成 A4 教师讲义、学生练习单和教案。", "", "",
     "根据这份教案制作学生练习单，留出作答位置。"},
    {"builtin:review", "错题复盘", "对照学生的尝试，找到第一次推理偏差并用变式验算。", "", "",
     "这是我的解题过程，帮我找出第一处偏差，再给一道变式题。"},
    {"builtin:tutor", "引导式答疑", "根据学生的思路，每轮用一个问题或提示推进理解。", "", "",
     "我卡在这一步。请给我一个提示，等我回答再继续。"},
    {"library:academic", "学术汇报课件", "围绕研究问题、证据和局限制作学术演示。", "academic.md",
     "88c47f77944487b6ecf7bb2a6f80120c2574fab672ce73ebeb80d141f7bf2924", "把这份研究整理成八分钟汇报，突出证据和局限。"},
    {"library:keynote", "叙事演讲课件", "用开场问题、转折和结论串起一场主题演讲。", "keynote.md",
     "aeb56782cf8d8e73ac31450c276eeb2e72d63fb158348ca87c131fefb1558685", "用我的素材做一份围绕这个问题展开的演讲课件。"},
    {"library:thesis", "中文论文模板", "按中文论文章节、标题和段落规范生成 Word 初稿。", "thesis.yaml",
     "a5cbeaa059d6e6cd3c9f963bd44144e54d7d098c4db1c5c36812e71082555941", "把这篇初稿按学校给出的章节和标题规范排成 Word。"},
    {"library:report", "中文报告模板", "排版带分级标题、表格和页码的中文报告。", "report.yaml",
     "9254fcdfc17e8c2ac6d35ef48cf7c4e930e2e921e8f9de2f79a63f7c63dcfc38", "把调查结果整理成带表格和页码的中文报告。"},
    {"library:flashcards", "复习卡", "根据已学材料制作单点提取卡，支持导出 TSV。", "flashcards.md",
     "9ecf6b9a9a2d83947636a4f3771f282a3392d03789f6676623ddf67f3783ac5e", "从今天的笔记提取复习卡，每张只问一件事。"},
    {"library:feynman", "费曼讲解", "由学生当老师，用初学者的追问检验解释是否清楚。", "feynman.md",
     "334d31c0cd2954112cf750c1fd4c43c980bd26332486961c909441a920cf5ac0", "我来解释刚学的概念，请从初学者的角度追问。"},
}};

// style_visual_defaults matches this heading exactly, including case and spacing, and it also
// serves as the end marker when the heading repeats.
constexpr std::string_view kSectionV = "## V. Visual System Defaults";

// The Office generator's guides for Word: the document guide and the generator guide.
std::string word_guides() {
  // The guides are joined by a single line feed, with none at the end.
  std::string text(document_guide());
  text += '\n';
  text += generator_guide();
  return text;
}

// The guides of slide decks: slides, their design notes and the generator.
std::string slide_guides() {
  std::string text(slide_guide());
  text += '\n';
  text += slide_design_notes();
  text += '\n';
  text += generator_guide();
  return text;
}

// What lies between the first "## 0." and the next "## 3." after it; empty when either is missing.
std::string_view flashcard_section(std::string_view instructions) {
  // Example: for "x## 0.ab## 3.c", start is 1, rest begins after the five-character marker at
  // "ab## 3.c", end is 2, and the result is "ab"; neither marker is included.
  const auto start = instructions.find("## 0.");
  if (start == std::string_view::npos) return {};
  const std::string_view rest = instructions.substr(start + 5);
  // Only an end marker after the first start marker counts; one that comes earlier is ignored.
  const auto end = rest.find("## 3.");
  if (end == std::string_view::npos) return {};
  return rest.substr(0, end);
}

std::string word_profile_text(std::string_view template_word, std::string_view profile) {
  std::string text = word_guides();
  // The profile is inserted verbatim inside a yaml fence, after the template word that is named
  // ahead of it.
  text += "\n本次使用 template=";
  text += template_word;
  text += "。将以下排版参数原样保存到临时 profile.yaml，按用户给出的学校或机构替换示例名称。调用生成器时追加 --profile 和该文件路径。\n```yaml\n";
  text += profile;
  text += "\n```";
  return text;
}

std::string slide_theme_text(std::string_view theme, std::string_view style) {
  std::string text = slide_guides();
  // The theme's style text follows the slide guides and the theme line unchanged, without a fence.
  text += "\n本主题使用 theme=";
  text += theme;
  text += "。遵循下列演示设计规范。\n";
  text += style;
  return text;
}

}  // namespace

// The span views the static constexpr table, so it stays valid for the whole program.
std::span<const CatalogueSkill> catalogue_skills() { return kCatalogue; }

const CatalogueSkill* find_catalogue_skill(std::string_view id) {
  for (const CatalogueSkill& row : kCatalogue) {
    // Ids are compared byte for byte; every id in the table is distinct, so at most one row
    // matches.
    if (row.id == id) return &row;
  }
  return nullptr;
}

Json skill_summary_json(const CatalogueSkill& row) {
  Json summary = Json::object();
  summary.emplace("description", row.description);
  summary.emplace("name", row.id);
  summary.emplace("source", row.source());
  summary.emplace("title", row.title);
  return summary;
}

std::string builtin_skill_text(std::string_view id, std::string_view instructions) {
  // The built-in branches never read `instructions`.
  if (id == "builtin:word") return word_guides();
  if (id == "builtin:slides") {
    std::string text = slide_guides();
    // Each of the two compiled-in styles contributes only its section V. A style without that
    // heading adds an empty string after its label.
    text += "\n以下模板仅供组织教学内容参考，项目视觉规范优先。\n课堂工作坊\n";
    text += style_visual_defaults(workshop_style());
    text += "\n科学讲解\n";
    text += style_visual_defaults(science_style());
    return text;
  }
  if (id == "builtin:visual") return std::string(visual_guide());
  if (id == "builtin:review") return std::string(review_guide());
  if (id == "builtin:tutor") return std::string(tutor_guide());
  if (id == "library:thesis") return word_profile_text("thesis", instructions);
  if (id == "library:report") return word_profile_text("report", instructions);
  if (id == "library:keynote") return slide_theme_text("keynote", instructions);
  if (id == "library:academic") return slide_theme_text("academic", instructions);
  // A fixed lead sentence comes before the extracted section. When the file lacks either marker,
  // only the lead remains.
  if (id == "library:flashcards") {
    std::string text = "用学生的语言出卡，按材料核对，每张卡考一个提取动作。按要求用 TSV 导出，一行一张卡，正反面之间用一个制表符。\n";
    text += flashcard_section(instructions);
    return text;
  }
  // library:feynman and any unknown id reach this line and get the instructions unchanged.
  return std::string(instructions);
}

std::string style_visual_defaults(std::string_view style) {
  // Example: for "## V. Visual System Defaults\nA\n## VI. X", the body starts at "\nA\n## VI. X",
  // is cut at "## VI." and is trimmed to "A".
  const auto heading = style.find(kSectionV);
  if (heading == std::string_view::npos) return {};
  std::string_view body = style.substr(heading + kSectionV.size());
  // A second copy of the heading also ends the body, so only the first section V's text is kept.
  if (const auto again = body.find(kSectionV); again != std::string_view::npos) body = body.substr(0, again);
  if (const auto next = body.find("## VI."); next != std::string_view::npos) body = body.substr(0, next);
  return std::string(trim_white_space(body));
}

}  // namespace quarvel
