/*
 * Holds the model's guides and two English style documents as raw string literals with plain line
 * feeds, and hands each one out converted to CR LF. The anonymous guide() builds all nine
 * converted copies together on the first call of any accessor and keeps them in a function-local
 * static. Every later call returns a view into those same strings, which stay valid until the
 * program exits. The public accessors at the end only pick an entry. The visual guide's text comes
 * from visual_guide_text() and goes through the same conversion.
 */
#include "local_agent/skill_library/skill_guides.hpp"

#include <array>
#include <string>

#include "local_agent/visual/visual_guide.hpp"

namespace quarvel {
namespace {

// The guides are written here with plain line feeds and handed out with CR LF.
std::string with_crlf(std::string_view text) {
  // Each line feed gains a CR before it, so the text must hold bare line feeds only: an existing
  // CR LF would come out as CR CR LF. For "a\nb" (3 bytes) the result is "a\r\nb" (4 bytes).
  std::string out;
  // Reserves room for one added CR per 16 bytes of text; a text with more line feeds than that
  // only costs the string a regrowth.
  out.reserve(text.size() + text.size() / 16);
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The literals use the default raw delimiter, so no guide may contain a closing parenthesis
// directly followed by a double quote; in exchange, the JSON samples need no escaping. Each text
// ends with the line feed before the delimiter, which becomes the guide's closing CR LF.
constexpr std::string_view kDocumentGuide = R"(按用途选择 template：讲义用 "handout"（从引入例题建立问题，展开完整示范，列出提问和观察要点）；练习单用 "worksheet"（由易到难，每题后放一个 "answer" 作答区供手写，答案放在单独的最后一页，用户要求时省略）；教案用 "lesson"（写可观察的学习目标，用可编辑的表格列出时间、教师活动、学生活动和评价证据，写明常见错误和备用活动）。沿用 Quarvel 的中文标题、A4 页边距和页码。
JSON 内容草稿的根成员为 "title"、"template"、可选的 "subtitle" 和 "sections"。section 只用这几种：标题 {"type": "heading", "text": "一、新课导入"}；段落 {"type": "paragraph", "text": "观察天平两边的变化。"}；列表 {"type": "list", "items": ["等式两边同加一个数", "等式两边同减一个数"]}；作答区 {"type": "answer", "lines": 4}；分页 {"type": "page_break"}；表格 {"type": "table", "columns": [{"key": "time", "title": "时间"}, {"key": "teacher", "title": "教师活动"}], "rows": [{"time": "5 分钟", "teacher": "出示天平"}]}。不要用全角空格画表格；题目与它的作答区放在一起，不让标题单独留在页尾。
)";

constexpr std::string_view kGeneratorGuide = R"(排版前先调用 visual_design 取得项目的视觉规范，已有规范直接复用，由终端交给生成器；只有某个作品明确需要其他配色时，才在草稿的 "visualDesign" 成员中放入调整后的完整规范副本。
可编辑的 Office 文件用应用自带的生成器制作：先写 UTF-8 的 JSON 内容草稿（用文件夹工具 write 写入项目，或用 exec_command 写入临时文件夹），再在已授权的终端里调用生成器；不要安装 Python、npm 或 Office，也不要下载脚本。生成器的第一个参数是草稿路径，第二个是成品路径。
终端（bash）示例："$QUARVEL_OFFICE_TOOL" draft.json "$QUARVEL_OUTPUT_DIR/成果.pptx"
JSON 一律用 UTF-8 写入；Word 文件用扩展名 ".docx"；按实际主题命名文件，重名时另取新名；终端成功后用 present_file 展示成品，不要把草稿当作交付物；文字过长时拆分页面后重新生成。
)";

constexpr std::string_view kSlideGuide = R"(先判断受众、课时和学生要学会的动作，信息足够时直接制作。课堂训练用模板 "workshop"（目标、完整示例、学生练习、检查），科学讲解用 "science"（熟悉的现象、矛盾、机制、可检验的预测）。每页标题写出一个具体判断；示意图、步骤、图表和提问交替出现；数据注明来源；投影文字保持简短，细节放进备注，练习答案放进教师备注；文字、图表和形状都保持可编辑。
草稿的根成员为 "title"、"theme"（教学模板；颜色、字体和封面构图由项目视觉规范决定）和 "slides"。每页都有 "layout" 和 "title"，可带 "notes"。支持的版式及其成员：
| layout | 成员 |
|---|---|
| "cover" | "body"（导入语），"focus"（能独立看懂的核心问题或关键公式） |
| "concept"、"practice" | "focus"（概念、关键公式或任务），"body"（解释、条件或成功标准） |
| "balance" | "left"、"right"（两个托盘的简短标签），"body"（两边为何相等）；绘制可编辑的天平；可选 "leftModel"、"rightModel"，如 {"unknown": "x", "units": 7} 和 {"units": 19}；每个托盘最多 24 块 |
| "relationship" | "focus"（核心概念），"items"（两到三个 {title, body} 分支） |
| "figure" | "image"（用户提供或已在电脑上准备好的 PNG 或 JPEG 路径，可相对于草稿所在文件夹），"body"（图注）；图片保持原比例 |
| "compare" | "items"（恰好两个 {title, body}） |
| "steps" | "items"（两到四个 {title, body}，每项是一个动作） |
| "table" | "columns"（两到四个表头），"rows"（一到五行简短文字，每行单元格数与表头相同） |
| "chart" | "series"（度量和单位），"categories"（两到七个名称），"values"（数字，个数与 categories 相同），"body"（解读和数据来源） |
示例页：{"layout": "balance", "title": "等号两侧的量相同", "left": "x + 7", "right": "19", "leftModel": {"unknown": "x", "units": 7}, "rightModel": {"units": 19}, "body": "两边同时拿走 7 个单位，天平仍然平衡，所以 x = 12。"}
)";

constexpr std::string_view kSlideDesignNotes = R"(把教学意图变成画面：先为每页写下听众必须看到的一个关系，再选择构图。整套课件共用一个主题、标题边距和强调色，强调色只指向要看的地方。
- "balance" 只用于真正的相等关系。
- "relationship" 用于多个原因、多条证据或多个类别。
- "figure" 只用于电脑上已有图片的真实物体，不编造路径或数字；没有图片时改用其他可编辑版式。
- "steps" 用于两到四个不同的动作；"compare" 用于差异，推荐的做法放在右栏，两边按相同维度比较。
- "chart" 用于数量关系，"table" 只在读者需要查值时使用，注明单位和来源；答案和讲稿放进备注。
- 封面只写一个具体主题、一句导入和一个焦点；练习页把任务放大，答案放进备注。
- 交付前逐页检查：标题说出结论，例子、单位和图注一致，教室后排能看清，没有被截断或重叠的内容，没有无关的卡片或装饰；生成器报告溢出时，缩短文字或拆成新的一页。
)";

constexpr std::string_view kReviewGuide = R"(先请学生给出题目、自己的解答过程和参考答案（如有）。对照两条推理链，先指出学生做对的一个具体步骤，再找到第一处改变结论的偏差；等价的方法同样认可。材料不全时只追问最关键的一点，不要猜测错误。区分概念、条件、策略和计算错误，用一个有针对性的问题引导学生自己改正；学生要求时再给出完整解答。最后说明这次错误的触发点，给一个以后可复用的检查方法，再出一道小变式让学生独立验算。不要凭一道题判断学生的长期能力。
)";

constexpr std::string_view kTutorGuide = R"(先弄清题目和学生已经尝试的步骤，从最后一个确定无误的地方开始。每次只问一个能推进思路的问题，然后等学生回答；答对时说明是哪条理由成立。学生卡住时按线索、部分示范、完整示范的顺序给提示，避免连续反问。学生明确要求答案时，给出答案并说明理由。结束时请学生用一个新例子检验自己的理解，只有发现真正的误解时才继续追问。
)";

// Both style documents start at their "## V." heading, the one section callers read, and keep the
// same six bullet labels in the same order.
constexpr std::string_view kWorkshopStyle = R"(## V. Visual System Defaults

- **Preferred Visual Style**: sketch-notes. Hand-drawn frames, arrows and quick marker figures that look like a facilitator's flip chart.
- **Composition**: One idea or one action per page. The task or the key step sits large in the upper half; supporting material stays in one column beside or below it.
- **Density**: Very light. At most three short text blocks per page; everything else goes to the notes.
- **Decoration**: Only where it carries meaning, such as an arrow that shows an order or a circle around the step to try. No ornamental doodles.
- **Color Behavior**: Each colour keeps one fixed meaning across the deck (task, example, check). A confirmed brand identity replaces these colours.
- **Typography Character**: A warm, legible sans-serif with generous line spacing; exact families are left to the project's visual design.
)";

constexpr std::string_view kScienceStyle = R"(## V. Visual System Defaults

- **Preferred Visual Style**: paper-cut. Layered flat shapes with soft shadows that build up a phenomenon piece by piece.
- **Composition**: One idea per page, led by a single diagram of the phenomenon or mechanism; the claim it supports sits in the title.
- **Density**: Very light. One diagram, one caption and at most one short list; derivations and data tables go to the notes.
- **Decoration**: Only where it carries meaning, such as a layer that separates cause from effect. No textures or scenery for their own sake.
- **Color Behavior**: A fixed meaning per colour (observed, hidden mechanism, prediction) kept on every page. A confirmed brand identity replaces these colours.
- **Typography Character**: A warm, legible sans-serif; numbers and units set plainly. Exact families are left to the project's visual design.
)";

// Every guide with CR LF line breaks, made once.
enum Guide { kDocument, kGenerator, kSlides, kSlideNotes, kVisual, kReview, kTutor, kWorkshop, kScience, kGuides };

std::string_view guide(Guide which) {
  // Built once, and thread-safely, on the first call. The initializers must follow the order of
  // the Guide enumerators, because which indexes this array directly and any reordering would hand
  // out another guide. kGuides, the last enumerator, is the count: nine.
  static const std::array<std::string, kGuides> texts = {
      with_crlf(kDocumentGuide), with_crlf(kGeneratorGuide), with_crlf(kSlideGuide),
      with_crlf(kSlideDesignNotes), with_crlf(visual_guide_text()), with_crlf(kReviewGuide),
      with_crlf(kTutorGuide), with_crlf(kWorkshopStyle), with_crlf(kScienceStyle),
  };
  // which must be below kGuides; no range check is made, and the accessors below pass only valid
  // enumerators.
  return texts[which];
}

}  // namespace

// Each accessor returns a view that stays valid for the whole program; the first call of any of
// them converts all nine texts at once.
std::string_view document_guide() { return guide(kDocument); }
std::string_view generator_guide() { return guide(kGenerator); }
std::string_view slide_guide() { return guide(kSlides); }
std::string_view slide_design_notes() { return guide(kSlideNotes); }
std::string_view visual_guide() { return guide(kVisual); }
std::string_view review_guide() { return guide(kReview); }
std::string_view tutor_guide() { return guide(kTutor); }
std::string_view workshop_style() { return guide(kWorkshop); }
std::string_view science_style() { return guide(kScience); }

}  // namespace quarvel
