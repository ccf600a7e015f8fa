/*
 * Holds the built-in visual skill's guide as one Chinese Markdown raw string. It says when to call
 * visual_design with or without a revision, what each design field means, and how to apply a
 * design to pages, slides, posters and generated Office files.
 */
#include "local_agent/visual/visual_guide.hpp"

namespace quarvel {

// The result views a string literal, so callers may keep the view for the whole program's life.
std::string_view visual_guide_text() {
  return R"md(# 样式设计

同一个项目里的网页、课件、海报和排版文档共用一份视觉规范。动手制作之前先调用 `visual_design`：已经保存过规范时原样取回；还没有时用英文关键词写简报，生成并保存第一版。

## 什么时候重新生成

- 用户只是继续做新的材料：不带 `revision` 调用，直接使用已保存的规范，不要自行改动。
- 用户明确要求整体换风格：带上当前规范里的 `revision` 调用，并只给出要改变的字段；没有写 `brief` 时，其余字段沿用当前规范。
- 提示规范已变化时，先不带 `revision` 读取最新版本，再决定是否调整。

## 各字段的含义

- `brief`：英文检索词，描述题材、受众和审美，例如 "middle school physics, playful, bright"。首次生成时必须提供。
- `name`：这个视觉方向的简短中文名称，向用户说明风格时使用。
- `layout`：排版、层级与留白的做法，例如标题与正文的比例、栏数、页边距。
- `imagery`：图像、插图和质感的方向，例如线描插图、实拍照片、纸张纹理。
- `composition`：编排方向，取值 `editorial`（杂志式，大标题配正文栏）、`split`（左右分栏，图文各占一侧）或 `centered`（居中对称，适合封面和少量文字）。网页和课件使用同一个方向。
- `colors.background`、`colors.foreground`、`colors.accent`：背景色、正文色和强调色，均为 `#RRGGBB`。强调色只用于标题装饰、重点和按钮，不要大面积铺色；正文色与背景色保持足够对比。
- `fonts.heading`、`fonts.body`：西文标题字体和正文字体。
- `fonts.headingCjk`、`fonts.bodyCjk`：中文标题字体和正文字体，与西文字体搭配使用。
- `revision`：规范的版本号，从 1 开始，每次整体调整加 1。要调整时原样带回。

## 如何应用

1. 网页：把三种颜色写成 CSS 变量，字体按标题与正文分别设置，中文字体排在西文字体之后作为后备；按 `composition` 安排首屏。
2. 课件：每页沿用同一背景色与标题样式，强调色用于每页最重要的一处；图片与插图遵循 `imagery`。
3. 海报与排版文档：按 `layout` 控制层级和留白，正文字号保持一致，标题只用一种字重变化。
4. 终端命令生成 Office 文件时，规范已在环境变量 `QUARVEL_VISUAL_DESIGN` 中，生成器会自动套用，无需再传一遍。

## 注意

- 不要把规范里的英文检索词直接展示给用户，向用户介绍时使用 `name` 和简短说明。
- 用户给了品牌色、字体或参考稿时，把它们写进简报或对应字段，而不是事后手工覆盖。
- 同一项目的所有成品都应当看起来出自同一套设计。
)md";
}

}  // namespace quarvel
