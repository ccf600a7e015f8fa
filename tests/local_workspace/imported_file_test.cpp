// Reading a picked file for import, with file names that only a file system (not the page)
// can carry: bytes that are not UTF-8.
#include "local_workspace/imported_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/error_of.hpp"
#include "support/test_env.hpp"

namespace quarvel {
namespace {

// Writes the bytes into a fresh temporary folder under exactly the given name, so the raw name
// bytes reach read_imported_file through the file system; binary mode keeps the content unchanged.
std::filesystem::path file_with(const std::string& name, const std::string& bytes) {
  const auto path = test::make_temp_dir("import") / name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

TEST(ReadImportedFile, ANameThatIsNotUtf8GetsTheFallbackTitle) {
  // Only the name before the extension is invalid UTF-8 while ".md" stays readable, so the file is
  // accepted and only its title falls back.
  auto file = read_imported_file(file_with("\xff\xfe \xe7\xac\x94\xe8\xae\xb0.md", "body"));
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->title, "导入的资料");
  EXPECT_EQ(file->text, "body");
}

TEST(ReadImportedFile, AnExtensionThatIsNotUtf8IsRefused) {
  auto file = read_imported_file(file_with("notes.m\xff", "body"));
  ASSERT_FALSE(file);
  EXPECT_EQ(test::error_of(file), "请选择 TXT 或 Markdown 资料");
}

TEST(ReadImportedFile, TheTitleKeepsSpacesAndDotsOfTheNameBeforeTheLastExtension) {
  // Only the last extension is removed, and its upper case still counts as TXT; the content's
  // leading bytes are kept as read.
  auto file = read_imported_file(file_with(" v1.2 draft .TXT", "\xef\xbb\xbftext"));
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->title, " v1.2 draft ");
  EXPECT_EQ(file->text, "\xef\xbb\xbftext");
}

TEST(ReadImportedFile, AFolderNamedLikeATextFileGivesTheSystemsText) {
  const auto folder = test::make_temp_dir("import") / "folder.md";
  std::filesystem::create_directory(folder);
  auto file = read_imported_file(folder);
  ASSERT_FALSE(file);
  // Only a fragment of the system's message is checked, since the rest of its wording comes from
  // the platform.
  EXPECT_NE(test::error_of(file).find("Is a directory"), std::string::npos) << test::error_of(file);
}

}  // namespace
}  // namespace quarvel
