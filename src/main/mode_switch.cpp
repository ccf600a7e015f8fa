/*
 * Decides the role of a process from argv[1] alone by comparing it with the four child-mode
 * switches. No argument, a null argument or any other text means the full application.
 */
#include "main/mode_switch.hpp"

#include "local_agent_files/images/image_decoder_child.hpp"
#include "local_agent_files/pdf/pdf_reader_child.hpp"

namespace quarvel {

ProcessMode choose_process_mode(int argc, const char* const* argv) {
  // "quarvel --quarvel-workflow" gives workflow_child, while "quarvel notes.pdf" gives
  // application.
  if (argc < 2 || argv[1] == nullptr) return ProcessMode::application;
  const std::string_view first = argv[1];
  if (first == kWorkflowSwitch) return ProcessMode::workflow_child;
  if (first == kEvaluateJsSwitch) return ProcessMode::javascript_child;
  if (first == kPdfTextSwitch) return ProcessMode::pdf_child;
  if (first == kImageDecodeSwitch) return ProcessMode::image_child;
  return ProcessMode::application;
}

}  // namespace quarvel
