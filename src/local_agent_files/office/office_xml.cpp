/*
 * Parses one part with expat and passes each element start, end and text run to an
 * OfficeXmlHandler, with namespace prefixes removed from element names. The callbacks share a
 * Reading that counts depth and keeps the first error. After an error, every later callback does
 * nothing and the parser is stopped. The bytes must be UTF-8 before parsing begins, a DOCTYPE is
 * refused, and depth, name length and attribute count are limited. The handler's finish runs only
 * after a clean parse.
 */
#include "local_agent_files/office/office_xml.hpp"

#include <expat.h>

#include <climits>
#include <memory>

#include "common/text.hpp"
#include "local_agent_files/office/office_texts.hpp"

namespace quarvel {
namespace {

inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::unexpected<std::string> corrupt() { return fail(std::string(office_text::kCorrupt)); }

// Splits at the first colon, so "w:t" gives "t" and "t" stays "t".
std::string_view local_name_of(std::string_view qualified) {
  const std::size_t colon = qualified.find(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

struct ParserFree {
  void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};

// The state the parser's callbacks share; the first error stops the parser and stays.
struct Reading {
  XML_Parser parser;
  OfficeXmlHandler& handler;
  // The number of elements currently open.
  std::size_t depth = 0;
  std::optional<std::string> error;

  // Only the first error is stored: every callback returns early once error is set, so a later
  // failure cannot replace it.
  void stop(std::string text) {
    error = std::move(text);
    XML_StopParser(parser, XML_FALSE);
  }
  void check(Status status) {
    if (!status) stop(std::move(status.error()));
  }
};

void on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
  auto& reading = *static_cast<Reading*>(data);
  if (reading.error) return;
  const std::string_view qualified = name;
  std::size_t count = 0;
  while (attributes[2 * count] != nullptr) ++count;
  // Depth is tested before it is raised, so the root is at depth 0 and at most kMaxXmlDepth
  // elements can be open.
  if (qualified.size() > kMaxXmlNameBytes || reading.depth >= kMaxXmlDepth || count > kMaxXmlAttributes) {
    reading.stop(std::string(office_text::kCorrupt));
    return;
  }
  reading.check(reading.handler.start(local_name_of(qualified), XmlAttributes(attributes)));
  ++reading.depth;
}

void on_end(void* data, const XML_Char* name) {
  auto& reading = *static_cast<Reading*>(data);
  if (reading.error) return;
  // Lowered before the handler runs, matching the raise after start.
  --reading.depth;
  reading.check(reading.handler.end(local_name_of(name)));
}

void on_text(void* data, const XML_Char* text, int length) {
  auto& reading = *static_cast<Reading*>(data);
  if (reading.error) return;
  // Expat may split one run of text across several calls, so a handler can receive it in pieces.
  reading.check(reading.handler.text(std::string_view(text, static_cast<std::size_t>(length))));
}

// Refused at its name, before the parser reads any declaration inside it.
void on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  auto& reading = *static_cast<Reading*>(data);
  if (!reading.error) reading.stop(std::string(office_text::kCorrupt));
}

}  // namespace

std::optional<std::string_view> XmlAttributes::find(std::string_view qualified_name) const {
  // Scans the pairs in order and returns the first exact match of the qualified name, prefix
  // included.
  for (const char** pair = pairs_; pair[0] != nullptr; pair += 2) {
    if (qualified_name == pair[0]) return std::string_view(pair[1]);
  }
  return std::nullopt;
}

Status read_office_xml(std::string_view bytes, OfficeXmlHandler& handler) {
  if (!is_valid_utf8(bytes)) return corrupt();
  if (bytes.starts_with(kByteOrderMark)) bytes.remove_prefix(kByteOrderMark.size());
  // Expat would drop another one itself; as text before the root it is not white space.
  if (bytes.starts_with(kByteOrderMark)) return corrupt();
  // XML_Parse takes an int length, so the size must fit in one.
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return corrupt();

  // UTF-8 whatever the declaration says: the bytes were checked as UTF-8 above.
  std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate("UTF-8"));
  if (!parser) return corrupt();
  Reading reading{parser.get(), handler, 0, std::nullopt};
  XML_SetUserData(parser.get(), &reading);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  XML_SetCharacterDataHandler(parser.get(), on_text);
  XML_SetStartDoctypeDeclHandler(parser.get(), on_doctype);
  // Parameter entities are never parsed.
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);

  // The whole part is given in one final call.
  const XML_Status status = XML_Parse(parser.get(), bytes.data(), static_cast<int>(bytes.size()), XML_TRUE);
  // A stored error is returned before the status is checked, because stopping the parser also
  // makes XML_Parse fail.
  if (reading.error) return fail(std::move(*reading.error));
  if (status != XML_STATUS_OK) return corrupt();
  return handler.finish();
}

Status append_office_text(std::string& out, std::string_view text) {
  // Checking out.size() first keeps the subtraction from wrapping. With out at the cap minus 2
  // bytes, a 3-byte text is refused and out is left unchanged.
  if (out.size() > kMaxOfficeTextBytes || text.size() > kMaxOfficeTextBytes - out.size()) {
    return fail(std::string(office_text::kOverLimit));
  }
  out += text;
  return {};
}

}  // namespace quarvel
