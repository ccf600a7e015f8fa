#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include "local_agent_files/images/image_decoder_child.hpp"
#include "support/test_env.hpp"

namespace quarvel::test {
namespace {

std::filesystem::path g_root;

std::filesystem::path create_root() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/quarvel-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  return pattern;
}

void isolate_environment(const std::filesystem::path& root) {
  auto set = [&](const char* name, const std::filesystem::path& path) {
    std::filesystem::create_directories(path);
    setenv(name, path.c_str(), 1);
  };
  set("HOME", root / "home");
  set("XDG_CONFIG_HOME", root / "home/.config");
  set("XDG_DATA_HOME", root / "home/.local/share");
  set("XDG_CACHE_HOME", root / "home/.cache");
  set("XDG_STATE_HOME", root / "home/.local/state");
  set("XDG_RUNTIME_DIR", root / "runtime");
  std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
  set("QUARVEL_PROFILE_DIR", root / "profile");
  // Nothing a test starts may reach the maker's real service: the discard port on loopback
  // unless a test points the address at its own stand-in.
  setenv("QUARVEL_SERVICE_BASE", "http://127.0.0.1:9/", 1);
}

}  // namespace

const std::filesystem::path& test_root() { return g_root; }

std::filesystem::path make_temp_dir(const std::string& hint) {
  static std::atomic<int> counter{0};
  auto path = g_root / "tmp" / (hint + "-" + std::to_string(counter++));
  std::filesystem::create_directories(path);
  return path;
}

}  // namespace quarvel::test

int main(int argc, char** argv) {
  // The image checks start this program again as their decoder child, as they start the
  // application and the command host.
  if (argc > 1 && argv[1] == quarvel::kImageDecodeSwitch) return quarvel::run_image_decoder_child();
  // A death test run in a fresh copy of this program ends with _exit: it works in the root and
  // environment of the run that started it, which removes the root.
  bool death_test_copy = false;
  for (int i = 1; i < argc; ++i) {
    death_test_copy = death_test_copy || std::string_view(argv[i]).starts_with("--gtest_internal_run_death_test");
  }
  testing::InitGoogleMock(&argc, argv);
  const char* inherited_root = std::getenv("QUARVEL_TEST_ROOT");
  if (death_test_copy && inherited_root != nullptr) {
    quarvel::test::g_root = inherited_root;
    return RUN_ALL_TESTS();
  }
  quarvel::test::g_root = quarvel::test::create_root();
  quarvel::test::isolate_environment(quarvel::test::g_root);
  setenv("QUARVEL_TEST_ROOT", quarvel::test::g_root.c_str(), 1);
  int rc = RUN_ALL_TESTS();
  if (std::getenv("QUARVEL_KEEP_TEST_ROOT") == nullptr) {
    std::error_code ignored;
    std::filesystem::remove_all(quarvel::test::g_root, ignored);
  }
  return rc;
}
