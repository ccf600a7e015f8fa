// The visual_design tool on a real account database, with our engine and with a test engine
// that misbehaves in its place.
#include "local_agent/visual/visual_design.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <stop_token>
#include <string>
#include <vector>

#include "local_agent/tools/tool_table.hpp"
#include "local_agent_store/chat_projects.hpp"
#include "local_agent_store/chat_store_fixture.hpp"
#include "local_agent_store/projects.hpp"
#include "local_agent_store/visual_designs.hpp"
#include "support/error_of.hpp"
#include "support/eventually.hpp"
#include "support/process_runner.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kConflict = "项目的视觉规范已变化，请先读取当前版本。";
constexpr std::string_view kRequestTooLong = "设计简报过长";
constexpr std::string_view kCannotStart = "无法启动随包的视觉设计引擎";
constexpr std::string_view kTimedOut = "生成视觉规范超时";
constexpr std::string_view kRunStopped = "已停止本轮对话";

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// An executable script that records each request, then hands it to `engine`.
fs::path recording_engine(const fs::path& folder, const std::string& engine) {
  const fs::path script = folder / "engine";
  std::ofstream(script) << "#!/bin/sh\n"
                        << "request=\"" << folder.string() << "/request.$$\"\n"
                        << "/bin/cat > \"$request\"\n"
                        // one write per line: engines running at once must not interleave
                        << "line=$(/bin/cat \"$request\")\n"
                        << "printf '%s\\n' \"$line\" >> '" << (folder / "requests").string() << "'\n"
                        << "exec " << engine << " \"$@\" < \"$request\"\n";
  ::chmod(script.c_str(), 0755);
  return script;
}

fs::path our_engine(const fs::path& folder) { return recording_engine(folder, std::string("'") + QUARVEL_OFFICE_EXE + "'"); }
fs::path fault_engine(const fs::path& folder, std::string_view mode) {
  return recording_engine(folder, std::string("'") + QUARVEL_VISUAL_FAULT_ENGINE_EXE + "' " + std::string(mode) +
                                      " '" + folder.string() + "'");
}

std::vector<Json> requests_in(const fs::path& folder) {
  std::ifstream in(folder / "requests");
  std::vector<Json> out;
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

class VisualDesign : public test::ChatStoreTest {
 protected:
  VisualDesign() : chat_(create_id()) {}

  Result<Json> call(const Json& arguments, const fs::path& engine, const std::string& chat = "") {
    const std::stop_source source;
    return call_with(arguments, engine, source, chat);
  }
  Result<Json> call_with(const Json& arguments, const fs::path& engine, const std::stop_source& source,
                         const std::string& chat = "", std::chrono::milliseconds limit = 30s) {
    const VisualDesignCall visual{
        .connection = connection(),
        .workspace_id = kWorkspace,
        .chat_id = chat.empty() ? chat_ : chat,
        .scope = nullptr,
        .engine = engine,
        .run = RunSignal{.cancel = source.get_token(), .deadline = std::chrono::steady_clock::now() + 720s},
        .engine_limit = limit,
    };
    return run_visual_design(visual, arguments);
  }

  std::optional<std::string> stored(VisualDesignTable table, const std::string& id) {
    return test::must(read_visual_design(table, connection(), kWorkspace, id));
  }
  void store(const std::string& text) {
    ASSERT_EQ(test::must(store_visual_design(VisualDesignTable::chats, connection(), kWorkspace, chat_, text,
                                             stored(VisualDesignTable::chats, chat_))),
              1);
  }

  std::string chat_;
  fs::path folder_ = test::make_temp_dir("engine");
};

// The guide the model gets beside every design; never stored.
void expect_usage(const Json& result) {
  ASSERT_TRUE(result.contains("usage")) << result.dump();
  EXPECT_TRUE(result["usage"].get<std::string>().starts_with("# 样式设计\n")) << result["usage"];
}

Json without_usage(Json result) {
  result.erase("usage");
  return result;
}

TEST_F(VisualDesign, TheFirstDesignIsStoredAsRevision1AndThenReturnedWithoutTheEngine) {
  const fs::path engine = our_engine(folder_);
  const Json arguments{{"brief", "middle school physics, clean"}, {"accent", "#AA3300"}};
  const Result<Json> first = call(arguments, engine);
  ASSERT_TRUE(first.has_value()) << first.error();
  expect_usage(*first);
  EXPECT_EQ(first->at("revision"), 1);
  EXPECT_EQ(first->at("/colors/accent"_json_pointer), "#AA3300");
  EXPECT_EQ(requests_in(folder_), std::vector<Json>{arguments});

  const auto text = stored(VisualDesignTable::chats, chat_);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, write_json(without_usage(*first)));
  EXPECT_EQ(text->find("usage"), std::string::npos);

  const Result<Json> again = call(Json::object(), engine);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(requests_in(folder_).size(), 1u) << "the engine ran for a stored design";
  // Arguments that are not an object read the stored design too.
  const Result<Json> by_array = call(Json::array({1}), engine);
  ASSERT_TRUE(by_array.has_value()) << by_array.error();
  EXPECT_EQ(*by_array, *first);
}

TEST_F(VisualDesign, ARegenerationWithoutABriefIsFilledFromTheStoredDesign) {
  const fs::path engine = our_engine(folder_);
  store(R"({"brief":"history, classic","name":"旧名","layout":"L","imagery":"I","composition":"editorial",)"
        R"("colors":{"background":"#FFFFFF","foreground":"#000000","accent":"#111111"},)"
        R"("fonts":{"heading":"H","body":"B","headingCjk":"HC","bodyCjk":"BC"},"extra":1,"revision":1})");

  const Result<Json> next = call(Json{{"revision", 1}, {"accent", "#22AA44"}}, engine);
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ(requests_in(folder_).back(),
            Json::parse(R"({"accent":"#22AA44","background":"#FFFFFF","bodyCjk":"BC","bodyFont":"B",)"
                        R"("brief":"history, classic","composition":"editorial","foreground":"#000000",)"
                        R"("headingCjk":"HC","headingFont":"H","imagery":"I","layout":"L","name":"旧名","revision":1})"));
  EXPECT_EQ(next->at("revision"), 2);
  EXPECT_EQ(next->at("/colors/accent"_json_pointer), "#22AA44");
  EXPECT_EQ(next->at("name"), "旧名");
  EXPECT_EQ(Json::parse(*stored(VisualDesignTable::chats, chat_)), without_usage(*next));

  // Revision 1 is stale now.
  EXPECT_EQ(test::error_of(call(Json{{"revision", 1}}, engine)), kConflict);

  // With a brief only the arguments go.
  const Json with_brief{{"revision", 2}, {"brief", "kids science"}};
  const Result<Json> third = call(with_brief, engine);
  ASSERT_TRUE(third.has_value()) << third.error();
  EXPECT_EQ(requests_in(folder_).back(), with_brief);
  EXPECT_EQ(third->at("revision"), 3);
}

TEST_F(VisualDesign, ARevisionMustMatchTheStoredOneExactly) {
  const fs::path engine = our_engine(folder_);
  EXPECT_EQ(test::error_of(call(Json{{"revision", 1}, {"brief", "x"}}, engine)), kConflict) << "nothing stored";

  store(R"({"name":"n","revision":1})");
  struct Case {
    const char* name;
    Json revision;
  };
  const std::vector<Case> cases{
      {"a string", "1"}, {"a fraction", Json::parse("1.0")}, {"negative", -1}, {"null", nullptr}, {"other", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(test::error_of(call(Json{{"revision", c.revision}}, engine)), kConflict) << c.name;

  struct Stored {
    const char* name;
    const char* text;
  };
  const std::vector<Stored> stored_cases{
      {"no revision stored", R"({"name":"n"})"},
      {"a fraction stored", R"({"name":"n","revision":1.0})"},
      {"not an object", R"([1])"},
  };
  for (const auto& s : stored_cases) {
    store(s.text);
    EXPECT_EQ(test::error_of(call(Json{{"revision", 1}}, engine)), kConflict) << s.name;
  }
  EXPECT_TRUE(requests_in(folder_).empty()) << "the engine ran for a refused revision";
}

TEST_F(VisualDesign, StoredFieldsOfOtherShapesAreNotFilled) {
  store(R"({"brief":"science","colors":"red","fonts":[1],"revision":4})");
  const Result<Json> next = call(Json{{"revision", 4}}, our_engine(folder_));
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ(requests_in(folder_).back(), Json::parse(R"({"brief":"science","revision":4})"));
  EXPECT_EQ(next->at("revision"), 5);
}

TEST_F(VisualDesign, TheRequestHoldsAtMost8192Bytes) {
  const fs::path engine = our_engine(folder_);
  // {"brief":"<padding>"}
  const std::size_t framing = write_json(Json{{"brief", ""}}).size();
  EXPECT_EQ(test::error_of(call(Json{{"brief", std::string(8'193 - framing, 'a')}}, engine)), kRequestTooLong);
  EXPECT_TRUE(requests_in(folder_).empty());
  const Result<Json> at_limit = call(Json{{"brief", std::string(8'192 - framing, 'a')}}, engine);
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error();
  EXPECT_FALSE(stored(VisualDesignTable::chats, chat_)->empty());
}

TEST_F(VisualDesign, EngineFailuresKeepTheStoredDesignUnchanged) {
  struct Case {
    const char* mode;
    std::string error;
  };
  const std::vector<Case> cases{
      {"exit-silent", "生成视觉规范失败：请重试"},
      {"crlf-reason", "生成视觉规范失败：第二行原因"},
      {"long-reason", "生成视觉规范失败：" + repeat("长", 180)},
      {"array", "生成视觉规范失败：视觉引擎返回的规范无效"},
      {"oversized", "生成视觉规范失败：视觉引擎输出过大"},
  };
  for (const auto& c : cases) {
    const Result<Json> result = call(Json{{"brief", "x"}}, fault_engine(folder_, c.mode));
    EXPECT_EQ(test::error_of(result), c.error) << c.mode;
    EXPECT_FALSE(stored(VisualDesignTable::chats, chat_).has_value()) << c.mode;
  }
  const Result<Json> not_json = call(Json{{"brief", "x"}}, fault_engine(folder_, "not-json"));
  EXPECT_FALSE(test::error_of(not_json).empty());
  EXPECT_FALSE(stored(VisualDesignTable::chats, chat_).has_value());

  EXPECT_EQ(test::error_of(call(Json{{"brief", "x"}}, folder_ / "missing-engine")), kCannotStart);
}

TEST_F(VisualDesign, ANullDesignCountsAsAnEmptyObjectAndOutputUpTo64KiBIsKept) {
  const Result<Json> empty = call(Json{{"brief", "x"}}, fault_engine(folder_, "null"));
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ(*stored(VisualDesignTable::chats, chat_), R"({"revision":1})");

  const Result<Json> large = call(Json{{"revision", 1}}, fault_engine(folder_, "at-limit"));
  ASSERT_TRUE(large.has_value()) << large.error();
  EXPECT_EQ(large->at("revision"), 2);
}

TEST_F(VisualDesign, AnEngineOverItsLimitIsKilled) {
  const std::stop_source source;
  const Result<Json> result = call_with(Json{{"brief", "x"}}, fault_engine(folder_, "hang"), source, "", 1s);
  EXPECT_EQ(test::error_of(result), kTimedOut);
  EXPECT_TRUE(fs::exists(folder_ / "hanging"));
  EXPECT_TRUE(test::live_children_with("hang").empty());
  EXPECT_FALSE(stored(VisualDesignTable::chats, chat_).has_value());
}

TEST_F(VisualDesign, CancellingTheRunKillsTheEngine) {
  std::stop_source source;
  auto result = std::async(std::launch::async,
                           [&] { return call_with(Json{{"brief", "x"}}, fault_engine(folder_, "hang"), source); });
  ASSERT_TRUE(test::eventually([&] { return fs::exists(folder_ / "hanging"); }, 10s));
  source.request_stop();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(test::error_of(result.get()), kRunStopped);
  EXPECT_TRUE(test::live_children_with("hang").empty());
}

// Both calls find nothing stored and run an engine; the later writer loses the
// compare-and-set and returns what the first stored.
TEST_F(VisualDesign, TwoFirstDesignsAtOnceGiveOneDesign) {
  const fs::path engine = fault_engine(folder_, "gate");
  auto first = std::async(std::launch::async, [&] { return call(Json{{"brief", "one"}}, engine); });
  auto second = std::async(std::launch::async, [&] { return call(Json{{"brief", "two"}}, engine); });
  const Result<Json> a = first.get();
  const Result<Json> b = second.get();
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->at("revision"), 1);
  EXPECT_EQ(Json::parse(*stored(VisualDesignTable::chats, chat_)), without_usage(*a));
  EXPECT_EQ(requests_in(folder_).size(), 2u);
}

// A chat bound to a project keeps its design in the project's row, shared by the project's
// chats; an unbound chat keeps its own.
TEST_F(VisualDesign, TheOwnerIsTheBoundProjectElseTheChat) {
  const fs::path engine = our_engine(folder_);
  std::string project;
  {
    auto db = connection().lock();
    ASSERT_TRUE(db.has_value());
    project = test::must(add_project_row(**db, kWorkspace, "课程", (account_ / "p").string(), "1:2"));
  }
  const std::string bound_a = create_id();
  const std::string bound_b = create_id();
  for (const auto& chat : {bound_a, bound_b}) {
    auto db = connection().lock();
    ASSERT_TRUE(db.has_value());
    test::must(select_chat_project(**db, kWorkspace, chat, project));
  }

  const Result<Json> by_a = call(Json{{"brief", "kids"}}, engine, bound_a);
  ASSERT_TRUE(by_a.has_value()) << by_a.error();
  EXPECT_TRUE(stored(VisualDesignTable::projects, project).has_value());
  EXPECT_FALSE(stored(VisualDesignTable::chats, bound_a).has_value());
  const Result<Json> by_b = call(Json::object(), engine, bound_b);
  ASSERT_TRUE(by_b.has_value()) << by_b.error();
  EXPECT_EQ(*by_b, *by_a);

  const Result<Json> own = call(Json{{"brief", "history"}}, engine);
  ASSERT_TRUE(own.has_value()) << own.error();
  EXPECT_NE(*own, *by_a);
  EXPECT_EQ(Json::parse(*stored(VisualDesignTable::chats, chat_)), without_usage(*own));
  EXPECT_EQ(requests_in(folder_).size(), 2u);
}

// Terminal commands receive the column exactly as stored.
TEST_F(VisualDesign, TheStoredTextIsReadBackUnchanged) {
  const std::string text = "{\"name\":\"书\",  \"revision\": 1}";
  store(text);
  EXPECT_EQ(stored(VisualDesignTable::chats, chat_), text);
  EXPECT_EQ(test::error_of(read_visual_design(VisualDesignTable::chats, connection(), kWorkspace, "no-such-chat")),
            "Query returned no rows");
  EXPECT_EQ(test::error_of(read_visual_design(VisualDesignTable::chats, connection(), kOtherWorkspace, chat_)),
            "Query returned no rows");
}

TEST_F(VisualDesign, AStoredTextThatIsNotJsonFailsTheCall) {
  store("{not json");
  EXPECT_FALSE(test::error_of(call(Json::object(), our_engine(folder_))).empty());
  EXPECT_EQ(stored(VisualDesignTable::chats, chat_), "{not json");
}

TEST(VisualDefinition, IsOfferedByteForByteWithoutRequiredArguments) {
  const ToolEntry* tool = find_tool("visual_design");
  ASSERT_NE(tool, nullptr);
  ASSERT_NE(tool->definition, nullptr);
  EXPECT_EQ(write_json(tool->definition(ToolOffer{})),
            R"({"function":{"description":"在动手做网页、课件、海报或排版文档前自动调用。已有规范直接取回；首次用英文关键词检索本机视觉库并保存规范。用户明确改风格时带现有 revision。可将参考稿或已读到的品牌色、字体、版式作为简报。",)"
            R"("name":"visual_design","parameters":{"additionalProperties":false,)"
            R"("properties":{"accent":{"description":"品牌或用户指定的 #RRGGBB，可按受众和题材提出有依据的主色","type":"string"},)"
            R"("background":{"type":"string"},"bodyCjk":{"type":"string"},"bodyFont":{"type":"string"},)"
            R"("brief":{"description":"检索词用英文描述题材、受众、审美；首次生成时必填。","type":"string"},)"
            R"("composition":{"description":"按内容选择编排方向，网页与课件共享","enum":["editorial","split","centered"],)"
            R"("type":"string"},"foreground":{"type":"string"},"headingCjk":{"type":"string"},)"
            R"("headingFont":{"type":"string"},"imagery":{"description":"图像、插图和质感","type":"string"},)"
            R"("layout":{"description":"适用于该项目的排版、层级、留白","type":"string"},)"
            R"("name":{"description":"该视觉方向的简短中文名称","type":"string"},)"
            R"("project":{"description":"全部工作区模式下，任务对应的已授权项目 ID 或唯一名称。","type":"string"},)"
            R"("revision":{"description":"仅在用户要求整体调整原规范时传入已有版本","minimum":1,"type":"integer"}},)"
            R"("type":"object"}},"type":"function"})");
}

}  // namespace
}  // namespace quarvel
