#pragma once
// JSON.stringify with its native recursion held to the runtime's stack limit.
//
// The engine's JSON.stringify recurses in C for nested arrays and objects and checks
// its stack only where it calls a function: a 30,000-deep array would end the process.
// Given a replacer function, it calls it for every value; a replacer of ours that hands
// each value back unchanged therefore brings the engine's own stack check to every
// level, and a value too deep for the runtime's 256 KiB throws the engine's
// stack-overflow error instead. Nothing else of the stringification changes.
//
// With a property list for a replacer the engine takes no function, so that recursion
// stays unchecked; the engine thread's stack (engine_thread.hpp) is what holds it.
#include "common/result.hpp"
#include "local_agent/javascript/quickjs_api.hpp"

namespace quarvel {

// JSON.stringify(value, replacer, space) as above; JS_EXCEPTION with the exception
// pending when it throws.
JSValue guarded_json_stringify(JSContext* context, JSValueConst value, JSValueConst replacer, JSValueConst space);

// Makes the context's global JSON.stringify the guarded one. Before any script runs.
Status install_guarded_stringify(JSContext* context);

}  // namespace quarvel
