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
#include "support/process_runner.hpp"
#include "support/test_env.hpp"
#include "support/error_of.hpp"
#include "support/page_texts.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;

TEST(CredentialEntry, NamesOneCredentialOfTheSessionService) {
  auto store = std::make_shared<MemoryCredentialStore>();
  auto entry = open_credential_entry(store, "a1b2");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->service(), "com.quarvel.derudav.session");
  EXPECT_EQ(entry->account(), "a1b2");
  EXPECT_EQ(store->size(), 0u) << "opening reads and writes nothing";

  for (const std::string& bad : {std::string(), std::string("a\0b", 3), std::string("\xff")}) {
    EXPECT_EQ(test::error_of(open_credential_entry(store, bad)), test::texts::kCredentialStoreUnavailable);
  }
  EXPECT_EQ(test::error_of(open_credential_entry(nullptr, "a1b2")), test::texts::kCredentialStoreUnavailable);
}

TEST(CredentialEntry, ReadsWritesAndRemovesItsOwnCredentialOnly) {
  auto store = std::make_shared<MemoryCredentialStore>();
  auto entry = open_credential_entry(store, "one");
  auto other = open_credential_entry(store, "two");
  ASSERT_TRUE(entry && other);
  EXPECT_EQ(entry->read(), Result<std::optional<std::string>>(std::nullopt));
  ASSERT_TRUE(entry->write("sessionId=a"));
  ASSERT_TRUE(entry->write("sessionId=b"));
  EXPECT_EQ(entry->read(), Result<std::optional<std::string>>("sessionId=b"));
  EXPECT_EQ(other->read(), Result<std::optional<std::string>>(std::nullopt));
  ASSERT_TRUE(entry->remove());
  ASSERT_TRUE(entry->remove()) << "removing what is not there succeeds";
  EXPECT_EQ(entry->read(), Result<std::optional<std::string>>(std::nullopt));

  store->fail_reads("locked");
  store->fail_writes("refused");
  store->fail_removes("denied");
  EXPECT_EQ(test::error_of(entry->read()), "locked");
  EXPECT_EQ(test::error_of(entry->write("x")), "refused");
  EXPECT_EQ(test::error_of(entry->remove()), "denied");
}

std::optional<std::filesystem::path> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    auto end = rest.find(':');
    std::filesystem::path candidate = std::filesystem::path(rest.substr(0, end)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// Runs the disabled keyring checks below in a session bus of their own with a freshly
// unlocked keyring in a throw-away home, so no real keyring is ever touched.
TEST(LibsecretCredentialStore, WritesReadsAndRemovesInAnUnlockedKeyring) {
  for (const char* needed : {"dbus-run-session", "gnome-keyring-daemon"}) {
    if (!find_program(needed)) GTEST_SKIP() << needed << " is not installed";
  }
  auto timeout = find_program("timeout");
  auto env = find_program("env");
  ASSERT_TRUE(timeout && env);
  const auto home = test::make_temp_dir("keyring-home");
  std::filesystem::create_directories(home / "share");
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string script =
      "echo throwaway | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
      "exec \"$0\" --gtest_also_run_disabled_tests --gtest_filter='LibsecretInKeyring.*'";
  auto result = test::run_process(
      *timeout,
      {"20", env->string(), "HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "share").string(),
       "XDG_RUNTIME_DIR=" + (home / "run").string(), "DISPLAY=", "dbus-run-session", "--", "sh", "-c", script, self},
      "", test::ProcessOptions{30s, std::nullopt});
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
  EXPECT_EQ(store_->read("another.service", "acc-1"), Read(std::nullopt));
  ASSERT_TRUE(store_->write(service_, "acc-2", "sessionId=other"));
  ASSERT_TRUE(store_->remove(service_, "acc-1"));
  EXPECT_EQ(store_->read(service_, "acc-1"), Read(std::nullopt));
  EXPECT_EQ(store_->read(service_, "acc-2"), Read("sessionId=other"));
  EXPECT_TRUE(store_->remove(service_, "acc-1")) << "nothing to remove is fine";
}

TEST_F(LibsecretInKeyring, DISABLED_ALockedKeyringIsAnErrorNotAPrompt) {
  ASSERT_TRUE(store_->write(service_, "acc-locked", "sessionId=kept"));
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr);
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr);
  GList* objects = g_list_append(nullptr, collection);
  secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
  ASSERT_EQ(error, nullptr) << error->message;
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(service);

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
