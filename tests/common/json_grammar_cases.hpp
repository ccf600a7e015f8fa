#pragma once
// JSON texts and how the reader must read each, written from the grammar of RFC 8259 and
// ECMA-404 production by production: values and literals, numbers, strings and their
// escapes, UTF-8, white space, arrays, objects, what may follow a value, and nesting at
// and past the reader's depth limit. Each refused text sits beside the accepted one it
// nearly is.
#include <optional>
#include <string>
#include <vector>

namespace quarvel::test {

// What a text reads as: the value, as write_json writes it, or the error's text.
struct JsonReading {
  bool accepted = false;
  std::string written_or_error;
};

struct JsonGrammarCase {
  std::string text;
  JsonReading reading;                 // with the default options
  std::optional<JsonReading> strict;   // refusing repeated keys, where that reads otherwise
};

const std::vector<JsonGrammarCase>& json_grammar_cases();

}  // namespace quarvel::test
