// Files a user picks, checked on real files before anything is imported: names, types,
// sizes, content that is not what its extension says, and entries that are no plain file.
#include "local_agent_files/picked_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "local_agent_files/file_texts.hpp"
#include "local_agent_files/images/test_images.hpp"
#include "local_agent_files/office_fixtures.hpp"
#include "local_agent_folder/folder_fixture.hpp"
#include "support/error_of.hpp"
#include "support/test_env.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;
namespace texts = test::texts;
using test::error_of;

// 8 × 1024 × 1024 = 8,388,608 bytes. The test below shows a file of exactly this size is accepted
// and one byte more is refused.
constexpr std::uint64_t kEightMiB = 8'388'608;

// Each test gets its own fresh temporary folder. file() puts bytes into it, and validate() and
// one() send paths through validate_picked_files.
class PickedFilesTest : public ::testing::Test {
 protected:
  // A file of the folder with these bytes; its path.
  fs::path file(const std::string& name, std::string_view bytes) {
    test::write_file(folder_ / name, std::string(bytes));
    return folder_ / name;
  }
  // The whole list is checked as one call, so a single bad path fails the call. It does not drop
  // that one entry.
  Result<std::vector<NewAttachment>> validate(std::vector<fs::path> chosen) { return validate_picked_files(chosen); }
  Result<NewAttachment> one(const fs::path& chosen) {
    auto items = validate({chosen});
    if (!items) return fail(items.error());
    // Reaching front() relies on a successful result holding one attachment per chosen path. The
    // first test shows six attachments for six paths.
    return std::move(items->front());
  }

  // Made once per test object, so file names never clash between tests.
  const fs::path folder_ = test::make_temp_dir("picked");
};

TEST_F(PickedFilesTest, AcceptedFilesKeepTheirNamesAndBytesAsTheyAre) {
  // The expected content below is these same bytes, so the leading bytes named bom stay in the
  // attachment and are not stripped.
  const std::string bom_text = "\xEF\xBB\xBF" "第一行\n";
  const std::string photo = test::png_file(test::flat_rows(4000, 3000, {10, 20, 30, 255}));
  const std::string docx = test::docx_of(test::document_xml({"x"}));
  // These names exercise a space before the extension, an upper-case extension and non-ASCII
  // names. The last is 156 'n' + ".csv" = 160 bytes and is accepted, while 158 + ".md" = 161 bytes
  // is refused in the next test, so the name limit lies between the two.
  const std::vector<fs::path> chosen = {
      file("讲义 .txt", bom_text),
      file("photo.PNG", photo),
      file("报告.docx", docx),
      file("a.pdf", "%PDF-1.7\n"),
      file("data.json", "{}"),
      file(std::string(160 - 4, 'n') + ".csv", "a,b"),
  };
  // Results are compared by index, so the attachments must come back in the order the paths were
  // chosen.
  auto items = validate(chosen);
  ASSERT_TRUE(items.has_value()) << items.error();
  ASSERT_EQ(items->size(), 6u);
  struct Expected {
    std::string name, content, kind, mime_type;
  };
  const std::vector<Expected> expected = {
      {"讲义 .txt", bom_text, "document", "text/plain"},
      {"photo.PNG", photo, "image", "image/png"},
      {"报告.docx", docx, "document", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"a.pdf", "%PDF-1.7\n", "document", "application/pdf"},
      {"data.json", "{}", "document", "application/json"},
      {std::string(156, 'n') + ".csv", "a,b", "document", "text/csv"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ((*items)[i].name, expected[i].name);
    // EXPECT_TRUE on == instead of EXPECT_EQ keeps a failure from printing megabytes of image
    // bytes.
    EXPECT_TRUE((*items)[i].content == expected[i].content) << "the bytes as read, the 4000 x 3000 PNG unscaled";
    EXPECT_EQ((*items)[i].kind, expected[i].kind);
    EXPECT_EQ((*items)[i].mime_type, expected[i].mime_type);
  }
  // A "file:" address of this computer is its path.
  auto by_address = one("file://" + (folder_ / "a.pdf").string());
  ASSERT_TRUE(by_address.has_value()) << by_address.error();
  EXPECT_EQ(by_address->name, "a.pdf");
}

TEST_F(PickedFilesTest, EachFileIsCheckedForWhatItsExtensionPromises) {
  const std::string jpeg = test::jpeg_file(test::photo_rows(32, 24, 3));
  // 8 given bytes plus 504 zero bytes make 512 bytes that do not begin as a ZIP archive, so a
  // .docx name alone is not enough.
  const std::string old_doc = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(504, '\0');
  struct Row {
    std::string name;
    std::string bytes;
    std::string_view error;  // empty: accepted
  };
  // Trace of the rows. A name with a non-UTF-8 byte, a '|', a tab or U+202E is refused. "a.txt "
  // fails as a format because its extension ends in a space, while a space before ".md" is fine.
  // "%PDF" (4 bytes) and lower-case "%pdf-" fail, while "%PDF-" alone passes. "PK\x03" fails and
  // the four-byte prefix passes. An empty file is refused before its type's content check, even
  // for .png.
  const std::vector<Row> table = {
      {"caf\xE9.txt", "x", texts::kPickedNameInvalid},
      {"a|b.txt", "x", texts::kPickedNameInvalid},
      {"tab\there.txt", "x", texts::kPickedNameInvalid},
      {"evil\u202Etxt.exe", "x", texts::kPickedNameInvalid},
      {std::string(158, 'n') + ".md", "x", texts::kPickedNameInvalid},
      {"run.exe", "x", texts::kUnsupportedFormat},
      {"noextension", "x", texts::kUnsupportedFormat},
      {"a.txt ", "x", texts::kUnsupportedFormat},
      {"trailing space .md", "# ok", {}},
      {"bom.md", "\xEF\xBB\xBF# 标题", {}},
      {"utf16.txt", std::string("\xFF\xFE" "a\0b\0", 6), texts::kPickedTextNotUtf8},
      {"utf16be.csv", std::string("\xFE\xFF\0a", 4), texts::kPickedTextNotUtf8},
      {"latin1.tsv", "caf\xE9", texts::kPickedTextNotUtf8},
      {"nul.json", std::string("{\"a\":1}\0", 8), texts::kPickedTextBinary},
      {"short.pdf", "%PDF", texts::kPickedPdfHeaderMissing},
      {"lower.pdf", "%pdf-1.4", texts::kPickedPdfHeaderMissing},
      {"header.pdf", "%PDF-", {}},
      {"old.docx", old_doc, texts::kPickedOfficeNotZip},
      {"pk.xlsx", "PK\x03", texts::kPickedOfficeNotZip},
      {"zip.pptx", "PK\x03\x04", {}},
      {"jpeg-bytes.png", jpeg, texts::kImageContentMismatch},
      {"photo.jpeg", jpeg, {}},
      {"empty.txt", "", texts::kPickedFileEmpty},
      {"empty.png", "", texts::kPickedFileEmpty},
  };
  // Every row writes a distinctly named file into the same folder, so no row sees another's bytes.
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    auto item = one(file(row.name, row.bytes));
    if (row.error.empty()) {
      ASSERT_TRUE(item.has_value()) << item.error();
      // Accepted bytes are returned unchanged, including bom.md's leading bytes.
      EXPECT_TRUE(item->content == row.bytes);
    } else {
      EXPECT_EQ(error_of(item), row.error);
    }
  }
}

TEST_F(PickedFilesTest, EightMebibytesAreTheLargestFile) {
  auto largest = one(file("largest.txt", std::string(kEightMiB, 'a')));
  ASSERT_TRUE(largest.has_value()) << largest.error();
  EXPECT_EQ(largest->content.size(), kEightMiB);
  // kEightMiB + 1 = 8,388,609 bytes is the smallest refused size.
  EXPECT_EQ(error_of(one(file("larger.txt", std::string(kEightMiB + 1, 'a')))), texts::kAttachmentTooLarge);
  // The limit holds before any byte is read: a sparse file of 1 GiB is refused at once.
  const fs::path sparse = file("sparse.pdf", "%PDF-");
  // 1 << 30 = 1,073,741,824 bytes. resize_file extends the file without writing that much data, so
  // only the five header bytes were written.
  fs::resize_file(sparse, std::uint64_t{1} << 30);
  EXPECT_EQ(error_of(one(sparse)), texts::kAttachmentTooLarge);
}

TEST_F(PickedFilesTest, OnlyPlainFilesOfThisComputerAreRead) {
  const fs::path real = file("real.txt", "x");
  // The link points at a valid regular file, yet it is refused, so links are not followed.
  fs::create_symlink(real, folder_ / "link.txt");
  // The name ends in ".txt" but the entry is a directory, so the name alone does not decide.
  fs::create_directory(folder_ / "folder.txt");
  struct Row {
    std::string chosen;
    std::string_view error;
  };
  // folder_ / "" ends in a slash with an empty last component, so it fails as a name and not as a
  // location. A "file:" address naming another host, a relative path, an https address and an
  // empty string all fail as locations.
  const std::vector<Row> table = {
      {(folder_ / "link.txt").string(), texts::kNotARegularFile},
      {(folder_ / "folder.txt").string(), texts::kNotARegularFile},
      {(folder_ / "missing.txt").string(), texts::kFileUnopenable},
      {(folder_ / "").string(), texts::kPickedNameInvalid},
      {"relative.txt", texts::kPickedLocationInvalid},
      {"https://example.com/real.txt", texts::kPickedLocationInvalid},
      {"file://server" + real.string(), texts::kPickedLocationInvalid},
      {"", texts::kPickedLocationInvalid},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.chosen);
    EXPECT_EQ(error_of(one(row.chosen)), row.error);
  }
  // The first failure ends the check, whatever follows.
  EXPECT_EQ(error_of(validate({real, folder_ / "missing.txt", "relative.txt"})), texts::kFileUnopenable);
}

TEST_F(PickedFilesTest, AFifoIsRefusedWithoutWaitingForAWriter) {
  const fs::path fifo = folder_ / "pipe.txt";
  // Opening a FIFO for reading waits until a writer opens it, so a check that opened the entry
  // before testing its type would hang here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Running the check on its own thread lets this thread give up after a bounded wait instead of
  // hanging with it.
  auto checked = std::async(std::launch::async, [&] { return one(fifo); });
  if (checked.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Let the read end go before failing, so the test can end.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
    FAIL() << "the check waited for a writer of the FIFO";
  }
  // Reached only once the future is ready, so get() does not block.
  EXPECT_EQ(error_of(checked.get()), texts::kNotARegularFile);
}

}  // namespace
}  // namespace quarvel
