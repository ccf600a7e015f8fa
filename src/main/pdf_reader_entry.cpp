// The entry of the PDF reader library (see reader_libraries.hpp), its one exported symbol.
#include "local_agent_files/pdf/pdf_reader_child.hpp"

extern "C" [[gnu::visibility("default")]] int quarvel_run_pdf_reader() { return quarvel::run_pdf_reader_child(); }
