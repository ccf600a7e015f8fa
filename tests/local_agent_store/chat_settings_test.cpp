// A chat's settings and context: every JSON form that is read, the canonical stored text,
// and the rule that admits a context.
#include <gtest/gtest.h>

#include "local_agent_store/chat_context.hpp"
#include "local_agent_store/turn_settings.hpp"

namespace quarvel {
namespace {

// A non-empty `stored` means the form must be accepted. An empty one means `refusal` must match
// exactly.
struct SettingsCase {
  const char* name;
  const char* json;
  const char* stored;  // canonical text, or "" when refused
  const char* refusal = "";
};

// In object form, every key is optional: model defaults to quarvel-mordane, mode to medium and web
// search to false. Arrays are positional, up to three elements. Enum values may be a one-key map
// to null, and "off" and "max" read as low and high.
TEST(TurnSettingsJson, EveryFormReadsToItsCanonicalText) {
  const SettingsCase cases[] = {
      {"empty object", R"({})", R"({"model":"quarvel-mordane","thinkingMode":"medium","webSearchEnabled":false})"},
      {"only web search", R"({"webSearchEnabled":true})",
       R"({"model":"quarvel-mordane","thinkingMode":"medium","webSearchEnabled":true})"},
      {"all keys", R"({"webSearchEnabled":false,"thinkingMode":"high","model":"quarvel-lintra"})",
       R"({"model":"quarvel-lintra","thinkingMode":"high","webSearchEnabled":false})"},
      {"off reads as low", R"({"thinkingMode":"off"})",
       R"({"model":"quarvel-mordane","thinkingMode":"low","webSearchEnabled":false})"},
      {"max reads as high", R"({"thinkingMode":"max"})",
       R"({"model":"quarvel-mordane","thinkingMode":"high","webSearchEnabled":false})"},
      {"mode as a one-key object", R"({"thinkingMode":{"high":null}})",
       R"({"model":"quarvel-mordane","thinkingMode":"high","webSearchEnabled":false})"},
      {"model as a one-key object", R"({"model":{"quarvel-sabrel":null}})",
       R"({"model":"quarvel-sabrel","thinkingMode":"medium","webSearchEnabled":false})"},
      {"array of one", R"(["quarvel-sabrel"])",
       R"({"model":"quarvel-sabrel","thinkingMode":"medium","webSearchEnabled":false})"},
      {"array of three", R"(["quarvel-lintra","max",true])",
       R"({"model":"quarvel-lintra","thinkingMode":"high","webSearchEnabled":true})"},
      {"empty array", R"([])", R"({"model":"quarvel-mordane","thinkingMode":"medium","webSearchEnabled":false})"},
      {"capital M", R"({"thinkingMode":"Medium"})", "",
       "unknown variant `Medium`, expected one of `low`, `off`, `medium`, `high`, `max`"},
      {"unknown model", R"({"model":"quarvel-x"})", "",
       "unknown variant `quarvel-x`, expected one of `quarvel-lintra`, `quarvel-mordane`, `quarvel-sabrel`"},
      {"model null", R"({"model":null})", "", "invalid type: null, expected enum AgentModel"},
      {"mode object with a value", R"({"thinkingMode":{"high":true}})", "",
       "invalid type: boolean `true`, expected unit"},
      {"mode object with two keys", R"({"thinkingMode":{"high":null,"low":null}})", "",
       "invalid value: map, expected map with a single key"},
      {"web search as text", R"({"webSearchEnabled":"true"})", "",
       "invalid type: string \"true\", expected a boolean"},
      {"extra key", R"({"model":"quarvel-lintra","temperature":1})", "",
       "unknown field `temperature`, expected one of `model`, `thinkingMode`, `webSearchEnabled`"},
      {"four elements", R"(["quarvel-lintra","low",false,1])", "", "invalid length 4, expected fewer elements in array"},
      {"a text", R"("quarvel-lintra")", "", "invalid type: string \"quarvel-lintra\", expected struct TurnSettings"},
      {"null", R"(null)", "", "invalid type: null, expected struct TurnSettings"},
  };
  for (const auto& c : cases) {
    auto settings = parse_turn_settings(Json::parse(c.json));
    // Refused cases skip the canonical-text checks.
    if (std::string(c.stored).empty()) {
      ASSERT_FALSE(settings.has_value()) << c.name;
      EXPECT_EQ(settings.error(), c.refusal) << c.name;
      continue;
    }
    ASSERT_TRUE(settings.has_value()) << c.name << ": " << settings.error();
    // Canonical text always lists model, thinkingMode and webSearchEnabled in that order, whatever
    // order the input used.
    EXPECT_EQ(turn_settings_json_text(*settings), c.stored) << c.name;
    // The stored text reads back to the same settings.
    EXPECT_EQ(parse_turn_settings_text(c.stored).value_or(TurnSettings{AgentModel::lintra}), *settings) << c.name;
  }
}

// The default text is
// {"model":"quarvel-mordane","thinkingMode":"medium","webSearchEnabled":false}. That is 1 + 7 + 1
// + 17 + 1 + 14 + 1 + 8 + 1 + 18 + 1 + 5 + 1 = 76 bytes.
TEST(TurnSettingsJson, TheDefaultTextIs76BytesAndShownWithCanonicalNames) {
  EXPECT_EQ(turn_settings_json_text(TurnSettings{}).size(), 76u);
  EXPECT_EQ(turn_settings_value(TurnSettings{AgentModel::sabrel, ThinkingMode::high, true}),
            Json::parse(R"({"model":"quarvel-sabrel","thinkingMode":"high","webSearchEnabled":true})"));
  // Absent settings are shown as JSON null, as chat reads show for chats without settings.
  EXPECT_TRUE(turn_settings_value(std::nullopt).is_null());
}

// Duplicate keys are caught at the top level and inside the one-key mode map. Truncated text is
// also refused.
TEST(TurnSettingsJson, StoredTextThatNamesAKeyTwiceIsRefused) {
  auto twice = parse_turn_settings_text(R"({"model":"quarvel-lintra","model":"quarvel-sabrel"})");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error(), "duplicate field `model`");
  auto nested = parse_turn_settings_text(R"({"thinkingMode":{"high":null,"high":null}})");
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error(), "duplicate field `high`");
  EXPECT_FALSE(parse_turn_settings_text(R"({"model":)").has_value());
}

struct ContextCase {
  const char* name;
  Json json;
  // An empty kind means check_chat_context must refuse with the context refusal text.
  const char* kind;  // "" when refused by the rule
  Json ref;          // the stored reference, or null
};

// GENERAL takes no reference, or a null one. Every other kind needs an exact upper-case type and a
// trimmed, non-blank reference of at most 160 bytes with no controls inside. So 53 "学" (159 bytes)
// pass, 54 (162 bytes) fail, and a trailing line feed is trimmed away.
TEST(ChatContextRule, AdmitsGeneralAloneAndKindsWithAShortPlainReference) {
  auto cjk = [](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += "学";
    return text;
  };
  const ContextCase cases[] = {
      {"general", Json{{"type", "GENERAL"}}, "GENERAL", nullptr},
      {"general with null ref", Json{{"type", "GENERAL"}, {"refId", nullptr}}, "GENERAL", nullptr},
      {"general as an array", Json::array({"GENERAL", nullptr}), "GENERAL", nullptr},
      {"goal trimmed", Json{{"type", "GOAL"}, {"refId", "  g1  "}}, "GOAL", "g1"},
      {"every kind", Json::array({"MILESTONE", "m"}), "MILESTONE", "m"},
      {"session", Json{{"type", "SESSION"}, {"refId", "s"}}, "SESSION", "s"},
      {"160 ASCII", Json{{"type", "PLAN"}, {"refId", std::string(160, 'a')}}, "PLAN", std::string(160, 'a')},
      {"161 ASCII", Json{{"type", "PLAN"}, {"refId", std::string(161, 'a')}}, "", nullptr},
      {"53 CJK (159 bytes)", Json{{"type", "TASK"}, {"refId", cjk(53)}}, "TASK", cjk(53)},
      {"54 CJK (162 bytes)", Json{{"type", "TASK"}, {"refId", cjk(54)}}, "", nullptr},
      {"line feed inside", Json{{"type", "REVIEW"}, {"refId", "a\nb"}}, "", nullptr},
      {"line feed at the end", Json{{"type", "REVIEW"}, {"refId", "ab\n"}}, "REVIEW", "ab"},
      {"C1 control", Json{{"type", "RESOURCE"}, {"refId", "a\u0085b"}}, "", nullptr},
      {"lower-case type", Json{{"type", "goal"}, {"refId", "g1"}}, "", nullptr},
      {"type with a space", Json{{"type", " GOAL"}, {"refId", "g1"}}, "", nullptr},
      {"general with empty ref", Json{{"type", "GENERAL"}, {"refId", ""}}, "", nullptr},
      {"session without ref", Json{{"type", "SESSION"}}, "", nullptr},
      {"blank ref", Json{{"type", "GOAL"}, {"refId", " \u3000 "}}, "", nullptr},
  };
  // Parsing succeeds for every case. The refusal comes only from check_chat_context.
  for (const auto& c : cases) {
    auto context = parse_chat_context(c.json);
    ASSERT_TRUE(context.has_value()) << c.name << ": " << context.error();
    auto kind = check_chat_context(*context);
    if (std::string(c.kind).empty()) {
      ASSERT_FALSE(kind.has_value()) << c.name;
      EXPECT_EQ(kind.error(), "对话关联的学习内容无效") << c.name;
      continue;
    }
    ASSERT_TRUE(kind.has_value()) << c.name << ": " << kind.error();
    EXPECT_EQ(kind->kind, c.kind) << c.name;
    // The returned reference is compared as JSON, null when absent, so a missing reference and an
    // expected null agree.
    EXPECT_EQ(kind->ref_id ? Json(*kind->ref_id) : Json(nullptr), c.ref) << c.name;
  }
}

// Only keys type and refId are read, and type is required. Array form needs exactly two elements,
// and both values must be strings.
TEST(ChatContextJson, TheReaderRefusesOtherShapes) {
  const std::pair<Json, const char*> cases[] = {
      {Json{{"type", "GOAL"}, {"kind", "x"}}, "unknown field `kind`, expected `type` or `refId`"},
      {Json{{"refId", "x"}}, "missing field `type`"},
      {Json::array({"GOAL"}), "invalid length 1, expected struct ChatContext with 2 elements"},
      {Json::array({"GOAL", "g", "x"}), "invalid length 3, expected fewer elements in array"},
      {Json{{"type", 1}}, "invalid type: integer `1`, expected a string"},
      {Json{{"type", "GOAL"}, {"refId", 7}}, "invalid type: integer `7`, expected a string"},
      {Json("GENERAL"), "invalid type: string \"GENERAL\", expected struct ChatContext"},
  };
  for (const auto& [json, refusal] : cases) {
    auto context = parse_chat_context(json);
    ASSERT_FALSE(context.has_value()) << json.dump();
    EXPECT_EQ(context.error(), refusal) << json.dump();
  }
}

}  // namespace
}  // namespace quarvel
