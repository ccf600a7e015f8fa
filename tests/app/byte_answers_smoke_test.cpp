// Byte answers in the real application: the page previews produced files of 0 bytes, six
// bytes from 0x00 to 0xFF, 10 MiB and one byte more through the bridge; what arrives must be
// an ArrayBuffer of the very bytes (a digest made in the page), and errors come as before.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "app/page_app.hpp"
#include "common/clock.hpp"
#include "common/hashes.hpp"
#include "common/ids.hpp"
#include "local_agent_store/turns.hpp"
#include "support/test_env.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLargestPreview = 10'485'760;

class ByteAnswersApp : public test::PageApp {
 protected:
  ByteAnswersApp() : PageApp("byte_answers_page.js") {
    big_.resize(kLargestPreview);
    std::mt19937_64 random(7);
    for (char& byte : big_) byte = static_cast<char>(random());
  }

  // One finished turn of the workspace's one chat that presented the files below from the
  // chat's outputs folder, written as the agent's run writes them.
  void write_turn(const std::string& workspace) {
    auto found = only_chat_outputs(workspace);
    ASSERT_TRUE(found.has_value()) << found.error();
    AccountConnection& agent = *found->agent;
    const std::string& chat = found->chat;
    const fs::path& outputs = found->outputs;
    const Clock& clock = system_clock_source();
    const std::string turn = new_uuid_text();
    auto begun = begin_turn(agent, clock, workspace, chat, turn, "把文件给我", Json::array());
    ASSERT_TRUE(begun.has_value() && *begun);
    for (const auto& [name, bytes] : files()) {
      std::ofstream(outputs / name, std::ios::binary) << bytes;
      Json value{{"at", 1}, {"contentOffset", 0}, {"name", "present_file"}, {"operationId", new_uuid_text()},
                 {"status", "completed"}};
      value["result"] = Json{{"bytes", bytes.size()}, {"location", "output"}, {"path", name}, {"projectId", nullptr}};
      ASSERT_TRUE(insert_tool_event(agent, workspace, chat, turn, write_json(value)).has_value());
    }
    ASSERT_TRUE(finish_turn(agent, clock, workspace, chat, turn, "completed", std::nullopt).has_value());
  }

  std::vector<std::pair<std::string, std::string>> files() const {
    return {{"empty.bin", ""},
            {"few.bin", std::string("\x00\xff\x01\x7f\x80\x0a", 6)},
            {"big.bin", big_},
            {"over.bin", big_ + "x"}};
  }

  std::string big_;
};

TEST_F(ByteAnswersApp, DISABLED_InKeyringPreviewsArriveAsTheSameBytes) {
  auto app = launch("signed-in");
  const auto reported = results_after_opened(*app, [this] { write_turn("w1"); });
  ASSERT_TRUE(reported);
  const Json& results = *reported;
  const auto arrived = [](std::size_t bytes, const Json& hex, const std::string& sha256) {
    return Json{{"type", "[object ArrayBuffer]"}, {"bytes", bytes}, {"hex", hex}, {"sha256", sha256}};
  };
  EXPECT_EQ(results["empty.bin"],
            arrived(0, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  EXPECT_EQ(results["few.bin"], arrived(6, "00ff017f800a", sha256_hex(std::string("\x00\xff\x01\x7f\x80\x0a", 6))));
  EXPECT_EQ(results["big.bin"], arrived(kLargestPreview, nullptr, sha256_hex(big_)));
  EXPECT_EQ(results["over.bin"], (Json{{"error", "文件超过本次读取上限。"}}));
  EXPECT_EQ(results["missing"], (Json{{"error", "在当前对话中找不到这个文件"}}));
  end(*app);
}

TEST(ByteAnswersSmoke, PreviewsArriveAsTheSameBytes) {
  test::run_page_test_in_keyring("ByteAnswersApp.DISABLED_InKeyringPreviewsArriveAsTheSameBytes");
}

}  // namespace
}  // namespace quarvel
