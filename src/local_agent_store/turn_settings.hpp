#pragma once
// A chat's choice of model, reasoning depth and web search, handed to every model call.
// The page sends it as JSON (an object, or an array in member order); the chat row keeps
// its canonical text, which is also what the settings change compares.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace quarvel {

enum class AgentModel : std::uint8_t { lintra, mordane, sabrel };
enum class ThinkingMode : std::uint8_t { low, medium, high };

struct TurnSettings {
  AgentModel model = AgentModel::mordane;
  ThinkingMode thinking_mode = ThinkingMode::medium;
  bool web_search_enabled = false;

  bool operator==(const TurnSettings&) const = default;
};

// "quarvel-lintra", "quarvel-mordane" or "quarvel-sabrel".
std::string_view model_id_text(AgentModel model);
// "low", "medium" or "high".
std::string_view thinking_mode_text(ThinkingMode mode);

// An object with the keys "model", "thinkingMode", "webSearchEnabled" (missing keys take
// their defaults, other keys are refused) or an array of at most three values in that
// order. A model or mode is its name, or an object whose one key is the name with the
// value null; "off" reads as low and "max" as high. The refusal is the reader's text
// (English, naming the key or the expected "struct TurnSettings"); commands put it behind
// the argument error of their key.
Result<TurnSettings> parse_turn_settings(const Json& value);

// The same rules over stored JSON text, which may also name a key twice: refused.
Result<TurnSettings> parse_turn_settings_text(std::string_view text);

// The canonical stored text: compact, the three keys in the order above, the canonical
// names. Equal settings give byte-identical text.
std::string turn_settings_json_text(const TurnSettings& settings);

// {"model", "thinkingMode", "webSearchEnabled"} with the canonical names, or null.
Json turn_settings_value(const std::optional<TurnSettings>& settings);

}  // namespace quarvel
