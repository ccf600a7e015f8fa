// The credential entry, the in-memory store, and the Secret Service store inside a
// throw-away keyring.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/credential_store.hpp"
#include "platform/credential_store_libsecret.hpp"
#include "platform/credential_store_memory.hpp"
#include "support/error_of.hpp"
#include "support/keyring_session.hpp"
#include "support/page_texts.hpp"
#include "support/process_runner.hpp"
#include "support/test_env.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;

// The entry pairs the store with the fixed session service and the given account, and building it
// touches no stored entries, so the store's size stays 0.
TEST(CredentialEntry, NamesOneCredentialOfTheSessionService) {
  auto store = std::make_shared<MemoryCredentialStore>();
  auto entry = open_credential_entry(store, "a1b2");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->service(), "com.quarvel.derudav.session");
  EXPECT_EQ(entry->account(), "a1b2");
  EXPECT_EQ(store->size(), 0u) << "opening reads and writes nothing";

  // An empty account, one with a NUL in its middle (the explicit length 3 keeps it), and a lone
  // high byte are each refused with the same text as a missing store.
  for (const std::string& bad : {std::string(), std::string("a\0b", 3), std::string("\xff")}) {
    EXPECT_EQ(test::error_of(open_credential_entry(store, bad)), test::texts::kCredentialStoreUnavailable);
  }
  // A null store is refused when the entry is opened, not on its first read or write.
  EXPECT_EQ(test::error_of(open_credential_entry(nullptr, "a1b2")), test::texts::kCredentialStoreUnavailable);
}

TEST(CredentialEntry, ReadsWritesAndRemovesItsOwnCredentialOnly) {
  auto store = std::make_shared<MemoryCredentialStore>();
  auto entry = open_credential_entry(store, "one");
  auto other = open_credential_entry(store, "two");
  ASSERT_TRUE(entry && other);
  // A credential that was never written reads as a successful empty optional, not as an error.
  EXPECT_EQ(entry->read(), Result<std::optional<std::string>>(std::nullopt));
  ASSERT_TRUE(entry->write("sessionId=a"));
  // A second write to the same account replaces the first, so the read below sees only
  // "sessionId=b".
  ASSERT_TRUE(entry->write("sessionId=b"));
  EXPECT_EQ(entry->read(), Result<std::optional<std::string>>("sessionId=b"));
  // "two" shares the store yet sees nothing, because entries are kept apart by account.
  EXPECT_EQ(other->read(), Result<std::optional<std::string>>(std::nullopt));
  ASSERT_TRUE(entry->remove());
  ASSERT_TRUE(entry->remove()) << "removing what is not there succeeds";
  EXPECT_EQ(entry->read(), Result<std::optional<std::string>>(std::nullopt));

  // Each failure switch affects only its own operation, and the entry passes the store's text
  // through unchanged: read gives "locked", write "refused", remove "denied".
  store->fail_reads("locked");
  store->fail_writes("refused");
  store->fail_removes("denied");
  EXPECT_EQ(test::error_of(entry->read()), "locked");
  EXPECT_EQ(test::error_of(entry->write("x")), "refused");
  EXPECT_EQ(test::error_of(entry->remove()), "denied");
}

// Runs the disabled keyring checks below in a session bus of their own with a freshly
// unlocked keyring in a throw-away home, so no real keyring is ever touched.
TEST(LibsecretCredentialStore, WritesReadsAndRemovesInAnUnlockedKeyring) {
  // Skips, naming the tool, when the keyring session cannot be built on this machine.
  if (auto missing = test::missing_keyring_tool()) GTEST_SKIP() << *missing << " is not installed";
  // Runs the LibsecretInKeyring tests of this binary inside that session with a 20 s limit; the
  // run must finish, exit 0 and report two passes, one for each test of that fixture below, so a
  // run that leaves either out fails here.
  auto result = test::run_in_keyring_session("LibsecretInKeyring.*", 20s);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("[  PASSED  ] 2 tests"), std::string::npos) << result.out;
}

class LibsecretInKeyring : public ::testing::Test {
 protected:
  std::shared_ptr<CredentialStore> store_ = make_libsecret_credential_store(5s);
  const std::string service_{kCredentialService};
};

TEST_F(LibsecretInKeyring, DISABLED_KeepsOneSecretPerServiceAndAccount) {
  using Read = Result<std::optional<std::string>>;
  EXPECT_EQ(store_->read(service_, "acc-1"), Read(std::nullopt));
  ASSERT_TRUE(store_->write(service_, "acc-1", "sessionId=first")) << "write";
  EXPECT_EQ(store_->read(service_, "acc-1"), Read("sessionId=first"));
  ASSERT_TRUE(store_->write(service_, "acc-1", "sessionId=second"));
  EXPECT_EQ(store_->read(service_, "acc-1"), Read("sessionId=second")) << "replaced, not added";
  EXPECT_EQ(store_->read(service_, "acc-2"), Read(std::nullopt));
  // The same account under another service is not found: a secret is keyed by the pair.
  EXPECT_EQ(store_->read("another.service", "acc-1"), Read(std::nullopt));
  ASSERT_TRUE(store_->write(service_, "acc-2", "sessionId=other"));
  ASSERT_TRUE(store_->remove(service_, "acc-1"));
  EXPECT_EQ(store_->read(service_, "acc-1"), Read(std::nullopt));
  EXPECT_EQ(store_->read(service_, "acc-2"), Read("sessionId=other"));
  EXPECT_TRUE(store_->remove(service_, "acc-1")) << "nothing to remove is fine";
}

// Locks the default collection straight through libsecret after the write, so the store's next
// calls meet a locked keyring.
TEST_F(LibsecretInKeyring, DISABLED_ALockedKeyringIsAnErrorNotAPrompt) {
  ASSERT_TRUE(store_->write(service_, "acc-locked", "sessionId=kept"));
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr);
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr);
  // The lock call takes a list of objects; the list only points at the collection, so it is freed
  // first and the references are dropped after.
  GList* objects = g_list_append(nullptr, collection);
  secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
  // The streamed message is evaluated only when the assertion fails, that is when error is set, so
  // error->message is never read through null.
  ASSERT_EQ(error, nullptr) << error->message;
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(service);

  // Under the lock a read must fail with "locked" in its text rather than return the empty
  // optional of a missing secret; write fails the same way and remove fails too.
  auto read = store_->read(service_, "acc-locked");
  ASSERT_FALSE(read.has_value()) << "a locked secret is not 'not found'";
  EXPECT_NE(read.error().find("locked"), std::string::npos) << read.error();
  auto write = store_->write(service_, "acc-locked", "sessionId=new");
  ASSERT_FALSE(write.has_value());
  EXPECT_NE(write.error().find("locked"), std::string::npos) << write.error();
  EXPECT_FALSE(store_->remove(service_, "acc-locked").has_value());
}

}  // namespace
}  // namespace quarvel
