/*
 * Picks the process's role from its first argument. Child modes return their runner's status at
 * once, and only the application mode goes on to the heap setting and opening the application.
 */
#include "common/heap_reuse.hpp"
#include "local_agent/javascript/sandbox_child.hpp"
#include "local_agent/workflow/workflow_child.hpp"
#include "main/application_library.hpp"
#include "main/mode_switch.hpp"
#include "main/reader_libraries.hpp"

int main(int argc, char** argv) {
  switch (quarvel::choose_process_mode(argc, argv)) {
    case quarvel::ProcessMode::workflow_child:
      return quarvel::run_workflow_child();
    case quarvel::ProcessMode::javascript_child:
      return quarvel::run_javascript_child();
    case quarvel::ProcessMode::pdf_child:
      return quarvel::open_reader_library(quarvel::kPdfReaderLibrary);
    case quarvel::ProcessMode::image_child:
      return quarvel::open_reader_library(quarvel::kImageDecoderLibrary);
    case quarvel::ProcessMode::application:
      break;
  }
  // Reached only in application mode, so child processes never apply this heap setting.
  quarvel::keep_large_blocks_for_reuse();
  quarvel::open_application(argc, argv);
}
