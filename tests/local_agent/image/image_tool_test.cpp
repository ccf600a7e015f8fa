// The tool generate_image end to end below the turn: the checks before anything is sent,
// the request raced against the run, and the picture saved among the chat's produced files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "auth/require_session.hpp"
#include "auth/sign_out.hpp"
#include "common/ids.hpp"
#include "local_agent/gateway_fixture.hpp"
#include "local_agent/image/image_prompt.hpp"
#include "local_agent/image/image_texts.hpp"
#include "local_agent/tools/image_tool.hpp"
#include "local_agent/tools/tool_table.hpp"
#include "local_agent/tools/turn_tool_call.hpp"
#include "local_agent/run/runs.hpp"
#include "local_agent_files/artifacts/output_location.hpp"
#include "local_agent_store/chat_changes.hpp"
#include "support/error_of.hpp"
#include "support/eventually.hpp"
#include "support/page_texts.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace texts = test::texts;
using test::error_of;

// A missing file reads as empty, so a comparison against it fails instead of throwing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A call the tool refuses, and its text.
struct Refused {
  const char* name;
  Json arguments;
  std::string_view error;
};

// The account's clock: the fixture's manual one, which can also stop a run the first time
// the calling thread looks at the session once the gateway has been asked for a picture.
// The request looks at it again only after the last byte of the reply, so the stop lands
// with the whole picture in hand.
class StopWhenPictureArrives final : public Clock {
 public:
  StopWhenPictureArrives(const ManualClock& clock, const fake::ModelGateway& gateway)
      : clock_(clock), gateway_(gateway) {}

  // Arms a one-shot stop for run and records the calling thread. Only that thread's reads of
  // monotonic_now can fire it.
  void arm(std::stop_source run) {
    std::lock_guard lock(mutex_);
    run_ = std::move(run);
    caller_ = std::this_thread::get_id();
  }

  // Fires when the armed thread reads the time after at least one image request has been recorded,
  // then disarms. Later reads, and reads from other threads, just return the manual clock's time.
  std::chrono::steady_clock::time_point monotonic_now() const override {
    std::lock_guard lock(mutex_);
    if (run_ && std::this_thread::get_id() == caller_ && !gateway_.image_requests().empty()) {
      run_->request_stop();
      run_.reset();
    }
    return clock_.monotonic_now();
  }
  // The remaining queries go straight to the manual clock, so advancing clock_ in the fixture
  // moves this clock as well.
  std::chrono::system_clock::time_point wall_now() const override { return clock_.wall_now(); }
  void wait_for_wall(const std::shared_ptr<ClockWait>& wait, std::unique_lock<std::mutex>& lock,
                     std::chrono::system_clock::time_point due) const override {
    clock_.wait_for_wall(wait, lock, due);
  }
  void wait_for_monotonic(const std::shared_ptr<ClockWait>& wait, std::unique_lock<std::mutex>& lock,
                          std::chrono::steady_clock::time_point due) const override {
    clock_.wait_for_monotonic(wait, lock, due);
  }
  std::stop_token reaching(std::chrono::steady_clock::time_point at) const override { return clock_.reaching(at); }

 private:
  const ManualClock& clock_;
  const fake::ModelGateway& gateway_;
  // mutable so the const overrides can lock it and disarm run_.
  mutable std::mutex mutex_;
  mutable std::optional<std::stop_source> run_;  // guarded by mutex_: armed until it fires
  std::thread::id caller_;                       // guarded by mutex_
};

class ImageTool : public test::GatewayTest {
 protected:
  // Replaces the base fixture's account with one reading auth_clock_, signs in again, then opens
  // the store and a chat in ws-1. Any failure throws, so the test errors out before its body runs.
  ImageTool() {
    // The same user, signed in on the clock that can stop a run.
    account_ = std::make_unique<test::AuthFixture>(host_.base_url(), auth_clock_);
    access_id_ = test::sign_in(auth(), "user-1");
    auto store = require_session(auth(), access_id_);
    if (!store) throw std::runtime_error(store.error());
    store_ = *store;
    auto chat = create_chat(*store_->connection, clock_, "ws-1", {});
    if (!chat) throw std::runtime_error(chat.error());
    chat_ = (*chat)["id"];
  }
  ~ImageTool() override {
    // The account goes before the clock it reads.
    gateway_->release_holds();
    store_.reset();
    account_.reset();
  }

  // Calls the tool's runner directly with the fixture's ids and the current operation_. Tests
  // assign a new operation_ to get a new idempotency key.
  Result<Json> generate(const Json& arguments, const RunSignal& run) {
    return run_generate_image(ImageToolCall{.auth = auth(),
                                            .store = *store_,
                                            .access_id = access_id_,
                                            .workspace_id = "ws-1",
                                            .chat_id = chat_,
                                            .operation_id = operation_,
                                            .run = run,
                                            .clock = clock_},
                              arguments);
  }
  Result<Json> generate(const Json& arguments) { return generate(arguments, open_run()); }
  // A call through the tool's entry, as a turn lends it.
  Result<Json> call_entry(const Json& arguments, const RunSignal& run) {
    // Goes through the tool table by name, as a turn would, handing over shared ownership of auth
    // and store.
    return test::call_in_turn({shared_auth(), access_id_, store_, "ws-1", chat_, operation_}, "generate_image",
                              arguments, run);
  }
  // The deadline comes from the real steady clock, not the manual one, so a short left such as 300
  // ms runs out in real time while a reply is held. The cancel token comes from run_, so
  // run_.request_stop() stops every run opened here.
  RunSignal open_run(std::chrono::steady_clock::duration left = 720s) {
    return RunSignal{.cancel = run_.get_token(), .deadline = std::chrono::steady_clock::now() + left};
  }
  fs::path outputs() {
    auto folder = chat_outputs_dir(*store_, "ws-1", chat_);
    if (!folder) throw std::runtime_error(folder.error());
    return *folder;
  }
  // Counts every entry, directories included, so the taken.png folder counts as one file.
  std::size_t files_in_outputs() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(outputs()), fs::directory_iterator()));
  }
  // The next picture waits at the stand-in after a few bytes until released.
  void hold_next_picture() {
    fake::GatewayReply held = fake::image_reply(fake::stand_in_png("橘猫"));
    held.hold_after_bytes = 5;
    gateway_->script_image(held);
  }

  // Built from the base fixture's clock_ and gateway_, which already exist. The constructor body
  // then gives this clock to the new account.
  StopWhenPictureArrives auth_clock_{clock_, *gateway_};
  std::shared_ptr<AccountStore> store_;
  std::string chat_;
  // A fresh operation per fixture, so the first call's idempotency key is unique.
  std::string operation_ = new_uuid_text();
  std::stop_source run_;
};

TEST_F(ImageTool, APictureIsDrawnAndSavedInTheOutputs) {
  auto result = generate(Json{{"prompt", "一只橘猫"}, {"size", "1024x1536"}});
  ASSERT_TRUE(result.has_value()) << result.error();
  const std::string png = fake::stand_in_png("一只橘猫", 64, 96);
  // The keys appear in order: bytes, location, path, projectId and size. projectId is null for the
  // output location.
  EXPECT_EQ(result->dump(), R"({"bytes":)" + std::to_string(png.size()) +
                                R"(,"location":"output","path":"image-1735689600000.png","projectId":null,)"
                                R"("size":"1024x1536"})");
  EXPECT_EQ(read_file(outputs() / "image-1735689600000.png"), png);
  const auto seen = gateway_->image_requests();
  ASSERT_EQ(seen.size(), 1u);
  // The tool sends operation_ as the idempotency key.
  EXPECT_EQ(seen[0].idempotency_key, operation_);

  // The same name again is numbered.
  operation_ = new_uuid_text();
  // The path has no extension, so .png is added. Because that name already exists, the next free
  // name gets -2.
  auto again = generate(Json{{"prompt", "一只橘猫"}, {"path", "image-1735689600000"}});
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ((*again)["path"], "image-1735689600000-2.png");
  // With no size given, the default is 1024x1024.
  EXPECT_EQ((*again)["size"], "1024x1024");
}

TEST_F(ImageTool, NothingIsAskedForWhenTheCallCannotSucceed) {
  // A directory at taken.png makes that name unusable for the picture.
  fs::create_directory(outputs() / "taken.png");
  std::string chinese_4000;
  // 4000 copies of a three-byte character, 12000 bytes in all. Since 4000 pass (checked below) and
  // 4001 are refused, the limit counts characters, not bytes.
  for (int i = 0; i < 4000; ++i) chinese_4000 += "猫";
  const std::vector<Refused> cases = {
      {"no prompt", Json{{"size", "1024x1024"}}, texts::kImagePromptRule},
      {"4,001 characters", Json{{"prompt", chinese_4000 + "猫"}}, texts::kImagePromptRule},
      {"size null", Json{{"prompt", "猫"}, {"size", nullptr}}, texts::kImageSizeInvalid},
      {"size with a capital X", Json{{"prompt", "猫"}, {"size", "1024X1024"}}, texts::kImageSizeInvalid},
      {"a folder at the name", Json{{"prompt", "猫"}, {"path", "taken.png"}}, "仅支持普通文本文件，不能通过链接访问。"},
      {"a project the chat may not use", Json{{"prompt", "猫"}, {"location", "project"}}, "此对话的文件夹已移除"},
      {"a blank path", Json{{"prompt", "猫"}, {"path", ""}}, "请提供相对路径或文件名"},
  };
  for (const Refused& c : cases) EXPECT_EQ(error_of(generate(c.arguments)), c.error) << c.name;
  EXPECT_TRUE(check_image_prompt(Json{{"prompt", chinese_4000}}).has_value());

  // Once the run is stopped, even a valid call fails, and nothing is sent.
  run_.request_stop();
  EXPECT_EQ(error_of(generate(Json{{"prompt", "猫"}})), texts::kRunStopped);
  EXPECT_TRUE(gateway_->image_requests().empty());
  // Only the taken.png directory is there: none of the refused calls wrote anything.
  EXPECT_EQ(files_in_outputs(), 1u);
}

TEST_F(ImageTool, TheArgumentsAndTheTargetAreCheckedBeforeTheRunAndTheSession) {
  const std::vector<Refused> refused = {
      {"no prompt", Json{{"size", "1024x1024"}}, texts::kImagePromptRule},
      {"size with a capital X", Json{{"prompt", "猫"}, {"size", "1024X1024"}}, texts::kImageSizeInvalid},
      {"a blank path", Json{{"prompt", "猫"}, {"path", ""}}, "请提供相对路径或文件名"},
      {"a project the chat may not use", Json{{"prompt", "猫"}, {"location", "project"}}, "此对话的文件夹已移除"},
  };
  std::stop_source stopped;
  stopped.request_stop();
  const RunSignal stopped_run{.cancel = stopped.get_token(), .deadline = std::chrono::steady_clock::now() + 720s};
  // With the run already stopped, argument and target errors still come first. Only a valid call
  // reports the stop.
  for (const Refused& c : refused) EXPECT_EQ(error_of(call_entry(c.arguments, stopped_run)), c.error) << c.name;
  EXPECT_EQ(error_of(call_entry(Json{{"prompt", "猫"}}, stopped_run)), texts::kRunStopped);

  // 300 s after the last confirmation the session no longer passes; the request finds out.
  clock_.advance(300s);
  // A new run from run_, which was not stopped. The stopped source above is separate.
  const RunSignal run = open_run();
  for (const Refused& c : refused) EXPECT_EQ(error_of(call_entry(c.arguments, run)), c.error) << c.name;
  // The same refusals win over the lapsed session. Only a valid call reaches the session check,
  // and it is refused without sending.
  EXPECT_EQ(error_of(call_entry(Json{{"prompt", "猫"}}, run)), test::texts::kSignInRequired);

  EXPECT_TRUE(gateway_->image_requests().empty());
  EXPECT_EQ(files_in_outputs(), 0u);
}

TEST_F(ImageTool, APictureInHandIsSavedWhenTheRunStopsMeanwhile) {
  // The copy shares run_'s stop state, so firing it stops runs opened from run_.
  auth_clock_.arm(run_);
  auto result = generate(Json{{"prompt", "橘猫"}, {"path", "橘猫"}});
  // The stop fired, but the picture was already complete, so the tool still saves it and succeeds.
  ASSERT_TRUE(run_.stop_requested()) << "the stop came once the picture was read";
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ((*result)["path"], "橘猫.png");
  EXPECT_EQ(read_file(outputs() / "橘猫.png"), fake::stand_in_png("橘猫"));
  EXPECT_EQ(gateway_->image_requests().size(), 1u);

  // The next call of the stopped run asks for nothing.
  EXPECT_EQ(error_of(generate(Json{{"prompt", "橘猫"}})), texts::kRunStopped);
  // Still one request: the stopped run sent nothing more.
  EXPECT_EQ(gateway_->image_requests().size(), 1u);
}

TEST_F(ImageTool, ACancelWhileThePictureArrivesSavesNothing) {
  hold_next_picture();
  auto pending = std::async(std::launch::async, [&] { return generate(Json{{"prompt", "橘猫"}}); });
  ASSERT_TRUE(test::eventually([&] { return gateway_->holding() == 1; }));
  // Cancelling while the reply is held ends the call with the stop text, without waiting for the
  // remaining bytes.
  run_.request_stop();
  EXPECT_EQ(error_of(pending.get()), texts::kRunStopped);
  // Released only after the call has returned, so the late bytes cannot lead to a saved file.
  gateway_->release_holds();
  EXPECT_EQ(files_in_outputs(), 0u);
}

TEST_F(ImageTool, ASignOutDuringTheRequestStopsTheRun) {
  hold_next_picture();
  auto pending = std::async(std::launch::async, [&] { return generate(Json{{"prompt", "橘猫"}}); });
  ASSERT_TRUE(test::eventually([&] { return gateway_->holding() == 1; }));
  // What signing out does to a run: the session ends, then every run is cancelled.
  ASSERT_TRUE(sign_out(auth()).has_value());
  // The run's cancellation is what the call reports, not the ended session.
  run_.request_stop();
  EXPECT_EQ(error_of(pending.get()), texts::kRunStopped);
  gateway_->release_holds();
  EXPECT_EQ(files_in_outputs(), 0u);
}

TEST_F(ImageTool, TheRunsDeadlineEndsTheRequest) {
  hold_next_picture();
  // The reply stays held past the 300 ms deadline, so the call ends as a timeout and nothing is
  // saved.
  EXPECT_EQ(error_of(generate(Json{{"prompt", "橘猫"}}, open_run(300ms))), texts::kRunTimedOut);
  gateway_->release_holds();
  EXPECT_EQ(files_in_outputs(), 0u);
}

TEST_F(ImageTool, AnUnknownOutcomeSavesNothing) {
  // A reply whose image is not a PNG gives the unconfirmed text, and no file is written.
  gateway_->script_image(fake::image_reply("not a png at all"));
  EXPECT_EQ(error_of(generate(Json{{"prompt", "橘猫"}})), texts::kImageUnconfirmed);
  EXPECT_EQ(files_in_outputs(), 0u);
}

TEST_F(ImageTool, Definition) {
  // With a default ToolOffer, the schema requires only prompt, forbids other properties, and lists
  // the three sizes and the two locations.
  const Json definition = find_tool("generate_image")->definition(ToolOffer{});
  const Json& function = definition["function"];
  EXPECT_EQ(function["name"], "generate_image");
  EXPECT_EQ(function["parameters"]["required"], Json::array({"prompt"}));
  EXPECT_EQ(function["parameters"]["additionalProperties"], false);
  EXPECT_EQ(function["parameters"]["properties"]["location"], (Json{{"type", "string"}, {"enum", {"output", "project"}}}));
  EXPECT_EQ(function["parameters"]["properties"]["size"]["enum"], (Json{"1024x1024", "1536x1024", "1024x1536"}));
  EXPECT_TRUE(function["description"].get<std::string>().starts_with("根据描述生成一张 PNG 图片并保存在本机"));
}

}  // namespace
}  // namespace quarvel
