#pragma once
// grep's regular expressions take \w, \d and \s in their Unicode sense, as the usual
// linear-time engines do: \w the word characters of Unicode's regular-expression guidelines
// (alphabetic characters, marks, decimal digits, connector punctuation, the two joiners), \d
// the decimal digits of every script, \s White_Space. RE2's own are ASCII, so the pattern
// is rewritten before RE2 compiles it: each of the six classes (and its negation) becomes
// Unicode categories and ranges RE2 knows, outside brackets and merged inside them.
// Everything else is copied as written; a pattern RE2 refuses is still refused.
//
// Differences that remain: the categories are RE2's (its Unicode version), and \b and \B
// stay ASCII word boundaries, as do the POSIX classes such as [[:word:]].
//
// Pure functions; any thread.
#include <string>
#include <string_view>

namespace quarvel {

// The pattern with \w \W \d \D \s \S in their Unicode forms. Escaped backslashes ("\\w" is a
// backslash, then w) and \Q...\E literals are left alone.
std::string with_unicode_classes(std::string_view pattern);

}  // namespace quarvel
