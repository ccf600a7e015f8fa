// A chat's attachments on real folders: records, contents, counting, imports with their
// limits, failures part-way and races.
#include "local_agent_files/attachment_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <barrier>
#include <fstream>
#include <set>
#include <thread>

#include "common/ids.hpp"
#include "local_agent_files/file_texts.hpp"
#include "support/error_of.hpp"
#include "support/test_env.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;
namespace texts = test::texts;
using test::error_of;

void write_file(const fs::path& path, std::string_view bytes) {
  // Binary mode writes the bytes unchanged, with no newline translation.
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as bytes. A missing file yields an empty string.
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string record_text(std::string_view id, std::string_view name, std::string_view mime_type, std::uint64_t size,
                        std::string_view kind) {
  return "{\"id\":\"" + std::string(id) + "\",\"name\":\"" + std::string(name) + "\",\"mimeType\":\"" +
         std::string(mime_type) + "\",\"size\":" + std::to_string(size) + ",\"kind\":\"" + std::string(kind) + "\"}";
}

// A text attachment of kind "document" and type text/plain.
NewAttachment text_file(std::string name, std::string content) {
  return NewAttachment{std::move(name), std::move(content), "document", "text/plain"};
}

class AttachmentStoreTest : public ::testing::Test {
 protected:
  // An attachment folder written by hand: "metadata.json" with `metadata`, and the content
  // file when given.
  std::string plant(const std::string& metadata, const std::string& content_name = "original",
                    const std::optional<std::string>& content = std::string(), std::string id = new_uuid_text()) {
    fs::create_directory(files_ / id);
    write_file(files_ / id / "metadata.json", metadata);
    if (content) write_file(files_ / id / content_name, *content);
    return id;
  }
  // A plain text attachment of `size` bytes; the content is written only when asked, since
  // counting reads records alone.
  std::string plant_document(std::uint64_t size, bool with_content = false) {
    const std::string id = new_uuid_text();
    plant(record_text(id, "a.txt", "text/plain", size, "document"), "original",
          with_content ? std::optional<std::string>(std::string(size, 'x')) : std::nullopt, id);
    return id;
  }

  // Every entry below "files" with its type and size: what a failed import must leave as it was.
  std::set<std::string> listing() const {
    std::set<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(files_)) {
      const auto relative = fs::relative(entry.path(), files_).string();
      out.insert(entry.is_directory() ? relative + "/" : relative + " " + std::to_string(entry.file_size()));
    }
    return out;
  }

  fs::path files_ = test::make_temp_dir("files");
};

TEST_F(AttachmentStoreTest, AnImportIsReadBackAsWritten) {
  const std::vector<NewAttachment> items{
      text_file("讲义.txt", "hello"),
      NewAttachment{"笔记.md", "# 标题\n", "markdown", "text/markdown"},
      NewAttachment{"a.PNG", std::string("\x89PNG", 4), "image", "image/png"},
  };
  auto records = import_attachments(files_, items);
  ASSERT_TRUE(records.has_value()) << records.error();
  ASSERT_EQ(records->size(), 3u);
  const std::string id = (*records)[0]["id"].get<std::string>();
  EXPECT_TRUE(is_canonical_uuid_v4(id));
  // write_json prints members in sorted key order, unlike the on-disk order checked on the next
  // line.
  EXPECT_EQ(write_json((*records)[0]),
            "{\"id\":\"" + id + "\",\"kind\":\"document\",\"mimeType\":\"text/plain\",\"name\":\"讲义.txt\",\"size\":5}");
  EXPECT_EQ(read_file(files_ / id / "metadata.json"), record_text(id, "讲义.txt", "text/plain", 5, "document"));
  EXPECT_EQ(read_file(files_ / id / "original"), "hello");

  const std::string note = (*records)[1]["id"].get<std::string>();
  // A markdown attachment is stored as "note.md" with no "original".
  EXPECT_TRUE(fs::exists(files_ / note / "note.md"));
  EXPECT_FALSE(fs::exists(files_ / note / "original"));
  auto loaded = load_attachment(files_, note);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->content, "# 标题\n");
  EXPECT_EQ(loaded->record.kind, "markdown");
  // "# 标题\n" is 1 + 1 + 6 + 1 = 9 bytes.
  EXPECT_EQ(loaded->record.size, 9u);

  // Only the three attachments: no staging folder is left, and nobody else may read them.
  EXPECT_EQ(std::distance(fs::directory_iterator(files_), fs::directory_iterator()), 3);
  struct stat info {};
  ASSERT_EQ(::stat((files_ / id / "original").c_str(), &info), 0);
  // Content files are created readable and writable by the owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Metadata comes back in the order requested, not the order of import.
  const std::vector<std::string> ids{(*records)[2]["id"].get<std::string>(), id};
  auto metadata = attachment_metadata_json(files_, ids);
  ASSERT_TRUE(metadata.has_value()) << metadata.error();
  EXPECT_EQ((*metadata)[0], (*records)[2]);
  EXPECT_EQ((*metadata)[1], (*records)[0]);
  auto totals = count_chat_attachments(files_);
  ASSERT_TRUE(totals.has_value());
  EXPECT_EQ(totals->count, 3u);
  // 5 + 9 + 4 = 18 bytes in all.
  EXPECT_EQ(totals->bytes, 5u + 9u + 4u);
}

TEST_F(AttachmentStoreTest, RecordsAreCheckedWhenRead) {
  const std::string id = new_uuid_text();
  std::string padded = record_text(id, "a.pdf", "application/pdf", 3, "document");
  // The record is padded with spaces to exactly 4,096 bytes, which still parses. One more byte
  // exceeds the limit with its own error.
  padded.resize(4'096, ' ');
  struct Row {
    const char* why;
    std::string metadata;
    std::string_view refusal;  // empty: valid
  };
  // A row with an empty refusal must parse. Repeated or missing members, non-integer or negative
  // sizes, sizes over 8 MiB, trailing text, and an id that differs from the folder name are all
  // invalid records. A name's extension must agree with both kind and MIME type.
  const std::vector<Row> table{
      {"valid", record_text(id, "a.pdf", "application/pdf", 3, "document"), {}},
      {"4,096 bytes", padded, {}},
      {"4,097 bytes", padded + " ", texts::kFileOverLimit},
      {"unknown members are ignored", "{\"extra\":[1],\"id\":\"" + id +
                                          "\",\"kind\":\"document\",\"mimeType\":\"application/pdf\",\"name\":"
                                          "\"a.pdf\",\"size\":3}",
       {}},
      {"id unlike its folder", record_text(new_uuid_text(), "a.pdf", "application/pdf", 3, "document"),
       texts::kAttachmentRecordInvalid},
      {"\"/\" in the name", record_text(id, "x/a.pdf", "application/pdf", 3, "document"),
       texts::kAttachmentRecordInvalid},
      {"a repeated member", "{\"id\":\"" + id + "\",\"name\":\"a.pdf\",\"name\":\"b.pdf\",\"mimeType\":"
                                                "\"application/pdf\",\"size\":3,\"kind\":\"document\"}",
       texts::kAttachmentRecordInvalid},
      {"a missing member", "{\"id\":\"" + id + "\",\"name\":\"a.pdf\",\"mimeType\":\"application/pdf\",\"size\":3}",
       texts::kAttachmentRecordInvalid},
      {"size 3.0", "{\"id\":\"" + id + "\",\"name\":\"a.pdf\",\"mimeType\":\"application/pdf\",\"size\":3.0,"
                                       "\"kind\":\"document\"}",
       texts::kAttachmentRecordInvalid},
      {"size -1", "{\"id\":\"" + id + "\",\"name\":\"a.pdf\",\"mimeType\":\"application/pdf\",\"size\":-1,"
                                      "\"kind\":\"document\"}",
       texts::kAttachmentRecordInvalid},
      {"size above 8 MiB", record_text(id, "a.pdf", "application/pdf", 8'388'609, "document"),
       texts::kAttachmentRecordInvalid},
      {"id not a text", "{\"id\":1,\"name\":\"a.pdf\",\"mimeType\":\"application/pdf\",\"size\":3,\"kind\":\"document\"}",
       texts::kAttachmentRecordInvalid},
      {"text after the object", record_text(id, "a.pdf", "application/pdf", 3, "document") + "{}",
       texts::kAttachmentRecordInvalid},
      {"not JSON", "id=" + id, texts::kAttachmentRecordInvalid},
      {"a.PNG as an image", record_text(id, "a.PNG", "image/png", 3, "image"), {}},
      {"a.PNG as a document", record_text(id, "a.PNG", "image/png", 3, "document"), texts::kAttachmentKindInvalid},
      {"a.PNG as a JPEG", record_text(id, "a.PNG", "image/jpeg", 3, "image"), texts::kAttachmentKindInvalid},
      {"an unsupported extension", record_text(id, "a.exe", "application/pdf", 3, "document"),
       texts::kUnsupportedFormat},
  };
  // Every row replants the same id with 3 bytes of content, so the size of 3 stays valid for valid
  // rows.
  for (const Row& row : table) {
    fs::remove_all(files_ / id);
    plant(row.metadata, "original", std::string(3, 'x'), id);
    auto entry = parse_attachment_record(files_, id);
    if (row.refusal.empty()) {
      ASSERT_TRUE(entry.has_value()) << row.why << ": " << entry.error();
      EXPECT_EQ(entry->folder, files_ / id);
      EXPECT_EQ(entry->record.size, 3u);
    } else {
      EXPECT_EQ(error_of(entry), row.refusal) << row.why;
    }
  }
}

TEST_F(AttachmentStoreTest, NotesReportTheSizeOfTheirNoteNow) {
  const std::string id = new_uuid_text();
  // The record claims 5 bytes, but a note's size is read from its "note.md" file, which is 1,000
  // bytes here.
  plant(record_text(id, "x.md", "text/markdown", 5, "markdown"), "note.md", std::string(1'000, 'n'), id);
  auto entry = parse_attachment_record(files_, id);
  ASSERT_TRUE(entry.has_value()) << entry.error();
  EXPECT_EQ(entry->record.size, 1'000u);
  auto loaded = load_attachment(files_, id);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->content.size(), 1'000u);

  // 262,144 bytes (256 KiB) is the largest note accepted. One byte more, a directory, or a
  // symbolic link in its place are all refused.
  write_file(files_ / id / "note.md", std::string(262'144, 'n'));
  EXPECT_TRUE(parse_attachment_record(files_, id).has_value());
  write_file(files_ / id / "note.md", std::string(262'145, 'n'));
  EXPECT_EQ(error_of(parse_attachment_record(files_, id)), texts::kNoteFileInvalid);
  fs::remove(files_ / id / "note.md");
  fs::create_directory(files_ / id / "note.md");
  EXPECT_EQ(error_of(parse_attachment_record(files_, id)), texts::kNoteFileInvalid);
  fs::remove(files_ / id / "note.md");
  fs::create_symlink("/etc/hostname", files_ / id / "note.md");
  EXPECT_EQ(error_of(parse_attachment_record(files_, id)), texts::kNoteFileInvalid);
  fs::remove(files_ / id / "note.md");
  // With no note at all, the error is the system's own text rather than one of the store's texts.
  EXPECT_FALSE(error_of(parse_attachment_record(files_, id)).empty());  // the system's own words

  const std::string named_txt = new_uuid_text();
  // A markdown kind on a ".txt" name is refused by the kind check.
  plant(record_text(named_txt, "x.txt", "text/markdown", 5, "markdown"), "note.md", std::string(5, 'n'), named_txt);
  EXPECT_EQ(error_of(parse_attachment_record(files_, named_txt)), texts::kAttachmentKindInvalid);
}

TEST_F(AttachmentStoreTest, ContentMustHaveTheRecordedSize) {
  const std::string id = plant_document(10, true);
  ASSERT_TRUE(load_attachment(files_, id).has_value());
  // Content shorter than recorded reports a size change. Content longer than recorded is refused
  // with the over-limit text instead.
  write_file(files_ / id / "original", std::string(9, 'x'));
  EXPECT_EQ(error_of(load_attachment(files_, id)), texts::kAttachmentSizeChanged);
  write_file(files_ / id / "original", std::string(11, 'x'));
  EXPECT_EQ(error_of(load_attachment(files_, id)), texts::kFileOverLimit);

  // 8,388,608 bytes (8 MiB) loads. 8,388,609 bytes is too large, even though the record still says
  // 8 MiB.
  const std::string full = plant_document(8'388'608, true);
  ASSERT_TRUE(load_attachment(files_, full).has_value());
  write_file(files_ / full / "original", std::string(8'388'609, 'x'));
  EXPECT_EQ(error_of(load_attachment(files_, full)), texts::kAttachmentTooLarge);

  fs::remove(files_ / id / "original");
  // A link to another attachment's content is refused as not a regular file.
  fs::create_symlink(files_ / full / "original", files_ / id / "original");
  EXPECT_EQ(error_of(load_attachment(files_, id)), texts::kNotARegularFile);
}

TEST_F(AttachmentStoreTest, OnlyCanonicalFoldersAreAttachments) {
  const std::string id = plant_document(7);
  std::string upper = new_uuid_text();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string braced = "{" + new_uuid_text() + "}";
  for (const std::string& odd : {upper, braced}) {
    // Upper-case and braced ids fail the canonical-id check even though a well-formed record
    // exists in their folder.
    plant(record_text(odd, "a.txt", "text/plain", 1, "document"), "original", "x", odd);
    EXPECT_EQ(error_of(parse_attachment_record(files_, odd)), texts::kFileIdInvalid) << odd;
  }
  // The staging-named folder, the non-UTF-8 folder name and the stray file are all skipped by the
  // count, leaving one attachment of 7 bytes.
  plant(record_text("x", "a.txt", "text/plain", 1, "document"), "original", "x", ".incoming-Ab3dE9");
  fs::create_directory(files_ / "\xff\xfe");
  write_file(files_ / "stray.txt", "x");
  auto totals = count_chat_attachments(files_);
  ASSERT_TRUE(totals.has_value()) << totals.error();
  EXPECT_EQ(totals->count, 1u);
  EXPECT_EQ(totals->bytes, 7u);

  // A link named like an attachment is not one, and like any bad attachment stops the count.
  const std::string linked = new_uuid_text();
  // A symbolic link to a real attachment, named like one, is refused and makes the whole count
  // fail.
  fs::create_directory_symlink(files_ / id, files_ / linked);
  EXPECT_EQ(error_of(parse_attachment_record(files_, linked)), texts::kAttachmentNotInChat);
  EXPECT_EQ(error_of(count_chat_attachments(files_)), texts::kAttachmentNotInChat);
  EXPECT_EQ(error_of(parse_attachment_record(files_, new_uuid_text())), texts::kAttachmentNotInChat);
  EXPECT_EQ(error_of(load_attachment(files_, "a.txt")), texts::kFileIdInvalid);
}

TEST_F(AttachmentStoreTest, OneDamagedAttachmentStopsCountsAndImports) {
  plant_document(7);
  const std::string damaged = new_uuid_text();
  // The record's id differs from its folder's name, which damages this attachment.
  plant(record_text(new_uuid_text(), "a.txt", "text/plain", 1, "document"), "original", "x", damaged);
  EXPECT_EQ(error_of(count_chat_attachments(files_)), texts::kAttachmentRecordInvalid);
  const auto before = listing();
  const std::vector<NewAttachment> one{text_file("b.txt", "b")};
  // The import counts first, so the damaged record also refuses it, and the listing is unchanged.
  EXPECT_EQ(error_of(import_attachments(files_, one)), texts::kAttachmentRecordInvalid);
  EXPECT_EQ(listing(), before);
  // A missing folder cannot be counted, which is a different error from an empty one.
  EXPECT_EQ(error_of(count_chat_attachments(files_ / "missing")), texts::kChatStorageUncheckable);
}

TEST_F(AttachmentStoreTest, AChatHoldsAtMost64Attachments) {
  for (int i = 0; i < 63; ++i) plant_document(1);
  const auto before = listing();
  const std::vector<NewAttachment> two{text_file("a.txt", "a"), text_file("b.txt", "b")};
  // 63 + 2 = 65 exceeds 64, so the whole import is refused and neither item is written.
  EXPECT_EQ(error_of(import_attachments(files_, two)), texts::kChatAttachmentsFull);
  EXPECT_EQ(listing(), before);

  const std::vector<NewAttachment> one{text_file("a.txt", "a")};
  // 63 + 1 = 64 fits exactly. The next single item is then refused.
  ASSERT_TRUE(import_attachments(files_, one).has_value());
  EXPECT_EQ(count_chat_attachments(files_)->count, 64u);
  EXPECT_EQ(error_of(import_attachments(files_, one)), texts::kChatAttachmentsFull);
}

TEST_F(AttachmentStoreTest, AChatHoldsAtMost96MiB) {
  // Eleven full 8 MiB documents total 92,274,688 bytes. Adding the 1-byte extra and one more 8 MiB
  // item makes 100,663,297, one byte over 96 MiB.
  for (int i = 0; i < 11; ++i) plant_document(8'388'608);
  const std::vector<NewAttachment> full{text_file("a.txt", std::string(8'388'608, 'a'))};
  const std::string extra = plant_document(1);
  const auto before = listing();
  EXPECT_EQ(error_of(import_attachments(files_, full)), texts::kChatAttachmentsFull);  // 100,663,297 bytes
  EXPECT_EQ(listing(), before);

  // Without the extra, 11 + 1 full items make exactly 96 MiB (100,663,296 bytes), which is
  // accepted.
  fs::remove_all(files_ / extra);
  ASSERT_TRUE(import_attachments(files_, full).has_value());  // exactly 100,663,296
  EXPECT_EQ(count_chat_attachments(files_)->bytes, 100'663'296u);
}

TEST_F(AttachmentStoreTest, ItemsTheReadersWouldRefuseAreNeverWritten) {
  struct Row {
    const char* why;
    NewAttachment item;
    std::string_view refusal;
  };
  const std::vector<Row> table{
      {"a slash in the name", text_file("a/b.txt", "x"), texts::kAttachmentRecordInvalid},
      {"over 8 MiB", text_file("a.txt", std::string(8'388'609, 'x')), texts::kAttachmentTooLarge},
      {"a note over 256 KiB", NewAttachment{"a.md", std::string(262'145, 'x'), "markdown", "text/markdown"},
       texts::kNoteFileInvalid},
      {"a kind unlike the name", NewAttachment{"a.png", "x", "document", "image/png"}, texts::kAttachmentKindInvalid},
      {"an unsupported name", text_file("a.exe", "x"), texts::kUnsupportedFormat},
  };
  for (const Row& row : table) {
    // A valid first item comes before each bad one. The folder stays empty, so every item is
    // checked before anything is written.
    const std::vector<NewAttachment> items{text_file("first.txt", "fine"), row.item};
    EXPECT_EQ(error_of(import_attachments(files_, items)), row.refusal) << row.why;
    EXPECT_TRUE(fs::is_empty(files_)) << row.why;
  }
}

TEST_F(AttachmentStoreTest, AFailureAtAnyStepLeavesTheFolderAsItWas) {
  plant_document(3, true);
  const auto before = listing();
  const std::vector<NewAttachment> items{text_file("a.txt", "aaa"), text_file("b.txt", "bbbb"),
                                         NewAttachment{"c.md", "ccccc", "markdown", "text/markdown"}};
  // These five steps happen once per item. The flush_files step happens once for the whole import,
  // so it is tested only with item 0.
  const std::vector<ImportStep> staging{ImportStep::stage_folder, ImportStep::write_content, ImportStep::write_record,
                                        ImportStep::flush_staged, ImportStep::move_into_place};
  struct Case {
    ImportStep step;
    std::size_t item;
  };
  // One flush_files case plus five steps times three items gives 16 cases.
  std::vector<Case> cases{{ImportStep::flush_files, 0}};
  for (ImportStep step : staging) {
    for (std::size_t item = 0; item < 3; ++item) cases.push_back({step, item});
  }
  for (const Case& at : cases) {
    std::size_t reached = 0;
    // The hook sees every step with its item index. It fails only at the chosen one, and counts
    // that it got there exactly once.
    const ImportFault fault = [&](ImportStep step, std::size_t item) -> Status {
      if (step != at.step || item != at.item) return {};
      ++reached;
      return fail("injected");
    };
    auto result = import_attachments(files_, items, fault);
    const std::string where = "step " + std::to_string(static_cast<int>(at.step)) + ", item " + std::to_string(at.item);
    // A count of 1 proves the import reached the chosen step before failing, so the unchanged
    // listing checked below is meaningful.
    ASSERT_EQ(reached, 1u) << where;
    const std::string error = error_of(result);
    EXPECT_TRUE(error == texts::kChatFileCreateFailed || error == texts::kFileWriteFailed ||
                error == texts::kAttachmentSaveFailed)
        << where << ": " << error;
    EXPECT_EQ(listing(), before) << where;
  }
  // A move that fails moves nothing more, and what moved before it is taken back.
  auto rename_error = import_attachments(files_, items, [](ImportStep step, std::size_t item) -> Status {
    return step == ImportStep::move_into_place && item == 2 ? Status(fail("injected")) : Status{};
  });
  EXPECT_EQ(error_of(rename_error), texts::kAttachmentSaveFailed);
  EXPECT_EQ(listing(), before);
}

TEST_F(AttachmentStoreTest, TwoImportsRacingForTheLastPlaceAdmitOne) {
  // Five rounds, each starting from a freshly made folder holding 63 attachments, with one place
  // left.
  for (int round = 0; round < 5; ++round) {
    fs::remove_all(files_);
    fs::create_directory(files_);
    for (int i = 0; i < 63; ++i) plant_document(1);
    // The barrier releases both threads together, so both imports run at the same moment for the
    // last place.
    std::barrier start(2);
    std::array<Result<Json>, 2> results;
    const auto import_one = [&](int which) {
      const std::vector<NewAttachment> one{text_file(std::to_string(which) + ".txt", "x")};
      start.arrive_and_wait();
      results[which] = import_attachments(files_, one);
    };
    std::jthread first(import_one, 0);
    std::jthread second(import_one, 1);
    first.join();
    second.join();
    // Exactly one of the two results succeeds, and the other is the full-chat refusal.
    EXPECT_NE(results[0].has_value(), results[1].has_value()) << "round " << round;
    const auto& refused = results[0] ? results[1] : results[0];
    EXPECT_EQ(error_of(refused), texts::kChatAttachmentsFull);
    EXPECT_EQ(count_chat_attachments(files_)->count, 64u);
  }
}

TEST_F(AttachmentStoreTest, APoisonedLockRefusesImports) {
  const fs::path files = files_;
  // EXPECT_EXIT runs this block in a child process, so the lock's state after the throw cannot
  // affect other tests.
  EXPECT_EXIT(
      {
        try {
          // The exception leaves while the lock is held, which the test's name calls poisoning.
          // Imports after that answer the saving-unavailable error and write nothing.
          auto held = attachment_lock().lock();
          throw 1;
        } catch (int) {
        }
        const std::vector<NewAttachment> one{text_file("a.txt", "x")};
        auto result = import_attachments(files, one);
        std::_Exit(!result && result.error() == texts::kAttachmentSavingUnavailable && fs::is_empty(files) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(AttachmentStoreTest, MetadataOfAListStopsAtTheFirstFailure) {
  const std::string a = plant_document(1);
  const std::string b = plant_document(2);
  // Ids are checked in list order. b and a pass, and "not-an-id" fails before the unknown uuid
  // after it is looked up.
  const std::vector<std::string> ids{b, a, "not-an-id", new_uuid_text()};
  EXPECT_EQ(error_of(attachment_metadata_json(files_, ids)), texts::kFileIdInvalid);
  // Here the unknown uuid comes first, so not-in-chat is reported and the malformed id is never
  // reached.
  const std::vector<std::string> missing{b, new_uuid_text(), "not-an-id"};
  EXPECT_EQ(error_of(attachment_metadata_json(files_, missing)), texts::kAttachmentNotInChat);
  // An empty list of ids gives an empty array, not an error.
  auto none = attachment_metadata_json(files_, std::vector<std::string>{});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, Json::array());
}

}  // namespace
}  // namespace quarvel
