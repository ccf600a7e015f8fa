// A turn that draws: the model asks for generate_image, the stand-in gateway draws, the
// picture lands in the chat's outputs, and the page's file commands reach it by the tool
// event's reference.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/hashes.hpp"
#include "turn_host_fixture.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;

// Checks that a generate_image tool call in a chat turn saves a picture to the chat's outputs and
// that later file commands find it by reference. The test sends a turn carrying a tool marker and
// checks the started and completed tool events. It checks that exactly one image request reached
// the gateway, keyed by the call's operation id. It then previews and exports the file using only
// turn id and operation id. A second turn runs present_file on the same path, and its own event
// reference must resolve to identical bytes.
class ImageTurn : public test::TurnHost {};

TEST_F(ImageTurn, AGeneratedImageIsSavedAndReachedByItsReference) {
  const std::string turn = new_uuid_text();
  const Json image_arguments{{"prompt", "一只橘猫"}, {"path", "cats/cat.png"}};
  // The bracketed marker asks the scripted model to call the tool with these JSON arguments; send
  // returns the call id that answer and tool_events match on.
  const int call = send("画一只猫 [[tool:generate_image " + image_arguments.dump() + "]]", turn);
  ASSERT_EQ(answer(call), Json({{"id", call}, {"ok", nullptr}}));

  const auto tools = tool_events(call);
  // Exactly two events are expected: started, then completed.
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]["name"], "generate_image");
  EXPECT_EQ(tools[0]["status"], "started");
  // The started event already reports size 1024x1024, although the arguments name no size.
  EXPECT_EQ(tools[0]["result"], Json({{"size", "1024x1024"}}));
  ASSERT_EQ(tools[1]["status"], "completed") << tools[1].dump();
  const std::string png = fake::stand_in_png("一只橘猫");
  EXPECT_EQ(tools[1]["result"], Json({{"bytes", png.size()},
                                      {"location", "output"},
                                      {"path", "cats/cat.png"},
                                      {"projectId", nullptr},
                                      {"size", "1024x1024"}}));
  // One drawing, keyed by the call's operation id.
  const auto drawn = gateway_->image_requests();
  ASSERT_EQ(drawn.size(), 1u);
  // The gateway's idempotency key is the started event's operationId, which ties the drawing to
  // this one call.
  EXPECT_EQ(drawn[0].idempotency_key, tools[0]["operationId"]);

  // The file is named by the turn and operation that made it, not by its path.
  const Json file{{"source", "output"}, {"turnId", turn}, {"operationId", tools[0]["operationId"]}};
  const Json where{{"accessId", access_}, {"workspaceId", workspace_}, {"chatId", chat_}, {"file", file}};
  const auto preview = host_->run("local_agent_preview_file", where);
  // The dump is cut to 300 characters so a large base64 payload cannot swamp the failure message.
  ASSERT_TRUE(preview && preview->contains("okBytes")) << preview.value_or(Json()).dump().substr(0, 300);
  EXPECT_EQ(base64_decode((*preview)["okBytes"].get<std::string>()), png);

  const fs::path chosen = test::make_temp_dir("chosen") / "exported.png";
  // The save dialog's answer is queued before the export, so the export writes to the chosen path.
  ASSERT_TRUE(host_->answer(host_->host("dialog", Json{{"kind", "save_file"}, {"answer", chosen.string()}})));
  const auto exported = host_->run("local_agent_export_artifact", where);
  ASSERT_TRUE(exported && exported->contains("ok")) << exported.value_or(Json()).dump();
  EXPECT_EQ((*exported)["ok"], Json(true));
  std::ifstream in(chosen, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), png);

  // A later turn hands the same picture over again, and its event reaches the same file.
  const std::string again = new_uuid_text();
  const int present = send("给我这张图 [[tool:present_file {\"path\":\"cats/cat.png\",\"location\":\"output\"}]]", again);
  ASSERT_EQ(answer(present), Json({{"id", present}, {"ok", nullptr}}));
  const auto presented = tool_events(present);
  ASSERT_EQ(presented.size(), 2u);
  EXPECT_EQ(presented[1]["name"], "present_file");
  ASSERT_EQ(presented[1]["status"], "completed") << presented[1].dump();
  // Unlike generate_image, the present_file result carries no size field.
  EXPECT_EQ(presented[1]["result"],
            Json({{"bytes", png.size()}, {"location", "output"}, {"path", "cats/cat.png"}, {"projectId", nullptr}}));
  Json by_present = where;
  // This reference uses the new turn id and the completed event's operationId, yet it must reach
  // the same picture.
  by_present["file"] = Json{{"source", "output"}, {"turnId", again}, {"operationId", presented[1]["operationId"]}};
  const auto shown = host_->run("local_agent_preview_file", by_present);
  ASSERT_TRUE(shown && shown->contains("okBytes")) << shown.value_or(Json()).dump().substr(0, 300);
  EXPECT_EQ(base64_decode((*shown)["okBytes"].get<std::string>()), png);
}

}  // namespace
}  // namespace quarvel
