#pragma once
// The guide of the built-in visual skill: how to read and apply a stored visual design.
// Returned beside every design the tool gives the model; the skill catalogue offers the
// same text.
#include <string_view>

namespace quarvel {

std::string_view visual_guide_text();

}  // namespace quarvel
