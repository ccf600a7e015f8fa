#include "local_agent_store/turn_settings.hpp"

namespace quarvel {

std::string_view model_id_text(AgentModel model) {
  switch (model) {
    case AgentModel::lintra:
      return "quarvel-lintra";
    case AgentModel::mordane:
      return "quarvel-mordane";
    case AgentModel::sabrel:
      return "quarvel-sabrel";
  }
  return "quarvel-mordane";
}

std::string_view thinking_mode_text(ThinkingMode mode) {
  switch (mode) {
    case ThinkingMode::low:
      return "low";
    case ThinkingMode::medium:
      return "medium";
    case ThinkingMode::high:
      return "high";
  }
  return "medium";
}

}  // namespace quarvel
