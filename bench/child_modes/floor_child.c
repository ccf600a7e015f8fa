/* The floor of the child round trip: a program that links only QuickJS, reads a script
   from stdin, evaluates it and writes {"value":...} as the sandbox child does. Built again
   with CONFINED, when it first calls bench_confine: the sandbox child's system call filter
   (confine_floor.cpp), or nothing beside the same C++ runtime (unconfined_floor.cpp). */
#include <quickjs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef CONFINED
int bench_confine(void);
#endif

int main(void) {
#ifdef CONFINED
  /* Buffers of our own: stdio would otherwise ask fstat for their size, which the filter refuses. */
  static char in_buffer[4096], out_buffer[4096];
  setvbuf(stdin, in_buffer, _IOFBF, sizeof in_buffer);
  setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
  if (bench_confine() != 0) return 3;
#endif
  size_t size = 0, capacity = 4096;
  char* script = malloc(capacity);
  for (size_t n; script && (n = fread(script + size, 1, capacity - size - 1, stdin)) > 0;) {
    size += n;
    if (capacity - size < 2) script = realloc(script, capacity *= 2);
  }
  if (!script) return 1;
  script[size] = '\0';
  JSRuntime* runtime = JS_NewRuntime();
  JSContext* context = JS_NewContext(runtime);
  JSValue value = JS_Eval(context, script, size, "eval_script", JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_STRICT);
  JSValue text = JS_JSONStringify(context, value, JS_UNDEFINED, JS_UNDEFINED);
  const char* json = JS_ToCString(context, text);
  printf("{\"value\":%s}\n", json ? json : "null");
  JS_FreeCString(context, json);
  JS_FreeValue(context, text);
  JS_FreeValue(context, value);
  JS_FreeContext(context);
  JS_FreeRuntime(runtime);
  free(script);
  return 0;
}
