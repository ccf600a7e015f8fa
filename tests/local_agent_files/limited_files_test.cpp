// Reading under a limit and writing a new file, on the kinds of entry a path can name.
#include "local_agent_files/limited_files.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "local_agent_files/file_texts.hpp"
#include "support/error_of.hpp"
#include "support/test_env.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;
namespace texts = test::texts;
using test::error_of;

// The limit is inclusive: a 10-byte file reads at limit 10 and 11 but is refused at 9. An empty
// file reads at limit 0. A missing file reports that it cannot be opened rather than reading as
// empty.
TEST(ReadFileLimited, ReadsRegularFilesWithinTheLimit) {
  const fs::path dir = test::make_temp_dir("limited");
  std::ofstream(dir / "ten") << "0123456789";
  std::ofstream(dir / "empty");
  struct Row {
    const char* file;
    std::uint64_t limit;
    std::string content;
    std::string_view refusal;  // empty: read
  };
  const std::vector<Row> table{
      {"ten", 10, "0123456789", {}},
      {"ten", 11, "0123456789", {}},
      {"ten", 9, "", texts::kFileOverLimit},
      {"empty", 0, "", {}},
      {"missing", 10, "", texts::kFileUnopenable},
  };
  for (const Row& row : table) {
    auto read = read_file_limited(dir / row.file, row.limit);
    if (row.refusal.empty()) {
      EXPECT_EQ(read, row.content) << row.file << " " << row.limit;
    } else {
      EXPECT_EQ(error_of(read), row.refusal) << row.file << " " << row.limit;
    }
  }
  // 8,388,609 bytes is one byte over 8 MiB (8,388,608). The same file is refused as too large an
  // attachment at limit 8,388,608 but as over the limit at 8,388,607, so which text comes back
  // depends on the limit passed. With the limit equal to its size, the whole file reads.
  std::ofstream(dir / "big") << std::string(8'388'609, 'x');
  EXPECT_EQ(error_of(read_file_limited(dir / "big", 8'388'608)), texts::kAttachmentTooLarge);
  EXPECT_EQ(error_of(read_file_limited(dir / "big", 8'388'607)), texts::kFileOverLimit);
  EXPECT_EQ(read_file_limited(dir / "big", 8'388'609)->size(), 8'388'609u);
}

TEST(ReadFileLimited, AnythingButARegularFileIsRefusedWithoutBlocking) {
  const fs::path dir = test::make_temp_dir("special");
  std::ofstream(dir / "target") << "x";
  fs::create_symlink(dir / "target", dir / "link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // nobody writes: a blocking open would hang
  // A symlink is refused even when its target is a regular file. Dangling links, the FIFO, the
  // directory and a character device are refused too.
  for (const fs::path& path : {dir / "link", dir / "dangling", dir / "fifo", dir, fs::path("/dev/null")}) {
    EXPECT_EQ(error_of(read_file_limited(path, 100)), texts::kNotARegularFile) << path;
  }
}

TEST(WriteNewFile, CreatesOnlyWhatIsNotThere) {
  const fs::path dir = test::make_temp_dir("new");
  ASSERT_TRUE(write_new_file(dir / "a", "bytes").has_value());
  EXPECT_EQ(read_file_limited(dir / "a", 5), "bytes");
  // Masking with perms::all keeps only permission bits, so the created file must be exactly owner
  // read and write (0600).
  EXPECT_EQ((fs::status(dir / "a").permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);

  // An existing file is never overwritten: the second write fails and the first bytes remain.
  EXPECT_EQ(error_of(write_new_file(dir / "a", "other")), texts::kFileCreateFailed);
  EXPECT_EQ(read_file_limited(dir / "a", 5), "bytes");
  fs::create_symlink(dir / "elsewhere", dir / "dangling");
  // A dangling link counts as taken: writing through it fails and its target is not created. A
  // missing parent directory is not created either.
  EXPECT_EQ(error_of(write_new_file(dir / "dangling", "x")), texts::kFileCreateFailed);
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  EXPECT_EQ(error_of(write_new_file(dir / "missing" / "a", "x")), texts::kFileCreateFailed);
}

}  // namespace
}  // namespace quarvel
