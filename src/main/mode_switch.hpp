#pragma once
#include <string_view>

namespace quarvel {

enum class ProcessMode { application, workflow_child, javascript_child, pdf_child, image_child };

inline constexpr std::string_view kWorkflowSwitch = "--quarvel-workflow";
inline constexpr std::string_view kEvaluateJsSwitch = "--quarvel-evaluate-js";

// Only the first argument after the program path decides, matched byte for byte.
ProcessMode choose_process_mode(int argc, const char* const* argv);

}  // namespace quarvel
