/*
 * Turns a design request into a full visual design. The request's text fields are checked first,
 * and the first check that fails decides the refusal message. A preset look is then chosen by
 * counting the brief's words against each look's keyword list. Every field the request leaves out
 * is filled from that look, and the result is returned either as the design JSON or as a refusal.
 */
#include "visual_system.hpp"

#include <array>
#include <cctype>
#include <set>
#include <string_view>
#include <vector>

namespace quarvel::office {
namespace {

using nlohmann::json;

// A preset: the keywords that select it, then a default for each output field; every member views
// a literal, so a Look owns no text.
struct Look {
  std::vector<std::string_view> words;
  std::string_view name;
  std::string_view layout;
  std::string_view imagery;
  std::string_view composition;
  std::string_view background;
  std::string_view foreground;
  std::string_view accent;
  std::string_view heading_font;
  std::string_view body_font;
  std::string_view heading_cjk;
  std::string_view body_cjk;
};

// Fonts that the Debian packages the application depends on install.
constexpr std::string_view kSans = "DejaVu Sans";
constexpr std::string_view kSerif = "DejaVu Serif";
constexpr std::string_view kSansCjk = "Noto Sans CJK SC";
constexpr std::string_view kSerifCjk = "Noto Serif CJK SC";

// The last look is the one for a brief that names none of the others.
const std::array<Look, 6> kLooks{{
    {{"kid", "kids", "child", "children", "playful", "elementary", "primary", "fun", "game", "cartoon"},
     "童趣明快", "大标题、短句和圆角色块，层级一目了然，留白充足", "扁平插画与明亮色块，线条圆润", "centered",
     "#FFF8E7", "#2B2B2B", "#FF6B35", kSans, kSans, kSansCjk, kSansCjk},
    {{"science", "physics", "chemistry", "math", "mathematics", "tech", "technology", "data", "engineering",
      "coding", "programming"},
     "清晰理性", "网格对齐，图表与要点并列，层级靠字号与粗细区分", "示意图、图表和简洁的线框图标", "split",
     "#F7F9FC", "#1B2430", "#2F6FEB", kSans, kSans, kSansCjk, kSansCjk},
    {{"history", "literature", "classic", "classical", "art", "culture", "poetry", "museum", "heritage",
      "traditional"},
     "人文典雅", "杂志式排版，衬线大标题配窄栏正文，页边距宽", "古籍纸张质感、版画与博物馆藏品照片", "editorial",
     "#FBF7F0", "#2E2A24", "#9C3D2E", kSerif, kSerif, kSerifCjk, kSerifCjk},
    {{"business", "corporate", "professional", "report", "finance", "career", "management", "university"},
     "稳重专业", "左右分栏，结论先行，数据卡片对齐排列", "真实场景照片与克制的数据可视化", "split", "#FFFFFF",
     "#1F2937", "#0F766E", kSans, kSerif, kSansCjk, kSerifCjk},
    {{"nature", "biology", "environment", "green", "ecology", "plant", "plants", "animal", "animals",
      "geography"},
     "自然清新", "大幅图片配短段落，留白舒展，标题简短", "自然摄影与水彩风格插图", "editorial", "#F4F8F1",
     "#23321F", "#3F8F3A", kSerif, kSans, kSerifCjk, kSansCjk},
    {{}, "简洁通用", "单栏居中，标题醒目，段落简短，留白均匀", "简洁的图标与少量配图", "centered", "#FFFFFF",
     "#222222", "#3355CC", kSans, kSans, kSansCjk, kSansCjk},
}};

// The only composition values a request may give; each look's own composition is one of them.
constexpr std::array<std::string_view, 3> kCompositions{"editorial", "split", "centered"};

// Splits the brief on every byte that isn't alphanumeric and lowercases the pieces, so "Kids'
// Math-Class" gives {class, kids, math}; since bytes are tested one by one, in the C locale the
// bytes of non-ASCII text act as separators.
std::set<std::string> words_of(std::string_view brief) {
  std::set<std::string> words;
  std::string word;
  for (const char c : brief) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0) {
      word.push_back(static_cast<char>(std::tolower(byte)));
    } else if (!word.empty()) {
      words.insert(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words.insert(std::move(word));
  return words;
}

// Each look scores the number of its keywords found in the brief, and a later look must beat an
// earlier one, not tie it. With no hits the last look stays chosen. E.g. "math game for kids"
// gives the first look 2 hits (game, kids) and the second 1 (math), so the first wins.
const Look& look_for(std::string_view brief) {
  const auto words = words_of(brief);
  const Look* best = &kLooks.back();
  std::size_t best_hits = 0;
  for (const Look& look : kLooks) {
    std::size_t hits = 0;
    for (const auto word : look.words) hits += words.count(std::string(word));
    if (hits > best_hits) {
      best = &look;
      best_hits = hits;
    }
  }
  return *best;
}

// Accepts exactly '#' followed by six hex digits in either case, e.g. #3355cc; the short form #35C
// is refused.
bool is_colour(const std::string& text) {
  if (text.size() != 7 || text[0] != '#') return false;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (std::isxdigit(static_cast<unsigned char>(text[i])) == 0) return false;
  }
  return true;
}

}  // namespace

std::variant<json, VisualRefusal> make_visual_design(const json& request) {
  if (!request.is_object()) return VisualRefusal{"请求必须是 JSON 对象"};
  const auto given = [&request](const char* key) -> const json* {
    const auto found = request.find(key);
    return found == request.end() ? nullptr : &*found;
  };
  // Every listed field must be text when present; keys outside this list are ignored.
  static constexpr std::array<const char*, 12> kTextFields{"brief",      "name",       "layout",     "imagery",
                                                           "composition", "background", "foreground", "accent",
                                                           "headingFont", "bodyFont",   "headingCjk", "bodyCjk"};
  for (const char* key : kTextFields) {
    const json* value = given(key);
    if (value != nullptr && !value->is_string()) return VisualRefusal{std::string(key) + " 必须是文本"};
  }
  const json* brief = given("brief");
  // The type check above has run, so brief is a string here; a missing brief or one of only
  // whitespace is refused.
  if (brief == nullptr || brief->get_ref<const std::string&>().find_first_not_of(" \t\r\n") == std::string::npos) {
    return VisualRefusal{"缺少英文简报 brief"};
  }
  // Only colours the request gives are checked; the looks' own colours all match #RRGGBB.
  for (const char* key : {"background", "foreground", "accent"}) {
    const json* value = given(key);
    if (value != nullptr && !is_colour(value->get_ref<const std::string&>())) {
      return VisualRefusal{std::string(key) + " 必须是 #RRGGBB 颜色"};
    }
  }
  if (const json* composition = given("composition"); composition != nullptr) {
    const auto& text = composition->get_ref<const std::string&>();
    bool listed = false;
    for (const auto name : kCompositions) listed = listed || text == name;
    if (!listed) return VisualRefusal{"composition 只能是 editorial、split 或 centered"};
  }

  const Look& look = look_for(brief->get_ref<const std::string&>());
  // A given field, even an empty string, replaces the look's value; only a missing key falls back.
  const auto pick = [&given](const char* key, std::string_view fallback) {
    const json* value = given(key);
    return value != nullptr ? value->get<std::string>() : std::string(fallback);
  };
  // brief is present by now, so its empty fallback is never used; the colours and the four fonts
  // are nested under colors and fonts.
  return json{
      {"brief", pick("brief", "")},
      {"name", pick("name", look.name)},
      {"layout", pick("layout", look.layout)},
      {"imagery", pick("imagery", look.imagery)},
      {"composition", pick("composition", look.composition)},
      {"colors",
       {{"background", pick("background", look.background)},
        {"foreground", pick("foreground", look.foreground)},
        {"accent", pick("accent", look.accent)}}},
      {"fonts",
       {{"heading", pick("headingFont", look.heading_font)},
        {"body", pick("bodyFont", look.body_font)},
        {"headingCjk", pick("headingCjk", look.heading_cjk)},
        {"bodyCjk", pick("bodyCjk", look.body_cjk)}}},
  };
}

}  // namespace quarvel::office
