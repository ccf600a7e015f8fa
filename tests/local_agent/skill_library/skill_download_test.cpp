// Fetching a library file from the skill library's stand-in for rows a test makes up, so
// the digest can match what is served: the cap, the digest, UTF-8, and the library address.
#include "local_agent/skill_library/skill_download.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "common/hashes.hpp"
#include "services/fake_services.hpp"
#include "services/skill_library_host.hpp"
#include "support/error_of.hpp"
#include "support/scoped_env.hpp"
#include "support/skill_texts.hpp"

namespace quarvel {
namespace {

namespace texts = test::texts;

// Each test gets a loopback service host with the library served under skill-library/, and
// QUARVEL_SKILL_LIBRARY_BASE points there while the fixture lives. The constructor throws if no
// port can be bound, and holds are released before the host stops.
class SkillDownload : public ::testing::Test {
 protected:
  SkillDownload() {
    library_ = fake::add_skill_library_host(services_);
    if (!services_.start()) throw std::runtime_error("cannot bind a loopback port");
    base_ = std::make_unique<test::ScopedEnv>("QUARVEL_SKILL_LIBRARY_BASE", services_.base_url() + "skill-library/");
  }
  ~SkillDownload() override {
    library_->release_holds();
    services_.stop();
  }

  // A row whose pinned digest is that of `body`, served as "test.md".
  Result<std::string> download(const std::string& body, fake::FileReply reply = {}) {
    // The pinned digest is taken from the very body served. So any refusal below comes from the
    // size cap or the UTF-8 check, never from a digest mismatch.
    digest_ = sha256_hex(body);
    reply.body = body;
    library_->serve("test.md", reply);
    return download_library_skill(CatalogueSkill{"library:test", "测试", "测试用", "test.md", digest_, ""});
  }

  fake::ServiceHost services_;
  std::shared_ptr<fake::FileHost> library_;
  std::unique_ptr<test::ScopedEnv> base_;
  std::string digest_;
};

TEST_F(SkillDownload, ReadsAFileOfExactlyTheLimitWhateverItsPieces) {
  const std::string body(65'536, 'k');
  // 65,536 bytes pass whether sent with a length in 1000-byte chunks or without one in 7-byte
  // chunks. Blanks and CR LF come back untouched.
  EXPECT_EQ(download(body, {.chunk_bytes = 1000}), body);
  EXPECT_EQ(download(body, {.content_length = false, .chunk_bytes = 7}), body);
  EXPECT_EQ(download("  不去空白\r\n"), "  不去空白\r\n");
}

TEST_F(SkillDownload, RefusesTheByteOverTheLimitEvenUnderAMatchingDigest) {
  EXPECT_EQ(test::error_of(download(std::string(65'537, 'k'))), texts::kSkillFileTooLarge);
  // Without a length and in 65,536-byte chunks, the first chunk fills the cap exactly and the
  // second takes the total past it.
  EXPECT_EQ(test::error_of(download(std::string(1'000'000, 'k'), {.content_length = false, .chunk_bytes = 65'536})),
            texts::kSkillFileTooLarge);
}

TEST_F(SkillDownload, RefusesInvalidUtf8UnderAMatchingDigestWithTheDecodersText) {
  // "学习" is six UTF-8 bytes, so the cut-off sequence starts at byte 6, counting from zero. In
  // "ok\xFF" the bad byte is byte 2.
  EXPECT_EQ(test::error_of(download("学习\xE5\xAD")), "invalid utf-8 sequence at byte 6");
  EXPECT_EQ(test::error_of(download(std::string("ok\xFF", 3))), "invalid utf-8 sequence at byte 2");
}

TEST_F(SkillDownload, TakesItsAddressFromTheConfiguredBase) {
  const CatalogueSkill row{"library:test", "测试", "测试用", "test.md", "", ""};
  struct Case {
    const char* base;
    const char* address;  // null: refused
  };
  const Case cases[] = {
      {"https://raw.example.com/skills/v1/", "https://raw.example.com/skills/v1/test.md"},
      {"http://127.0.0.1:8080/lib/", "http://127.0.0.1:8080/lib/test.md"},
      {"http://localhost/", "http://localhost/test.md"},
      {"http://[::1]/", "http://[::1]/test.md"},
      {"http://raw.example.com/skills/", nullptr},
      {"ftp://127.0.0.1/", nullptr},
      {"not an address ", nullptr},
  };
  // https is taken for any host, plain http only for a loopback host. Other schemes, and text that
  // is not an address, are refused with the download-failed text. The address is the base with the
  // row's file name appended, and each case's ScopedEnv overrides the fixture's base for that
  // iteration.
  for (const Case& c : cases) {
    test::ScopedEnv base("QUARVEL_SKILL_LIBRARY_BASE", c.base);
    auto address = library_file_address(row);
    if (c.address != nullptr) {
      ASSERT_TRUE(address.has_value()) << c.base;
      EXPECT_EQ(address->text(), c.address);
    } else {
      EXPECT_EQ(test::error_of(address), texts::kSkillDownloadFailed) << c.base;
    }
  }
}

}  // namespace
}  // namespace quarvel
