#include "command/not_built_yet.hpp"

namespace quarvel {

// Fails every call with kNotBuiltYet, whatever the arguments.
Result<Answer> not_built_yet(const CommandCall&) { return fail(std::string(kNotBuiltYet)); }

}  // namespace quarvel
