// The workspace snapshot, new local workspaces and the saved preferences through the
// headless command host, with bootstrap reading back what was stored.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/ids.hpp"
#include "local_workspace/local_workspace_host.hpp"

namespace quarvel {
namespace {

// Refusal texts used by several cases and compared exactly: the workspace name length rule, and
// the answer for any workspace id that is not stored.
constexpr const char* kTitleRule = "标题需要 1 至 120 个字符";
constexpr const char* kNoWorkspace = "工作空间不存在";

// Adds helpers that build documents through save_document, and others that write rows straight
// into the account's SQLite file, so snapshot reading is also checked on data the commands would
// never produce.
class WorkspaceCommands : public test::LocalWorkspaceHost {
 protected:
  Json snapshot(const std::string& workspace) { return ok("workspace_snapshot", Json{{"workspaceId", workspace}}); }
  Json snapshot() { return snapshot(workspace_); }

  // Saves a new document of any kind by overriding the kind of a note input; the body is derived
  // from the title so each one differs.
  Json document(const std::string& kind, const std::string& title) {
    Json input = note(title, "正文 " + title);
    input["kind"] = kind;
    return save(input);
  }

  // Builds the INSERT by plain concatenation, so input and usage are stored exactly as given,
  // including text that is not JSON; usage_sql and error_sql are SQL expressions, so callers quote
  // text or pass NULL. updated_at is created_at plus 5, e.g. 300 gives 305.
  void add_run(const std::string& workspace, const std::string& id, std::int64_t created_at, const std::string& input,
               const std::string& usage_sql, const std::string& error_sql = "NULL") {
    ASSERT_TRUE(test::exec_sql(
        database(), "INSERT INTO agent_runs(id,workspace_id,source_id,title,status,stage,progress,created_at,"
                    "updated_at,error,result,input,usage) VALUES('" +
                        id + "','" + workspace + "','source-" + id + "','运行 " + id + "','completed','完成',100," +
                        std::to_string(created_at) + "," + std::to_string(created_at + 5) + "," + error_sql +
                        ",'结果','" + input + "'," + usage_sql + ")"));
  }

  // The raw text of the stored preferences row, so tests can compare exact serialized bytes and
  // key order rather than parsed values.
  std::vector<std::string> stored_preferences() {
    return test::sql_rows(database(), "SELECT value FROM preferences WHERE key='workspace'");
  }
};

TEST_F(WorkspaceCommands, ANewWorkspaceHasAnEmptySnapshotWithEveryKindCounted) {
  Json created = ok("create_workspace", Json{{"name", "新空间"}, {"kind", "teaching"}});
  // All six kinds appear with 0 rather than being left out when nothing is stored.
  const Json expected{{"documents", Json::array()},
                      {"runs", Json::array()},
                      {"counts",
                       {{"goal", 0}, {"note", 0}, {"material", 0}, {"lesson", 0}, {"class", 0}, {"assignment", 0}}},
                      {"totalDocuments", 0}};
  EXPECT_EQ(snapshot(created["id"]), expected);
}

TEST_F(WorkspaceCommands, TheSnapshotCountsEachKindAndListsTheNewestDocumentFirst) {
  const std::vector<std::pair<std::string, int>> kinds = {{"goal", 1}, {"note", 3},  {"material", 0},
                                                          {"lesson", 2}, {"class", 1}, {"assignment", 4}};
  Json last;
  // 1+3+0+2+1+4 gives the 11 documents checked below.
  for (const auto& [kind, count] : kinds) {
    for (int i = 0; i < count; ++i) last = document(kind, kind + " " + std::to_string(i));
  }
  Json taken = snapshot();
  EXPECT_EQ(taken["counts"], (Json{{"goal", 1}, {"note", 3}, {"material", 0}, {"lesson", 2}, {"class", 1},
                                   {"assignment", 4}}));
  EXPECT_EQ(taken["totalDocuments"], 11);
  ASSERT_EQ(taken["documents"].size(), 11u);
  // Listed documents carry no body field.
  EXPECT_FALSE(taken["documents"][0].contains("body"));

  // Saving an older document brings it to the front.
  Json oldest = taken["documents"].back();
  Json input = note(oldest["title"], "改过");
  input["kind"] = oldest["kind"];
  input["id"] = oldest["id"];
  // It was saved once, so the update must expect revision 1.
  input["expectedRevision"] = 1;
  save(input);
  EXPECT_EQ(snapshot()["documents"][0]["id"], oldest["id"]);
  // Documents of another workspace stay out of it.
  Json elsewhere = ok("create_workspace", Json{{"name", "别处"}, {"kind", "personal"}});
  EXPECT_EQ(snapshot(elsewhere["id"])["totalDocuments"], 0);
}

TEST_F(WorkspaceCommands, TheSnapshotListsAt300DocumentsWhileCountingAll) {
  // Written directly, each with its own time, so which one is left out is certain.
  std::string sql = "BEGIN;";
  // 301 rows, one past the listing limit; updated_at 1000+i makes doc-300 the newest and doc-0, at
  // 1000, the oldest.
  for (int i = 0; i < 301; ++i) {
    sql += "INSERT INTO documents(id,workspace_id,kind,title,body,status,revision,updated_at) VALUES('doc-" +
           std::to_string(i) + "','" + workspace_ + "','material','资料 " + std::to_string(i) + "','正文','draft',1," +
           std::to_string(1000 + i) + ");";
  }
  // One transaction commits all 301 inserts together.
  ASSERT_TRUE(test::exec_sql(database(), sql + "COMMIT;"));
  Json taken = snapshot();
  ASSERT_EQ(taken["documents"].size(), 300u);
  EXPECT_EQ(taken["documents"][0]["id"], "doc-300");
  // Index 299 of 300 is doc-1, so doc-0 is the one left out.
  EXPECT_EQ(taken["documents"][299]["id"], "doc-1");
  EXPECT_EQ(taken["totalDocuments"], 301);
  // Counts cover every row, not only the 300 listed.
  EXPECT_EQ(taken["counts"]["material"], 301);
}

TEST_F(WorkspaceCommands, RunsShowTheirModeUsageAndNeverTheirResult) {
  // run-a stores usage that is not JSON, run-b a JSON object plus an error, run-c a null mode and
  // no usage; created_at 100, 200 and 300 fix the newest-first order.
  add_run(workspace_, "run-a", 100, R"({"text":"问题"})", "'not json'");
  add_run(workspace_, "run-b", 200, R"({"text":"问题","mode":"cloud"})", R"('{"tokens":5}')", "'出错了'");
  add_run(workspace_, "run-c", 300, R"({"mode":null})", "NULL");
  Json runs = snapshot()["runs"];
  ASSERT_EQ(runs.size(), 3u);
  // A null or absent mode reads as local, and result is null even though every row stores a result
  // text.
  EXPECT_EQ(runs[0], (Json{{"id", "run-c"},
                           {"workspaceId", workspace_},
                           {"sourceId", "source-run-c"},
                           {"title", "运行 run-c"},
                           {"status", "completed"},
                           {"stage", "完成"},
                           {"progress", 100},
                           {"createdAt", 300},
                           {"updatedAt", 305},
                           {"error", nullptr},
                           {"result", nullptr},
                           {"mode", "local"},
                           {"usage", nullptr}}));
  EXPECT_EQ(runs[1]["mode"], "cloud");
  EXPECT_EQ(runs[1]["usage"], (Json{{"tokens", 5}}));
  EXPECT_EQ(runs[1]["error"], "出错了");
  EXPECT_EQ(runs[2]["mode"], "local");
  // Unparsable usage becomes null instead of failing the snapshot, unlike unparsable input in the
  // next test.
  EXPECT_EQ(runs[2]["usage"], nullptr) << "usage that is not JSON";
  for (const auto& run : runs) EXPECT_EQ(run["result"], nullptr);
}

TEST_F(WorkspaceCommands, TheSnapshotFailsWholeOnABadRunAndOnAnUnknownWorkspace) {
  Json elsewhere = ok("create_workspace", Json{{"name", "坏数据"}, {"kind", "personal"}});
  // Input that is not JSON fails that workspace's whole snapshot with the parser's text.
  add_run(elsewhere["id"], "run-bad", 100, "not json at all", "NULL");
  EXPECT_EQ(err("workspace_snapshot", Json{{"workspaceId", elsewhere["id"]}}), "malformed JSON");
  EXPECT_EQ(err("workspace_snapshot", Json{{"workspaceId", "missing"}}), kNoWorkspace);
  // The bad row belongs to another workspace, so the first workspace still answers.
  EXPECT_EQ(snapshot()["runs"], Json::array()) << "other workspaces are not affected";
}

TEST_F(WorkspaceCommands, CreateWorkspaceStoresTheTrimmedNameAndRefusesWithItsTexts) {
  struct Case {
    std::string name;
    std::string kind;
    const char* text;
  };
  // 121 copies of one three-byte character, one past the 120 limit.
  std::string long_name;
  for (int i = 0; i < 121; ++i) long_name += "名";
  // Blank names, in ASCII spaces or the ideographic space, trim to empty; an empty name with a bad
  // kind gets the name text, so the name is checked first; kinds are case-sensitive.
  const std::vector<Case> cases = {
      {"   ", "personal", kTitleRule},
      {"\u3000", "personal", kTitleRule},
      {long_name, "personal", kTitleRule},
      {"", "Personal", kTitleRule},  // the name is checked first
      {"好名字", "Personal", "工作空间类型不正确"},
      {"好名字", "school", "工作空间类型不正确"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(err("create_workspace", Json{{"name", c.name}, {"kind", c.kind}}), c.text) << c.name << "/" << c.kind;
  }
  // Only the fixture's own workspace exists, so none of the refused calls wrote a row.
  EXPECT_EQ(ok("bootstrap")["workspaces"].size(), 1u) << "nothing was written";

  Json first = ok("create_workspace", Json{{"name", "  同名  "}, {"kind", "personal"}});
  Json second = ok("create_workspace", Json{{"name", "同名"}, {"kind", "teaching"}});
  // substr(3) drops three bytes, one whole character, leaving 120 characters in 360 bytes; its
  // acceptance shows the limit counts characters, not bytes.
  Json longest = ok("create_workspace", Json{{"name", long_name.substr(3)}, {"kind", "teaching"}});
  EXPECT_TRUE(is_canonical_uuid_v4(first.value("id", "")));
  EXPECT_NE(first["id"], second["id"]);
  EXPECT_EQ(first["name"], "同名");
  EXPECT_TRUE(first["createdAt"].is_number_integer());
  Json listed = ok("bootstrap")["workspaces"];
  ASSERT_EQ(listed.size(), 4u);
  // Each answer must equal its bootstrap entry field by field, trimmed name and createdAt
  // included.
  for (const Json& created : {first, second, longest}) {
    auto stored = std::find_if(listed.begin(), listed.end(), [&](const Json& w) { return w["id"] == created["id"]; });
    ASSERT_NE(stored, listed.end());
    EXPECT_EQ(*stored, created) << "what was answered is what was stored";
  }
}

TEST_F(WorkspaceCommands, SavePreferencesKeepsExactlyTheThreeKeysAndBootstrapReadsThemBack) {
  // extra is an unknown key and must not be stored.
  Json preferences{{"workspaceId", workspace_}, {"theme", "dark"}, {"route", "library"}, {"extra", 1}};
  EXPECT_EQ(ok("save_preferences", Json{{"preferences", preferences}}), nullptr);
  // Compared as raw text: only the three known keys, in alphabetical order, with no spaces.
  const std::string stored = R"({"route":"library","theme":"dark","workspaceId":")" + workspace_ + "\"}";
  EXPECT_EQ(stored_preferences(), std::vector<std::string>{stored});
  EXPECT_EQ(ok("bootstrap")["preferences"], (Json{{"route", "library"}, {"theme", "dark"}, {"workspaceId", workspace_}}));

  Json second = ok("create_workspace", Json{{"name", "第二个"}, {"kind", "personal"}});
  preferences = Json{{"workspaceId", second["id"]}, {"theme", "system"}, {"route", "tutor"}};
  EXPECT_EQ(ok("save_preferences", Json{{"preferences", preferences}}), nullptr);
  // Saving again replaces the single row instead of adding a second.
  EXPECT_EQ(test::sql_rows(database(), "SELECT count(*) FROM preferences"), std::vector<std::string>{"1"});
  EXPECT_EQ(ok("bootstrap")["preferences"], preferences);
}

TEST_F(WorkspaceCommands, SavePreferencesRefusesInOrderAndLeavesTheStoredRowAlone) {
  const Json good{{"workspaceId", workspace_}, {"theme", "light"}, {"route", "today"}};
  ASSERT_EQ(ok("save_preferences", Json{{"preferences", good}}), nullptr);
  const auto before = stored_preferences();

  // Copies the valid preferences and overrides the given keys, so each case differs from a valid
  // value in one place.
  auto with = [&](Json change) {
    Json value = good;
    value.update(change);
    return value;
  };
  Json without_theme = good;
  without_theme.erase("theme");
  struct Case {
    const char* what;
    Json preferences;
    const char* text;
  };
  // The refusals show the order of checks: anything that is not an object with a string
  // workspaceId gets the missing-workspace text, an unknown workspace is refused before its bad
  // theme and route are looked at, and only then are theme and route checked.
  const std::vector<Case> cases = {
      {"a list", Json::array({good}), "缺少工作空间"},
      {"a text", Json("today"), "缺少工作空间"},
      {"null", Json(nullptr), "缺少工作空间"},
      {"no workspace", Json{{"theme", "dark"}, {"route", "today"}}, "缺少工作空间"},
      {"a numeric workspace", with({{"workspaceId", 5}}), "缺少工作空间"},
      {"an unknown workspace with bad theme and route",
       Json{{"workspaceId", "nope"}, {"theme", "neon"}, {"route", "home"}}, kNoWorkspace},
      {"a theme with a capital", with({{"theme", "Dark"}}), "偏好设置无效"},
      {"a theme that is not text", with({{"theme", 1}}), "偏好设置无效"},
      {"no theme", without_theme, "偏好设置无效"},
      {"an unknown route", with({{"route", "home"}}), "偏好设置无效"},
      {"a null route", with({{"route", nullptr}}), "偏好设置无效"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(err("save_preferences", Json{{"preferences", c.preferences}}), c.text) << c.what;
  }
  // None of the refusals changed the stored row.
  EXPECT_EQ(stored_preferences(), before);
  // Leaving out preferences entirely is also refused, with some text.
  EXPECT_TRUE(err("save_preferences", Json::object()).is_string()) << "preferences must be given";
}

TEST_F(WorkspaceCommands, EveryThemeAndRouteIsAccepted) {
  // 3 themes by 9 routes gives 27 saves, each replacing the row, so bootstrap ends on the last
  // route.
  for (const char* theme : {"system", "light", "dark"}) {
    for (const char* route :
         {"today", "learn", "classes", "teach", "library", "explore", "assistant", "tutor", "settings"}) {
      Json preferences{{"workspaceId", workspace_}, {"theme", theme}, {"route", route}};
      EXPECT_EQ(ok("save_preferences", Json{{"preferences", preferences}}), nullptr) << theme << "/" << route;
    }
  }
  EXPECT_EQ(ok("bootstrap")["preferences"]["route"], "settings");
}

}  // namespace
}  // namespace quarvel
