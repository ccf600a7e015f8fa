#pragma once
// One local_agent_send message as the page sent it, kept by the turn for its whole life.
#include <optional>
#include <string>
#include <vector>

#include "local_agent/extensions/selection.hpp"
#include "local_agent_store/turn_settings.hpp"

namespace quarvel {

struct TurnRequest {
  std::string access_id;
  std::string workspace_id;
  std::string chat_id;
  std::string request_id;  // also the turn's id
  std::string text;
  std::vector<std::string> attachment_ids;
  TurnSettings settings;  // the chat's model, thinking mode and web search
  std::optional<Selection> selection;
};

}  // namespace quarvel
