// The entry of the image decoder library (see reader_libraries.hpp), its one exported symbol.
#include "local_agent_files/images/image_decoder_child.hpp"

extern "C" [[gnu::visibility("default")]] int quarvel_run_image_decoder() { return quarvel::run_image_decoder_child(); }
