#pragma once
// The kernel's small text files about processes (/proc/...), read whole with plain system calls:
// the confined children read them too, before their filter, where no stream is set up.
#include <string>

namespace quarvel {

// The file's whole text; empty when it cannot be opened, what came before a read failed.
std::string read_proc_file(const std::string& path);

}  // namespace quarvel
