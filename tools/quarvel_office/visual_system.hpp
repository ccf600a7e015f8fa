#pragma once
// The visual design engine: a request (the design tool's arguments) in, a whole design out.
// Fields the request gives are kept; the rest come from the look whose words the brief
// names most. The same request always gives the same design.
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace quarvel::office {

struct VisualRefusal {
  std::string reason;  // one line, shown to the model
};

std::variant<nlohmann::json, VisualRefusal> make_visual_design(const nlohmann::json& request);

}  // namespace quarvel::office
