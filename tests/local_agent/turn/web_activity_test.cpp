// The gateway's web steps inside stream chunks, read into tool events.
#include "local_agent/turn/web_activity.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarvel {
namespace {

constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

Json chunk(const Json& activity) {
  return Json{{"choices", Json::array({Json{{"index", 0}, {"delta", Json::object()}, {"web_activity", activity}}})}};
}

Json activity(const std::string& tool, const Json& output, const std::string& id = kId) {
  Json value = {{"toolName", tool}, {"id", id}};
  if (!output.is_discarded()) value["output"] = output;
  return value;
}

Json source(int n) { return Json{{"url", "https://example.com/" + std::to_string(n)}, {"title", " 第" + std::to_string(n) + "篇 "}}; }

TEST(WebActivity, StartedWithoutOutput) {
  for (const Json& step : {activity("web_search", Json(Json::value_t::discarded)), activity("web_fetch", nullptr)}) {
    auto event = read_web_activity(chunk(step));
    ASSERT_TRUE(event.has_value()) << step.dump();
    EXPECT_EQ(event->name, step["toolName"]);
    EXPECT_EQ(event->operation_id, kId);
    EXPECT_EQ(event->status, "started");
    EXPECT_FALSE(event->result.has_value());
  }
}

TEST(WebActivity, SearchKeepsTheFirstFiveSourcesThatPass) {
  Json results = Json::array({source(1), source(2), Json{{"url", "http://10.0.0.1/"}}, "not an object", source(3),
                              source(4), source(5), source(6), source(7)});
  auto event = read_web_activity(chunk(activity("web_search", Json{{"results", results}})));
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->status, "completed");
  Json expected = Json::array();
  for (int n = 1; n <= 5; ++n) {
    expected.push_back(Json{{"url", "https://example.com/" + std::to_string(n)}, {"title", "第" + std::to_string(n) + "篇"}});
  }
  EXPECT_EQ(event->result, (Json{{"results", expected}}));
}

TEST(WebActivity, SearchOutcomes) {
  struct Case {
    Json output;
    std::string status;
    Json result;
  };
  const std::vector<Case> cases = {
      {Json{{"error", "quota"}, {"results", Json::array({source(1)})}}, "failed", Json{{"error", "搜索未完成"}}},
      {Json{{"error", ""}}, "failed", Json{{"error", "搜索未完成"}}},
      {Json{{"error", 5}, {"results", Json::array({source(1)})}}, "completed",
       Json{{"results", Json::array({Json{{"url", "https://example.com/1"}, {"title", "第1篇"}}})}}},
      {Json::object(), "completed", Json{{"results", Json::array()}}},
      {Json{{"results", "x"}}, "completed", Json{{"results", Json::array()}}},
      {Json{{"results", Json::array({Json{{"url", "http://localhost/"}}})}}, "completed", Json{{"results", Json::array()}}},
      {Json::array(), "completed", Json{{"results", Json::array()}}},
  };
  for (const Case& c : cases) {
    auto event = read_web_activity(chunk(activity("web_search", c.output)));
    ASSERT_TRUE(event.has_value()) << c.output.dump();
    EXPECT_EQ(event->status, c.status) << c.output.dump();
    EXPECT_EQ(event->result, c.result) << c.output.dump();
  }
}

TEST(WebActivity, FetchOutcomes) {
  struct Case {
    Json output;
    std::string status;
    Json result;
  };
  const std::vector<Case> cases = {
      {Json{{"success", true}, {"url", "https://Example.com:443/a"}, {"title", "标题"}, {"content", "…"}}, "completed",
       Json{{"url", "https://example.com/a"}, {"title", "标题"}, {"success", true}}},
      {Json{{"success", false}, {"url", "https://example.com/a"}}, "failed",
       Json{{"url", "https://example.com/a"}, {"success", false}, {"error", "未能读取网页"}}},
      {Json{{"success", true}, {"url", "http://192.168.1.1/"}}, "completed", Json{{"success", true}}},
      {Json{{"success", "true"}, {"url", "https://example.com/a"}}, "failed",
       Json{{"url", "https://example.com/a"}, {"success", false}, {"error", "未能读取网页"}}},
      {Json{{"success", 1}}, "failed", Json{{"success", false}, {"error", "未能读取网页"}}},
      {Json::object(), "failed", Json{{"success", false}, {"error", "未能读取网页"}}},
      {Json("done"), "failed", Json{{"success", false}, {"error", "未能读取网页"}}},
  };
  for (const Case& c : cases) {
    auto event = read_web_activity(chunk(activity("web_fetch", c.output)));
    ASSERT_TRUE(event.has_value()) << c.output.dump();
    EXPECT_EQ(event->status, c.status) << c.output.dump();
    EXPECT_EQ(event->result, c.result) << c.output.dump();
  }
}

TEST(WebActivity, OperationIdIsTheLowerCaseHyphenatedUuid) {
  struct Case {
    std::string id;
    std::string operation_id;
  };
  const std::vector<Case> cases = {
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", kId},
      {"0f8fad5bd9cb469fa16570867728950e", kId},
      {"{0f8fad5b-d9cb-469f-A165-70867728950e}", kId},
      {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", kId},
      {"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000"},
  };
  for (const Case& c : cases) {
    auto event = read_web_activity(chunk(activity("web_search", nullptr, c.id)));
    ASSERT_TRUE(event.has_value()) << c.id;
    EXPECT_EQ(event->operation_id, c.operation_id) << c.id;
  }
}

TEST(WebActivity, IgnoredActivities) {
  const std::vector<Json> chunks = {
      chunk(activity("web_search", nullptr, "not-a-uuid")),
      chunk(activity("web_search", nullptr, "0f8fad5b-d9cb-469f-a165-70867728950")),
      chunk(activity("web_search", nullptr, " 0f8fad5b-d9cb-469f-a165-70867728950e")),
      chunk(Json{{"toolName", "web_search"}, {"id", 7}}),
      chunk(Json{{"toolName", "web_search"}}),
      chunk(activity("Web_Search", nullptr)),
      chunk(activity("code_interpreter", nullptr)),
      chunk(Json{{"toolName", 1}, {"id", kId}}),
      chunk("web_search"),
      chunk(nullptr),
      Json{{"choices", Json::array()}},
      Json{{"choices", Json::array({Json{{"delta", Json{{"content", "hi"}}}}})}},
      Json{{"web_activity", activity("web_search", nullptr)}},
      Json::array(),
  };
  for (const Json& c : chunks) EXPECT_FALSE(read_web_activity(c).has_value()) << c.dump();
}

}  // namespace
}  // namespace quarvel
