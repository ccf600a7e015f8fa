// Attachments in whole turns: files picked through the scripted open dialog of the command
// host, then sent with a message; the model gateway stand-in shows what the model was given.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/hashes.hpp"
#include "common/ids.hpp"
#include "local_agent/turn/turn_host_fixture.hpp"
#include "local_agent_files/images/test_images.hpp"
#include "support/test_files.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;

class AttachmentTurns : public test::TurnHost {
 protected:
  // Picks the user's files of these names and bytes through the open dialog; their ids.
  std::vector<std::string> pick(const std::vector<std::pair<std::string, std::string>>& files) {
    Json chosen = Json::array();
    for (const auto& [name, bytes] : files) {
      test::write_file(user_ / name, bytes);
      chosen.push_back((user_ / name).string());
    }
    EXPECT_TRUE(host_->answer(host_->host("dialog", Json{{"kind", "open_files"}, {"answer", chosen}, {"hold", false}})));
    const Json picked =
        host_->run("local_agent_pick_files", Json{{"accessId", access_}, {"workspaceId", workspace_}, {"sessionId", chat_}})
            .value_or(Json{{"err", "no answer in time"}});
    std::vector<std::string> ids;
    if (!picked.contains("ok")) {
      ADD_FAILURE() << picked;
      return ids;
    }
    for (const Json& record : picked["ok"]) ids.push_back(record["id"].get<std::string>());
    return ids;
  }

  // Sends the message with these attachments and waits for its answer.
  Json send_with(const std::string& text, const std::vector<std::string>& attachment_ids) {
    Json args = send_args(text, new_uuid_text());
    args["attachmentIds"] = attachment_ids;
    return answer(host_->call("local_agent_send", args));
  }

  const fs::path user_ = test::make_temp_dir("user files");
};

// The data URL's type and the first bytes it holds.
std::string url_start(const Json& part) {
  const std::string url = part["image_url"]["url"].get<std::string>();
  const auto comma = url.find(',');
  if (comma == std::string::npos) return url;
  return url.substr(0, comma + 1) + base64_decode(url.substr(comma + 1)).value_or("?").substr(0, 3);
}

TEST_F(AttachmentTurns, TwoImagesReachTheModelAndThreeAreRefused) {
  const std::string photo = test::png_file(test::flat_rows(300, 200, {200, 120, 40, 255}));
  const std::vector<std::string> ids = pick({{"一.png", photo}, {"二.png", photo}, {"三.png", photo}});
  ASSERT_EQ(ids.size(), 3u);

  EXPECT_EQ(send_with("看图", {ids[0], ids[1]})["ok"], nullptr);
  auto bodies = gateway_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  const Json& content = bodies[0]["messages"].back()["content"];
  ASSERT_TRUE(content.is_array()) << content;
  ASSERT_EQ(content.size(), 3u);
  EXPECT_EQ(content[0]["type"], "text");
  EXPECT_NE(content[0]["text"].get<std::string>().find("一.png"), std::string::npos) << content[0];
  for (const int image : {1, 2}) {
    EXPECT_EQ(content[image]["type"], "image_url");
    EXPECT_EQ(url_start(content[image]), "data:image/png;base64,\x89PN");
  }

  const Json refused = send_with("看图", ids);
  EXPECT_EQ(refused.value("err", Json()), "每条消息最多附两张图片，请分次发送") << refused;
  EXPECT_EQ(gateway_bodies().size(), 1u) << "the refused message reaches no model";
}

}  // namespace
}  // namespace quarvel
