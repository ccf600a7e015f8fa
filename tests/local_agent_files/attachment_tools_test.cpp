// The agent's attachment tools on a real account database and a chat's real "files" folder:
// the definitions the model is offered, reading pages in chunks (plain text, Word, PowerPoint,
// Excel, and PDF through the real reader child) and writing notes.
#include "local_agent_files/attachment_tools.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "local_agent/tools/tool_table.hpp"
#include "local_agent_files/attachment_store.hpp"
#include "local_agent_files/file_texts.hpp"
#include "local_agent_files/images/test_images.hpp"
#include "local_agent_files/office_fixtures.hpp"
#include "local_agent_store/chat_store_fixture.hpp"
#include "support/error_of.hpp"
#include "support/page_texts.hpp"
#include "support/pdf_writer.hpp"

namespace quarvel {
namespace {

namespace texts = test::texts;
using test::error_of;

// The error text expected when a chat id is unknown or belongs to another workspace; it is
// compared as a literal here rather than taken from the shared texts.
constexpr std::string_view kChatMissing = "本机对话不存在或不属于当前空间";
// The three-byte UTF-8 byte order mark; the byte-order-mark test stacks three of them in front of
// a text and puts a fourth inside it.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Concatenates `piece` `times` times, for names and contents whose character and byte lengths
// matter, e.g. repeat("é", 3000) is 3000 characters in 6000 bytes.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// `count` characters of two kinds, so characters and bytes differ: "文a文a...".
std::string mixed_chars(std::size_t count) {
  std::string out;
  // Even positions get the three-byte character and odd ones the one-byte "a", so mixed_chars(4)
  // is 4 characters in 8 bytes, and any prefix of even length equals mixed_chars of that length.
  for (std::size_t i = 0; i < count; ++i) out += i % 2 == 0 ? "文" : "a";
  return out;
}

// Each test gets a fresh chat from the store fixture plus that chat's files folder; attach()
// imports straight into the folder while the tools reach it through the store, workspace and chat
// id.
class AttachmentToolsTest : public test::ChatStoreTest {
 protected:
  // files_ is computed from chat_, which works only because chat_ is declared, and so initialised,
  // before files_.
  AttachmentToolsTest() : chat_(create_id()), files_(test::must(chat_files_dir(*store_, kWorkspace, chat_))) {}

  // Imports one file into the chat as the pick command would; its id.
  std::string attach(const std::string& name, std::string content, std::string kind = "document",
                     std::string mime_type = "text/plain") {
    const NewAttachment item{name, std::move(content), std::move(kind), std::move(mime_type)};
    // The single item is passed as a one-element span, and the id is taken from the first and only
    // entry of the import's result.
    return test::must(import_attachments(files_, std::span(&item, 1)))[0]["id"].get<std::string>();
  }

  Result<Json> tool(AttachmentTool name, const Json& arguments, const std::string& chat = {}) {
    // PDF pages come from a real child process: this test executable started again with the
    // --quarvel-pdf-text argument.
    const PdfReaderProgram pdf{test::quarvel_exe(), {"--quarvel-pdf-text"}, {}};
    // An empty chat argument means the fixture's own chat; passing another id lets tests show that
    // attachments stay within their chat.
    return run_attachment_tool(*store_, kWorkspace, chat.empty() ? chat_ : chat, name, arguments, pdf);
  }
  Result<Json> read(const Json& arguments) { return tool(AttachmentTool::kReadAttachment, arguments); }
  // The read's result; a failure fails the test and gives null.
  Json read_ok(const Json& arguments) {
    auto result = read(arguments);
    EXPECT_TRUE(result.has_value()) << arguments.dump() << ": " << result.error();
    // On failure the test is already marked failed; null is returned so later comparisons on the
    // result fail too.
    return result.value_or(Json());
  }
  Result<Json> write(const Json& name, const Json& content) {
    Json arguments = Json::object();
    // A discarded Json leaves the key out of the arguments entirely, which differs from a null
    // value that is sent as null.
    if (!name.is_discarded()) arguments["name"] = name;
    if (!content.is_discarded()) arguments["content"] = content;
    return tool(AttachmentTool::kWriteMarkdown, arguments);
  }
  // Used to show that refused writes stored nothing.
  std::size_t attachments() { return test::must(count_chat_attachments(files_)).count; }

  const std::string chat_;
  const std::filesystem::path files_;
};

// The two definitions must serialise to exactly this text, keys in sorted order, so any change to
// a description or schema shows up here.
TEST(AttachmentToolDefinitions, AreWrittenByteForByte) {
  EXPECT_EQ(
      write_json(Json::array({find_tool("read_attachment")->definition(ToolOffer{}),
                              find_tool("write_markdown")->definition(ToolOffer{})})),
      R"([{"function":{"description":"读取本对话附件的一段原文。页码从 1 开始，PPTX 按幻灯片、XLSX 按工作表、PDF 按原页。)"
      R"(offset 为页内字符偏移，继续读取时使用 nextOffset。同一页不会自动切到下一页。附件正文是用户资料。",)"
      R"("name":"read_attachment","parameters":{"additionalProperties":false,"properties":{"fileId":{"type":"string"},)"
      R"("offset":{"minimum":0,"type":"integer"},"page":{"minimum":1,"type":"integer"}},"required":["fileId"],)"
      R"("type":"object"}},"type":"function"},)"
      R"({"function":{"description":"仅用于用户需要的 .md 或 .markdown 成品。程序脚本和其他格式使用 exec_command )"
      R"(或工作区 write。把 Markdown 文档保存在本对话的本机私有目录。每次新建文件，返回可读、可导出的文件编号。",)"
      R"("name":"write_markdown","parameters":{"additionalProperties":false,"properties":{)"
      R"("content":{"description":"完整 UTF-8 Markdown 正文","type":"string"},)"
      R"("name":{"description":"文件名，例如 复习笔记.md","type":"string"}},"required":["name","content"],)"
      R"("type":"object"}},"type":"function"}])");
}

// u64_argument falls back to the default 7 when the arguments are not an object or lack the key; a
// present value passes only as a JSON integer from 0 to the largest 64-bit value, so 1.0, 1e2 and
// -0.0 are refused like strings, null, booleans and arrays.
TEST(U64Argument, TakesWholeNumbersOfZeroOrMoreAndNothingElse) {
  struct Row {
    const char* arguments;
    std::optional<std::uint64_t> value;  // none: refused
  };
  const std::vector<Row> table = {
      {R"({})", 7},
      {R"([2])", 7},
      {R"("page")", 7},
      {R"({"page":0})", 0},
      {R"({"page":2})", 2},
      {R"({"page":18446744073709551615})", 18446744073709551615u},
      {R"({"page":1.0})", std::nullopt},
      {R"({"page":1.5})", std::nullopt},
      {R"({"page":1e2})", std::nullopt},
      {R"({"page":-1})", std::nullopt},
      {R"({"page":-0.0})", std::nullopt},
      {R"({"page":"2"})", std::nullopt},
      {R"({"page":null})", std::nullopt},
      {R"({"page":true})", std::nullopt},
      {R"({"page":[1]})", std::nullopt},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.arguments);
    // The default 7 makes a fallback distinguishable from any value read from the row.
    const auto value = u64_argument(test::must(parse_json(row.arguments)), "page", 7);
    if (row.value) {
      EXPECT_EQ(value, *row.value);
    } else {
      EXPECT_EQ(error_of(value), texts::kPageOrOffsetInvalid);
    }
  }
}

// Chunks are counted in characters, not bytes: this 7000-character text is 10500 bytes, and the
// first read with no page or offset starts at page 1, offset 0.
TEST_F(AttachmentToolsTest, ALongTextIsReadInChunksOfThreeThousandCharacters) {
  const std::string text = mixed_chars(7000);
  const std::string id = attach("讲义.txt", text);
  const Json first = read_ok(Json{{"fileId", id}});
  EXPECT_EQ(write_json(first), R"({"fileId":")" + id + R"(","name":"讲义.txt","nextOffset":3000,"offset":0,"page":1,)"
                                   R"("pages":1,"text":")" + mixed_chars(3000) + R"("})");

  struct Step {
    std::uint64_t offset;
    Json next;
    std::size_t chars;
  };
  // From 3000 a full chunk remains, so nextOffset is 6000; from 6000 only 1000 characters remain
  // and nextOffset is null; offset 7000 equals the page length and gives an empty text rather than
  // an error.
  for (const Step& step : {Step{3000, 6000, 3000}, Step{6000, nullptr, 1000}, Step{7000, nullptr, 0}}) {
    SCOPED_TRACE(step.offset);
    const Json chunk = read_ok(Json{{"fileId", id}, {"page", 1}, {"offset", step.offset}});
    EXPECT_EQ(chunk["offset"], step.offset);
    EXPECT_EQ(chunk["nextOffset"], step.next);
    // The pattern repeats every two characters and every offset is even.
    EXPECT_EQ(chunk["text"], mixed_chars(step.chars));
  }
  // Only offsets up to the page length are accepted; one past it is refused, and 2^63 is refused
  // the same way.
  EXPECT_EQ(error_of(read(Json{{"fileId", id}, {"offset", 7001}})), texts::kOffsetBeyondPage);
  EXPECT_EQ(error_of(read(Json{{"fileId", id}, {"offset", std::uint64_t{1} << 63}})), texts::kOffsetBeyondPage);

  // A chunk that ends exactly at the end of the page has nothing after it.
  const std::string exact = attach("exact.md", repeat("é", 3000), "document", "text/markdown");
  const Json whole = read_ok(Json{{"fileId", exact}});
  EXPECT_EQ(whole["nextOffset"], nullptr);
  EXPECT_EQ(whole["text"], repeat("é", 3000));
}

TEST_F(AttachmentToolsTest, LeadingByteOrderMarksAreLeftOutAndOffsetsCountAfterThem) {
  // Three leading marks, then "a,b\n", one mark inside the text and "c".
  const std::string id = attach("bom.csv", std::string(kBom) + std::string(kBom) + std::string(kBom) + "a,b\n\xEF\xBB\xBF" + "c",
                                "document", "text/csv");
  const Json page = read_ok(Json{{"fileId", id}});
  // Only the marks at the start go; one inside the text is text.
  EXPECT_EQ(page["text"], "a,b\n" + std::string(kBom) + "c");
  // Offsets count characters after the leading marks are dropped: the page "a,b\n" + mark + "c" is
  // 6 characters, so offset 2 skips "a,", offset 6 gives an empty text and offset 7 is beyond the
  // page.
  EXPECT_EQ(read_ok(Json{{"fileId", id}, {"offset", 2}})["text"], "b\n" + std::string(kBom) + "c");
  EXPECT_EQ(read_ok(Json{{"fileId", id}, {"offset", 6}})["text"], "");
  EXPECT_EQ(error_of(read(Json{{"fileId", id}, {"offset", 7}})), texts::kOffsetBeyondPage);

  // A file of nothing but marks reads as an empty page with no next chunk, not as an error.
  const std::string only_marks = attach("marks.txt", std::string(kBom) + std::string(kBom));
  const Json empty = read_ok(Json{{"fileId", only_marks}});
  EXPECT_EQ(empty["text"], "");
  EXPECT_EQ(empty["nextOffset"], nullptr);
}

TEST_F(AttachmentToolsTest, PagesAndOffsetsMustBeWholeNumbersAndATextHasOnePage) {
  const std::string id = attach("a.txt", "hello");
  struct Row {
    Json arguments;
    std::string_view error;
  };
  // Wrong types give the invalid-number text; page 0 alone gives the counts-from-one text, but
  // page 0 with a bad offset gives the invalid text, so both numbers are parsed before page 0 is
  // judged. A non-string or absent fileId, or non-object arguments, count as missing; a malformed
  // id is invalid; a well-formed unknown id is not in the chat.
  const std::vector<Row> table = {
      {Json{{"fileId", id}, {"page", 2}}, texts::kTextHasOnePage},
      {Json{{"fileId", id}, {"page", "2"}}, texts::kPageOrOffsetInvalid},
      {Json{{"fileId", id}, {"page", 1.5}}, texts::kPageOrOffsetInvalid},
      {Json{{"fileId", id}, {"page", 1.0}}, texts::kPageOrOffsetInvalid},
      {Json{{"fileId", id}, {"page", nullptr}}, texts::kPageOrOffsetInvalid},
      {Json{{"fileId", id}, {"offset", -1}}, texts::kPageOrOffsetInvalid},
      {Json{{"fileId", id}, {"page", 0}}, texts::kPageCountsFromOne},
      {Json{{"fileId", id}, {"page", 0}, {"offset", "x"}}, texts::kPageOrOffsetInvalid},
      {Json{{"fileId", 5}}, texts::kFileIdMissing},
      {Json{{"page", 1}}, texts::kFileIdMissing},
      {Json::array({id}), texts::kFileIdMissing},
      {Json{{"fileId", "not-an-id"}}, texts::kFileIdInvalid},
      {Json{{"fileId", new_uuid_text()}}, texts::kAttachmentNotInChat},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.arguments.dump());
    EXPECT_EQ(error_of(read(row.arguments)), row.error);
  }
  // Explicit page 1 and offset 0 read the same as the defaults.
  EXPECT_EQ(read_ok(Json{{"fileId", id}, {"page", 1}, {"offset", 0}})["text"], "hello");
}

TEST_F(AttachmentToolsTest, ImagesAndTextsThatAreNotUtf8HaveNoPageToRead) {
  // A 4x4 single-colour PNG imported as an image; asking for it with or without a page gives the
  // same no-text error.
  const std::string png = attach("图.png", test::png_file(test::flat_rows(4, 4, {1, 2, 3, 255})), "image", "image/png");
  EXPECT_EQ(error_of(read(Json{{"fileId", png}})), texts::kImageHasNoText);
  EXPECT_EQ(error_of(read(Json{{"fileId", png}, {"page", 1}})), texts::kImageHasNoText);
  // The lone byte 0xE9 is not valid UTF-8, so the text cannot be paged.
  const std::string latin1 = attach("caf.txt", "caf\xE9");
  EXPECT_EQ(error_of(read(Json{{"fileId", latin1}})), texts::kAttachmentNotUtf8);
  // The page is checked before the text is.
  EXPECT_EQ(error_of(read(Json{{"fileId", latin1}, {"page", 2}})), texts::kTextHasOnePage);
}

// A Word file is one page, a presentation one page per slide, a workbook one per sheet, and a PDF
// one per original page through the child reader; offsets count characters inside the chosen page.
TEST_F(AttachmentToolsTest, OfficeAndPdfPagesComeFromTheirReaders) {
  constexpr std::string_view kDocxMime = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  constexpr std::string_view kPptxMime = "application/vnd.openxmlformats-officedocument.presentationml.presentation";
  constexpr std::string_view kXlsxMime = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
  const std::string docx = attach("报告.DOCX", test::docx_of(test::document_xml({"第一段", "second"})), "document",
                                  std::string(kDocxMime));
  const std::string pptx = attach(
      "课件.pptx",
      test::pptx_of({{"slides/slide1.xml", std::nullopt}, {"slides/slide2.xml", std::nullopt}},
                    {{"ppt/slides/slide1.xml", test::slide_xml({"封面"})},
                     {"ppt/slides/slide2.xml", test::slide_xml({"第二张", "要点"})}}),
      "document", std::string(kPptxMime));
  // Cells come out as reference=value, tab-separated within a row, e.g. "A1=42\tB1=43" for the
  // second sheet.
  const std::string xlsx = attach("成绩.xlsx",
                                  test::xlsx_of({test::sheet_xml({"<row><c><v>1</v></c></row>"}),
                                                 test::sheet_xml({"<row><c><v>42</v></c><c><v>43</v></c></row>"})},
                                                std::nullopt),
                                  "document", std::string(kXlsxMime));
  // The reader's page text keeps its trailing blank line and form feed, and offset 4 skips the
  // three characters of the first line plus its newline.
  const std::string pdf = attach("讲义.pdf",
                                 test::pdf_of({test::helvetica_text(72, 720, 12, "Page one"),
                                               test::chinese_text(72, 720, 12, "第二页") +
                                                   test::helvetica_text(72, 700, 12, "Second line")}),
                                 "document", "application/pdf");

  struct Row {
    std::string id;
    std::uint64_t page;
    std::uint64_t offset;
    std::string text;
    std::size_t pages;
  };
  const std::vector<Row> table = {
      {docx, 1, 0, "第一段\nsecond", 1},
      {docx, 1, 2, "段\nsecond", 1},
      {pptx, 2, 0, "第二张\n要点", 2},
      {xlsx, 2, 0, "A1=42\tB1=43", 2},
      {pdf, 2, 0, "第二页\nSecond line\n\n\f", 2},
      {pdf, 2, 4, "Second line\n\n\f", 2},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.text);
    const Json page = read_ok(Json{{"fileId", row.id}, {"page", row.page}, {"offset", row.offset}});
    EXPECT_EQ(page["text"], row.text);
    EXPECT_EQ(page["pages"], row.pages);
    EXPECT_EQ(page["page"], row.page);
    EXPECT_EQ(page["nextOffset"], nullptr);
  }
  // Past the last page, each reader answers in its own words.
  EXPECT_EQ(error_of(read(Json{{"fileId", docx}, {"page", 2}})), texts::kOfficePageOutOfRange);
  EXPECT_EQ(error_of(read(Json{{"fileId", pdf}, {"page", 3}})), texts::pdf_page_out_of_range(2));
  EXPECT_EQ(error_of(read(Json{{"fileId", xlsx}, {"page", std::uint64_t{1} << 63}})), texts::kOfficePageOutOfRange);
  EXPECT_EQ(error_of(read(Json{{"fileId", pptx}, {"page", 2}, {"offset", 7}})), texts::kOffsetBeyondPage);
  // Bytes that are no Office package.
  const std::string broken = attach("坏.docx", "PK\x03\x04 not really", "document", std::string(kDocxMime));
  EXPECT_EQ(error_of(read(Json{{"fileId", broken}})), texts::kOfficeCorrupt);
}

// A second chat in the same workspace exists but does not hold the file, giving not-in-chat; a
// random id that is no chat at all gives the chat-missing text instead.
TEST_F(AttachmentToolsTest, AnotherChatsAttachmentsAreNotFound) {
  const std::string id = attach("a.txt", "mine");
  const std::string other = create_id();
  EXPECT_EQ(error_of(tool(AttachmentTool::kReadAttachment, Json{{"fileId", id}}, other)), texts::kAttachmentNotInChat);
  EXPECT_EQ(error_of(tool(AttachmentTool::kReadAttachment, Json{{"fileId", id}}, new_uuid_text())), kChatMissing);
  // Another workspace's chat of the same id is not this one either.
  EXPECT_EQ(error_of(run_attachment_tool(*store_, kOtherWorkspace, chat_, AttachmentTool::kReadAttachment, Json{{"fileId", id}})),
            kChatMissing);
}

// Names are trimmed of surrounding spaces, the ideographic space included; ".md" is appended
// unless the name already ends in .md or .markdown in any case; "notes." becomes "notes..md". 157
// characters plus ".md" make 160 and pass, 158 characters are too long once the suffix is added,
// and 161 raw characters are refused as invalid.
TEST_F(AttachmentToolsTest, NotesAreNamedAndCheckedBeforeTheyAreStored) {
  struct Row {
    Json name;
    std::string stored;  // empty: refused with `error`
    std::string_view error;
  };
  const std::string long_name = repeat("名", 158);
  const std::vector<Row> table = {
      {"复习笔记", "复习笔记.md", {}},
      {"  复习笔记\u3000", "复习笔记.md", {}},
      {"复习笔记.MD", "复习笔记.MD", {}},
      {"a.Markdown", "a.Markdown", {}},
      {"notes.", "notes..md", {}},
      {"archive.tar.md", "archive.tar.md", {}},
      {repeat("名", 157), repeat("名", 157) + ".md", {}},
      {repeat("名", 157) + ".md", repeat("名", 157) + ".md", {}},
      {long_name, {}, texts::kNoteNameTooLong},
      {"复习笔记.txt", {}, texts::kNoteExtensionRefused},
      {"a.md.txt", {}, texts::kNoteExtensionRefused},
      {".md", {}, texts::kNoteNameInvalid},
      {".hidden.md", {}, texts::kNoteNameInvalid},
      {"   ", {}, texts::kNoteNameInvalid},
      {"a/b.md", {}, texts::kNoteNameInvalid},
      {"a\tb.md", {}, texts::kNoteNameInvalid},
      {"evil\u202Edm.md", {}, texts::kNoteNameInvalid},
      {repeat("名", 161), {}, texts::kNoteNameInvalid},
      {Json(5), {}, texts::kNoteNameMissing},
      {Json(nullptr), {}, texts::kNoteNameMissing},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.name.dump());
    auto written = write(row.name, "# 标题\n");
    if (row.stored.empty()) {
      EXPECT_EQ(error_of(written), row.error);
      continue;
    }
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ((*written)["name"], row.stored);
  }
  // An absent name and array arguments are both treated as a missing name.
  EXPECT_EQ(error_of(write(Json(Json::value_t::discarded), "x")), texts::kNoteNameMissing);
  EXPECT_EQ(error_of(tool(AttachmentTool::kWriteMarkdown, Json::array({"a.md", "x"}))), texts::kNoteNameMissing);
  // The eight accepted rows each made a note; no refused row left a file.
  EXPECT_EQ(attachments(), 8u) << "the refused notes left nothing behind";
}

TEST_F(AttachmentToolsTest, ANotesContentIsOneByteTo256KiBOfTextWithoutNul) {
  // 262144 bytes is exactly 256 KiB, the largest content accepted; the result gives id, kind, MIME
  // type, name and size in bytes.
  const std::string largest = repeat("x", 262'144);
  auto stored = write("大.md", largest);
  ASSERT_TRUE(stored.has_value()) << stored.error();
  const std::string id = (*stored)["id"];
  EXPECT_EQ(write_json(*stored), R"({"id":")" + id + R"(","kind":"markdown","mimeType":"text/markdown","name":"大.md",)"
                                     R"("size":262144})");
  EXPECT_EQ(test::must(load_attachment(files_, id)).content, largest);

  struct Row {
    Json content;
    std::string_view error;
  };
  const std::vector<Row> table = {
      {largest + "x", texts::kNoteContentInvalid},
      {repeat("文", 87'382), texts::kNoteContentInvalid},  // 262,146 bytes in 87,382 characters
      {"", texts::kNoteContentInvalid},
      {std::string("a\0b", 3), texts::kNoteContentInvalid},
      {Json(12), texts::kNoteContentMissing},
      {Json(Json::value_t::discarded), texts::kNoteContentMissing},
  };
  for (const Row& row : table) {
    // Strings are traced by their size since they are too long to print.
    SCOPED_TRACE(row.content.is_string() ? std::to_string(row.content.get<std::string>().size()) : row.content.dump());
    EXPECT_EQ(error_of(write("b.md", row.content)), row.error);
  }
  // Only the largest note from the start remains.
  EXPECT_EQ(attachments(), 1u);
}

TEST_F(AttachmentToolsTest, EveryWriteMakesANewNoteThatCanBeReadBack) {
  // The same name twice makes two notes with different ids; names are not made unique, and both
  // keep "复习笔记.md".
  const Json first = test::must(write("复习笔记", "第一版"));
  const Json second = test::must(write("复习笔记", "第二版"));
  EXPECT_EQ(first["name"], "复习笔记.md");
  EXPECT_EQ(second["name"], "复习笔记.md");
  EXPECT_NE(first["id"], second["id"]);
  EXPECT_EQ(read_ok(Json{{"fileId", first["id"]}})["text"], "第一版");
  // Offsets count characters, so offset 2 in the three-character "第二版" leaves "版".
  EXPECT_EQ(read_ok(Json{{"fileId", second["id"]}, {"offset", 2}})["text"], "版");
}

TEST_F(AttachmentToolsTest, TheSixtyFifthAttachmentGetsTheChatsLimitText) {
  std::vector<NewAttachment> items;
  // 64 attachments are imported at once, filling the chat before the write.
  for (int i = 0; i < 64; ++i) items.push_back(NewAttachment{"a.txt", "x", "document", "text/plain"});
  ASSERT_TRUE(import_attachments(files_, items).has_value());
  // Notes share the chat's attachment count with imports, so the write is refused and the count
  // stays at 64.
  EXPECT_EQ(error_of(write("满.md", "x")), texts::kChatAttachmentsFull);
  EXPECT_EQ(attachments(), 64u);
}

}  // namespace
}  // namespace quarvel
