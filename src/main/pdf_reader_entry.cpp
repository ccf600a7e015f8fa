// The entry of the PDF reader library (see pdf_reader_library.hpp), its one exported symbol.
#include "local_agent_files/pdf/pdf_reader_child.hpp"

extern "C" [[gnu::visibility("default")]] int quarvel_run_pdf_reader() { return quarvel::run_pdf_reader_child(); }
