// The XML rules every Office part is read under, on hostile parts: no DOCTYPE (so no entity
// expansion or fetch), only the predefined and character references, strict UTF-8, bounded
// depth, names and attributes, one root and nothing but white space around it.
#include "local_agent_files/office/office_xml.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/result.hpp"
#include "local_agent_files/office/office_handlers.hpp"
#include "local_agent_files/read_outcome.hpp"
#include "support/error_of.hpp"
#include "support/page_texts.hpp"

namespace quarvel {
namespace {

namespace texts = test::texts;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The text a document part reads as (before trimming).
Result<std::string> document_text(std::string_view xml) {
  OfficeTextHandler handler("document");
  if (Status read = read_office_xml(xml, handler); !read) return std::unexpected(read.error());
  return handler.output();
}

std::string in_document(std::string_view body) {
  return "<w:document xmlns:w=\"w\"><w:body>" + std::string(body) + "</w:body></w:document>";
}

std::string run(std::string_view text) { return "<w:p><w:r><w:t>" + std::string(text) + "</w:t></w:r></w:p>"; }

// `levels` elements nested inside each other, the root among them.
std::string nested(std::size_t levels) {
  // `levels` counts the root, so `levels - 1` inner `x` elements follow it. `nested(128)` is the
  // root plus 127 elements, the deepest the table accepts; one more is refused.
  return "<w:document>" + repeat("<x>", levels - 1) + repeat("</x>", levels - 1) + "</w:document>";
}

std::string with_attributes(std::size_t count) {
  std::string attributes;
  // The names a0, a1, … are all distinct, so these rows test only the attribute count. The table
  // accepts 129 attributes and refuses 130, leaving the repeated-attribute rule to its own row.
  for (std::size_t i = 0; i < count; ++i) attributes += " a" + std::to_string(i) + "=\"v\"";
  return "<w:document" + attributes + "/>";
}

// Each `lolN` holds ten `lolN-1`, so `&lol9;` would expand to 10^8 copies of "lol". The table
// expects the part refused as corrupt, since no DOCTYPE is accepted at all.
constexpr std::string_view kBillionLaughs =
    "<?xml version=\"1.0\"?>\n<!DOCTYPE w:document [\n <!ENTITY lol \"lol\">\n"
    " <!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">\n"
    " <!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">\n"
    " <!ENTITY lol4 \"&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;\">\n"
    " <!ENTITY lol5 \"&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;\">\n"
    " <!ENTITY lol6 \"&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;\">\n"
    " <!ENTITY lol7 \"&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;\">\n"
    " <!ENTITY lol8 \"&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;\">\n"
    " <!ENTITY lol9 \"&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;\">\n"
    "]>\n<w:document><w:body><w:p><w:r><w:t>&lol9;</w:t></w:r></w:p></w:body></w:document>";

// A row passes when `error` is empty and the handler's output equals `text`. Otherwise the read
// must fail with `error`, and `text` is left empty.
struct XmlCase {
  const char* name;
  std::string xml;
  std::string text;  // what reads, when `error` is empty
  std::string_view error = {};
};

TEST(OfficeXml, HostilePartsTable) {
  // Every refused row expects this same message, and the `error` views in the table point into
  // this string, which outlives them.
  const std::string corrupt(texts::kOfficeCorrupt);
  // Per these rows, a name's byte count includes its prefix ("w:" plus 254 letters is 256 bytes).
  // An encoding named in the declaration does not change how the bytes are read: they are taken as
  // UTF-8 even when it says Latin-1.
  const std::vector<XmlCase> cases = {
      {"predefined entities", in_document(run("a&amp;b &lt;&gt;&quot;&apos;")), "a&b <>\"'\n"},
      {"hexadecimal and decimal character references", in_document(run("&#x4E2D;&#25991;")), "中文\n"},
      {"CDATA inside a run", in_document(run("<![CDATA[<not a tag> & more]]>")), "<not a tag> & more\n"},
      {"comments, declaration and processing instructions",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!-- c --><?pi x?>" + in_document("<!-- in -->" + run("a")),
       "a\n"},
      {"white space around the root", " \n\t" + in_document(run("a")) + "\n  ", "a\n"},
      {"a byte-order mark", "\xEF\xBB\xBF" + in_document(run("a")), "a\n"},
      {"a declaration naming Latin-1 over UTF-8 bytes",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + in_document(run("café")), "café\n"},
      {"an HTML entity", in_document(run("a&nbsp;b")), "", corrupt},
      {"an undefined entity", in_document(run("&unknown;")), "", corrupt},
      {"a character reference to NUL", in_document(run("&#0;")), "", corrupt},
      {"a character reference to a surrogate", in_document(run("&#xD800;")), "", corrupt},
      {"a DOCTYPE with nested entities (billion laughs)", std::string(kBillionLaughs), "", corrupt},
      {"a DOCTYPE with an external entity",
       "<!DOCTYPE d [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">]>" + in_document(run("&xxe;")), "", corrupt},
      {"a DOCTYPE alone", "<!DOCTYPE w:document>" + in_document(run("a")), "", corrupt},
      {"128 nested levels", nested(128), ""},
      {"129 nested levels", nested(129), "", corrupt},
      {"a name of 256 bytes", "<w:document><w:" + repeat("n", 254) + "/></w:document>", ""},
      {"a name of 257 bytes", "<w:document><w:" + repeat("n", 255) + "/></w:document>", "", corrupt},
      {"129 attributes", with_attributes(129), ""},
      {"130 attributes", with_attributes(130), "", corrupt},
      {"a repeated attribute", "<w:document a=\"1\" a=\"2\"/>", "", corrupt},
      {"an attribute without quotes", "<w:document a=1/>", "", corrupt},
      {"two roots", in_document(run("a")) + in_document(run("b")), "", corrupt},
      {"text after the root", in_document(run("a")) + "text", "", corrupt},
      {"text before the root", "text" + in_document(run("a")), "", corrupt},
      {"CDATA outside the root", in_document(run("a")) + "<![CDATA[x]]>", "", corrupt},
      {"a reference outside the root", in_document(run("a")) + "&amp;", "", corrupt},
      {"a wrong root", "<w:body>" + run("a") + "</w:body>", "", corrupt},
      {"Latin-1 bytes", in_document(run("caf\xE9")), "", corrupt},
      {"a second byte-order mark", "\xEF\xBB\xBF\xEF\xBB\xBF" + in_document(run("a")), "", corrupt},
      {"an unclosed element", "<w:document><w:body>", "", corrupt},
      {"a mismatched end tag", "<w:document><w:body></w:p></w:document>", "", corrupt},
      {"no root at all", "<?xml version=\"1.0\"?>", "", corrupt},
      {"nothing", "", "", corrupt},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // `expect_read` checks either the text or the error, whichever the row names. The trace tells
    // which row failed.
    test::expect_read(document_text(row.xml), row.text, row.error);
  }
}

TEST(OfficeXml, AttributesAreTakenByQualifiedNameUnescapedAndNormalised) {
  // For each start, this records the local name, then the values found under the exact keys "r:id"
  // and "id", with "-" for none.
  struct Recorder : OfficeXmlHandler {
    std::vector<std::string> seen;
    Status start(std::string_view local_name, const XmlAttributes& attributes) override {
      seen.push_back(std::string(local_name) + "|" + std::string(attributes.find("r:id").value_or("-")) + "|" +
                     std::string(attributes.find("id").value_or("-")));
      return {};
    }
    Status end(std::string_view) override { return {}; }
    Status text(std::string_view) override { return {}; }
  } recorder;
  ASSERT_TRUE(read_office_xml("<p:root xmlns:p=\"x\"><p:sldId r:id=\"a&amp;b\tc\" id=\"7\"/>"
                              "<other:sldId xmlns:other=\"x\" R:id=\"no\"/></p:root>",
                              recorder));
  // The root has no attributes. On `p:sldId`, "&amp;" is unescaped and the tab becomes a space.
  // The `other:sldId` element reaches the handler under the same local name, but its `R:id` does
  // not match "r:id", so the lookup goes by the qualified name as written and is case-sensitive.
  EXPECT_EQ(recorder.seen, (std::vector<std::string>{"root|-|-", "sldId|a&b c|7", "sldId|-|-"}));
}

TEST(OfficeXml, TheFirstHandlerErrorStopsTheReading) {
  struct Refuser : OfficeXmlHandler {
    int starts = 0;
    Status start(std::string_view local_name, const XmlAttributes&) override {
      ++starts;
      if (local_name == "stop") return fail("stopped here");
      return {};
    }
    Status end(std::string_view) override { return {}; }
    Status text(std::string_view) override { return {}; }
    // This override fails so that the expected error would change if `finish` ran after an earlier
    // error.
    Status finish() override { return fail("finish must not run"); }
  } refuser;
  EXPECT_EQ(test::error_of(read_office_xml("<a><b/><stop/><c/><d/></a>", refuser)), "stopped here");
  // The three starts are `a`, `b` and `stop`. Reading stops at the refusal, so `c` and `d` never
  // reach the handler.
  EXPECT_EQ(refuser.starts, 3);
}

TEST(OfficeXml, TextIsBoundedAtEveryAppend) {
  // 4,194,300 bytes plus "1234" is 4,194,304 (4 MiB). An append that reaches the limit exactly
  // succeeds, while one more byte fails and leaves the text as it was.
  std::string out(4'194'300, 'x');
  EXPECT_TRUE(append_office_text(out, "1234"));
  EXPECT_EQ(out.size(), 4'194'304u);
  EXPECT_EQ(test::error_of(append_office_text(out, "5")), texts::kOfficeOverLimit);
  EXPECT_EQ(out.size(), 4'194'304u);
}

}  // namespace
}  // namespace quarvel
