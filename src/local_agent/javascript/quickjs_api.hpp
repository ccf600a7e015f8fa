#pragma once
// The QuickJS C API with owning handles, so every exit path frees what it made.
extern "C" {
#include <quickjs.h>
}

#include <memory>
#include <utility>

namespace quarvel {

struct RuntimeDeleter {
  void operator()(JSRuntime* runtime) const { JS_FreeRuntime(runtime); }
};
using RuntimeHandle = std::unique_ptr<JSRuntime, RuntimeDeleter>;

struct ContextDeleter {
  void operator()(JSContext* context) const { JS_FreeContext(context); }
};
using ContextHandle = std::unique_ptr<JSContext, ContextDeleter>;

// One reference to an engine value, released with its context.
class OwnedValue {
 public:
  OwnedValue(JSContext* context, JSValue value) : context_(context), value_(value) {}
  OwnedValue(const OwnedValue&) = delete;
  OwnedValue& operator=(const OwnedValue&) = delete;
  OwnedValue(OwnedValue&& other) noexcept
      : context_(other.context_), value_(std::exchange(other.value_, JS_UNDEFINED)) {}
  OwnedValue& operator=(OwnedValue&&) = delete;
  ~OwnedValue() { JS_FreeValue(context_, value_); }

  JSValueConst get() const { return value_; }
  bool is_exception() const { return JS_IsException(value_); }

 private:
  JSContext* context_;
  JSValue value_;
};

}  // namespace quarvel
