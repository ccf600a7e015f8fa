#pragma once
// A chat's choice of model, reasoning depth and web search, handed to every model call.
// Its JSON forms and stored text arrive with the chat records.
#include <cstdint>
#include <string_view>

namespace quarvel {

enum class AgentModel : std::uint8_t { lintra, mordane, sabrel };
enum class ThinkingMode : std::uint8_t { low, medium, high };

struct TurnSettings {
  AgentModel model = AgentModel::mordane;
  ThinkingMode thinking_mode = ThinkingMode::medium;
  bool web_search_enabled = false;
};

// "quarvel-lintra", "quarvel-mordane" or "quarvel-sabrel".
std::string_view model_id_text(AgentModel model);
// "low", "medium" or "high".
std::string_view thinking_mode_text(ThinkingMode mode);

}  // namespace quarvel
