#pragma once
// The XML of an Office part, read once from start to end with a handler, under the limits
// that keep a hostile part small: strict UTF-8, no DOCTYPE (so no entity can be declared,
// expanded or fetched), bounded nesting, element names and attributes. Names are the
// qualified names as written (no namespace processing); a handler sees local names, the
// part after the first ":". Every failure of the XML itself is office_text::kCorrupt.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace quarvel {

inline constexpr std::size_t kMaxXmlDepth = 128;
inline constexpr std::size_t kMaxXmlNameBytes = 256;
inline constexpr std::size_t kMaxXmlAttributes = 129;
// Text built from one part: a document, a slide, a sheet, one shared text, one cell value.
inline constexpr std::size_t kMaxOfficeTextBytes = 4'194'304;

// The attributes of one start tag, values unescaped and normalised.
class XmlAttributes {
 public:
  explicit XmlAttributes(const char** pairs) : pairs_(pairs) {}
  // The value of the attribute of exactly this qualified name ("r:id", "Id").
  std::optional<std::string_view> find(std::string_view qualified_name) const;

 private:
  const char** pairs_;  // name, value, name, value, ..., null
};

class OfficeXmlHandler {
 public:
  virtual ~OfficeXmlHandler() = default;
  // An error from any of these stops the reading and is what read_office_xml returns.
  virtual Status start(std::string_view local_name, const XmlAttributes& attributes) = 0;
  virtual Status end(std::string_view local_name) = 0;
  // Text, CDATA and resolved references inside the root, possibly in several pieces.
  virtual Status text(std::string_view text) = 0;
  // After the last byte of a part whose XML was sound.
  virtual Status finish() { return {}; }
};

// Reads the part, one leading byte-order mark dropped, and drives the handler.
Status read_office_xml(std::string_view bytes, OfficeXmlHandler& handler);

// Appends, unless `out` would then hold more than kMaxOfficeTextBytes (office_text::kOverLimit).
Status append_office_text(std::string& out, std::string_view text);

}  // namespace quarvel
