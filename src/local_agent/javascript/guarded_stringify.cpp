#include "local_agent/javascript/guarded_stringify.hpp"

namespace quarvel {
namespace {

JSValue hand_back(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  return JS_DupValue(context, argc > 1 ? argv[1] : JS_UNDEFINED);
}

JSValue stringify_entry(JSContext* context, JSValueConst, int argc, JSValueConst* argv) {
  const auto argument = [&](int i) { return i < argc ? argv[i] : JS_UNDEFINED; };
  return guarded_json_stringify(context, argument(0), argument(1), argument(2));
}

}  // namespace

JSValue guarded_json_stringify(JSContext* context, JSValueConst value, JSValueConst replacer, JSValueConst space) {
  // The script's own function is called at every level already.
  if (JS_IsFunction(context, replacer)) return JS_JSONStringify(context, value, replacer, space);
  const int property_list = JS_IsArray(context, replacer);
  if (property_list < 0) return JS_EXCEPTION;
  if (property_list > 0) return JS_JSONStringify(context, value, replacer, space);
  // Any other replacer is ignored by the engine, so ours takes its place.
  OwnedValue unchanged(context, JS_NewCFunction(context, &hand_back, "", 2));
  if (unchanged.is_exception()) return JS_EXCEPTION;
  return JS_JSONStringify(context, value, unchanged.get(), space);
}

Status install_guarded_stringify(JSContext* context) {
  OwnedValue global(context, JS_GetGlobalObject(context));
  OwnedValue json(context, JS_GetPropertyStr(context, global.get(), "JSON"));
  if (json.is_exception() || !JS_IsObject(json.get())) return fail("the engine has no JSON object");
  // Assigning keeps the property's attributes (writable, configurable, not enumerable).
  if (JS_SetPropertyStr(context, json.get(), "stringify", JS_NewCFunction(context, &stringify_entry, "stringify", 3)) < 0) {
    return fail("cannot replace JSON.stringify");
  }
  return {};
}

}  // namespace quarvel
