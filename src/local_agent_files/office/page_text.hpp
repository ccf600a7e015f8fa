#pragma once
// One page of an attachment's text, as the readers hand it to read_attachment.
#include <cstddef>
#include <string>

namespace quarvel {

struct PageText {
  std::string text;   // UTF-8
  std::size_t pages;  // of the whole attachment: at least 1 for a document
};

}  // namespace quarvel
