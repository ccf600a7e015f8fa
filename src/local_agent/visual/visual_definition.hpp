#pragma once
#include "common/json.hpp"

namespace quarvel {

// The visual_design tool as the model is offered it. Every argument is optional.
Json visual_tool_definition();

}  // namespace quarvel
