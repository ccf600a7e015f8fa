// Attachments in whole turns: files picked through the scripted open dialog of the command
// host, then sent with a message; the model gateway stand-in shows what the model was given.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/hashes.hpp"
#include "common/ids.hpp"
#include "local_agent/turn/turn_host_fixture.hpp"
#include "local_agent_files/images/test_images.hpp"
#include "local_agent_files/office_fixtures.hpp"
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

TEST_F(AttachmentTurns, TheModelReadsAPickedDocumentsPage) {
  const std::vector<std::string> ids = pick({{"报告.docx", test::docx_of(test::document_xml({"第一段", "第二段"}))}});
  ASSERT_EQ(ids.size(), 1u);
  const std::string marker = "[[tool:read_attachment " + Json{{"fileId", ids[0]}}.dump() + "]]";

  Json args = send_args("读一下 " + marker, new_uuid_text());
  args["attachmentIds"] = ids;
  const int call = host_->call("local_agent_send", args);
  EXPECT_EQ(answer(call)["ok"], nullptr);

  const auto tools = tool_events(call);
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]["name"], "read_attachment");
  EXPECT_EQ(tools[1]["status"], "completed");
  EXPECT_EQ(tools[1]["result"], Json({{"fileId", ids[0]}, {"name", "报告.docx"}}));
  const auto bodies = gateway_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  const Json page = Json::parse(test::last_tool_content(bodies[1]), nullptr, false);
  EXPECT_EQ(page.value("name", ""), "报告.docx");
  EXPECT_NE(page.value("text", "").find("第二段"), std::string::npos) << page;
}

// A note the model writes is a new attachment of the chat: its record is the tool's result,
// and the user can save a copy of it through the save dialog.
TEST_F(AttachmentTurns, TheModelWritesANoteTheUserCanSave) {
  const std::string marker =
      "[[tool:write_markdown " + Json{{"name", "复习笔记"}, {"content", "# 第一章\n- 要点"}}.dump() + "]]";
  const int call = send("写个笔记 " + marker, new_uuid_text());
  EXPECT_EQ(answer(call)["ok"], nullptr);

  const auto tools = tool_events(call);
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]["name"], "write_markdown");
  EXPECT_EQ(tools[1]["status"], "completed");
  const Json& record = tools[1]["result"];
  EXPECT_EQ(record.value("name", ""), "复习笔记.md") << record;
  EXPECT_EQ(record.value("kind", ""), "markdown") << record;
  const std::string note = record.value("id", "");
  ASSERT_FALSE(note.empty()) << record;
  const auto bodies = gateway_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(Json::parse(test::last_tool_content(bodies[1]), nullptr, false).value("id", ""), note);

  const fs::path copy = user_ / "复习笔记.md";
  EXPECT_TRUE(host_->answer(host_->host("dialog", Json{{"kind", "save_file"}, {"answer", copy.string()}, {"hold", false}})));
  const Json saved =
      host_->run("local_agent_export_file",
                 Json{{"accessId", access_}, {"workspaceId", workspace_}, {"sessionId", chat_}, {"fileId", note}})
          .value_or(Json{{"err", "no answer in time"}});
  EXPECT_EQ(saved.value("ok", Json()), true) << saved;
  EXPECT_EQ(test::read_file(copy), "# 第一章\n- 要点");
}

// A file of the chat the message did not send is not the model's to read, and nothing is read.
TEST_F(AttachmentTurns, AFileTheMessageDidNotSendIsRefused) {
  const std::vector<std::string> ids = pick({{"私密.txt", "不给模型看"}});
  ASSERT_EQ(ids.size(), 1u);
  const int call = send("读一下 [[tool:read_attachment " + Json{{"fileId", ids[0]}}.dump() + "]]", new_uuid_text());
  EXPECT_EQ(answer(call)["ok"], nullptr);
  const auto tools = tool_events(call);
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[1]["status"], "failed");
  EXPECT_EQ(tools[1]["result"], Json({{"error", "只能读取已在当前对话发送的附件"}}));
  EXPECT_EQ(test::last_tool_content(gateway_bodies().at(1)).find("不给模型看"), std::string::npos);
}

}  // namespace
}  // namespace quarvel
