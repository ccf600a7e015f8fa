// Documents through the headless command host: saves with their revisions and conflicts,
// reads, and searches over the trigram index and the short-query scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "common/ids.hpp"
#include "local_workspace/local_workspace_host.hpp"

namespace quarvel {
namespace {

// The commands' refusal texts, compared exactly; every update that matches no stored row reports
// kConflict.
constexpr const char* kConflict = "保存冲突：资料已更新，请重新打开后再编辑。当前编辑内容仍保留。";
constexpr const char* kInvalid = "资料类型、状态或大小无效（最多 2 MiB）";
constexpr const char* kTitleRule = "标题需要 1 至 120 个字符";
constexpr const char* kNoWorkspace = "工作空间不存在";
constexpr const char* kNotHere = "资料不存在或不属于当前空间";

// Counts in characters for the limit cases; repeat("题", 121) is 121 characters and 363 bytes.
std::string repeat(const std::string& part, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += part;
  return text;
}

// Thin helpers over the host's ok and err calls; read without a workspace uses the fixture's own.
class DocumentCommands : public test::LocalWorkspaceHost {
 protected:
  Json read(const std::string& id, const std::string& workspace) {
    return ok("read_document", Json{{"workspaceId", workspace}, {"id", id}});
  }
  Json read(const std::string& id) { return read(id, workspace_); }

  Json search(const std::string& query) {
    return ok("search_documents", Json{{"workspaceId", workspace_}, {"query", query}});
  }

  // The titles of a search's results, in order.
  std::vector<std::string> titles_found(const std::string& query) {
    std::vector<std::string> titles;
    // Keeps the results' order; tests that do not check order compare these titles as a set.
    for (const auto& summary : search(query)) titles.push_back(summary["title"]);
    return titles;
  }

  std::string other_workspace() {
    // A second workspace, used to show that documents are reachable only in their own workspace.
    return ok("create_workspace", Json{{"name", "另一个空间"}, {"kind", "teaching"}})["id"];
  }
};

TEST_F(DocumentCommands, ANewDocumentStartsAtRevisionOneAndReadsBackWhole) {
  // The title has leading spaces and a trailing ideographic space; the expected title below shows
  // all of them trimmed.
  Json input = note("  线性代数 notes\u3000", "矩阵与向量");
  Json saved = save(input);
  ASSERT_TRUE(saved.is_object());
  // With no id in the input, the save generates a canonical version 4 UUID.
  EXPECT_TRUE(is_canonical_uuid_v4(saved.value("id", ""))) << saved;
  EXPECT_TRUE(saved["updatedAt"].is_number_integer());
  const Json expected{{"id", saved["id"]},          {"workspaceId", workspace_}, {"kind", "note"},
                      {"title", "线性代数 notes"},  {"status", "draft"},         {"revision", 1},
                      {"updatedAt", saved["updatedAt"]}, {"excerpt", "矩阵与向量"},   {"body", "矩阵与向量"}};
  // The save answers with the whole stored document, the same object a read returns; a body
  // shorter than the excerpt length is its own excerpt.
  EXPECT_EQ(saved, expected);
  EXPECT_EQ(read(saved["id"]), expected);
}

TEST_F(DocumentCommands, AnUpdateNeedsTheStoredRevisionAndAStaleOneChangesNothing) {
  Json first = save(note("计划", "第一版"));
  const std::string id = first["id"];
  Json update = note("计划", "第二版");
  update["id"] = id;
  // An update must name the stored revision; on success the revision goes from 1 to 2.
  update["expectedRevision"] = 1;
  update["status"] = "done";
  Json second = save(update);
  EXPECT_EQ(second["revision"], 2);
  EXPECT_EQ(second["body"], "第二版");
  EXPECT_EQ(second["status"], "done");

  // The update still says revision 1 while the stored one is now 2, so the save is refused and the
  // read shows the second version untouched.
  update["body"] = "第三版，基于旧的修订";
  EXPECT_EQ(err("save_document", Json{{"input", update}}), kConflict);
  EXPECT_EQ(read(id), second) << "the stale save wrote nothing";
}

TEST_F(DocumentCommands, EveryUpdateThatMatchesNoRowIsAConflict) {
  Json stored = save(note("原文", "正文"));
  const std::string id = stored["id"];
  const std::string elsewhere = other_workspace();
  struct Case {
    const char* what;
    Json change;  // merged into an otherwise valid update at the stored revision
  };
  // Revision, kind, workspace and id all narrow the row an update may change. A mismatch in any of
  // them, or an id of null while expectedRevision is set, gives the same conflict text, not a more
  // specific one.
  const std::vector<Case> cases = {
      {"a stale revision", {{"expectedRevision", 7}}},
      {"another kind", {{"kind", "goal"}}},
      {"another workspace", {{"workspaceId", elsewhere}}},
      {"an unknown id", {{"id", "not-a-stored-id"}}},
      {"no id at all", {{"id", nullptr}}},
  };
  for (const auto& c : cases) {
    Json update = note("改过的标题", "改过的正文");
    update["id"] = id;
    update["expectedRevision"] = 1;
    // Json::update overwrites matching top-level keys, so each case changes exactly one field of
    // the valid update.
    update.update(c.change);
    EXPECT_EQ(err("save_document", Json{{"input", update}}), kConflict) << c.what;
    EXPECT_EQ(read(id), stored) << c.what;
  }
}

// Checks run in a fixed order: workspace, then title, then kind, status and size. The mixed cases
// pin that order, because only the first failure is reported.
TEST_F(DocumentCommands, SavesAreCheckedInOrderAndRefusedWithTheirTexts) {
  struct Case {
    const char* what;
    Json change;
    const char* text;
  };
  // One character over the 120-character title limit.
  const std::string long_title = repeat("题", 121);
  const std::vector<Case> cases = {
      {"an unknown workspace", {{"workspaceId", "no-such-workspace"}}, kNoWorkspace},
      {"an unknown workspace before a bad title", {{"workspaceId", "no-such-workspace"}, {"title", " "}}, kNoWorkspace},
      {"a title of spaces", {{"title", "   "}}, kTitleRule},
      {"a title of ideographic spaces", {{"title", "\u3000\u3000"}}, kTitleRule},
      {"a title of 121 characters", {{"title", long_title}}, kTitleRule},
      {"a bad title before a bad kind", {{"title", ""}, {"kind", "poem"}}, kTitleRule},
      {"a kind with a capital", {{"kind", "Note"}}, kInvalid},
      {"an unknown status", {{"status", "archived"}}, kInvalid},
      {"a body over 2 MiB", {{"body", std::string(2097153, 'a')}}, kInvalid},
  };
  for (const auto& c : cases) {
    Json input = note("标题", "正文");
    input.update(c.change);
    EXPECT_EQ(err("save_document", Json{{"input", input}}), c.text) << c.what;
  }
  // No refused save left a row behind.
  EXPECT_EQ(ok("workspace_snapshot", Json{{"workspaceId", workspace_}})["totalDocuments"], 0) << "nothing was saved";
}

TEST_F(DocumentCommands, TheLimitsThemselvesAreAccepted) {
  // Exactly 120 title characters and exactly 2 MiB of body are accepted. The excerpt is the body's
  // first 110 characters.
  Json input = note(repeat("題", 120), std::string(2097152, 'b'));
  Json saved = save(input);
  EXPECT_EQ(saved["title"], repeat("題", 120));
  EXPECT_EQ(saved["body"].get<std::string>().size(), 2097152u);
  EXPECT_EQ(saved["excerpt"], std::string(110, 'b'));
}

TEST_F(DocumentCommands, TheExcerptIsTheFirst110CharactersAndSummariesCarryNoBody) {
  const std::string body = repeat("学", 200);
  Json saved = save(note("长文", body));
  // 110 three-byte characters, 330 bytes, so the excerpt is cut by characters, not bytes.
  EXPECT_EQ(saved["excerpt"], repeat("学", 110));
  Json found = search("长文");
  ASSERT_EQ(found.size(), 1u);
  // Search results are summaries without the body, while the excerpt is kept.
  EXPECT_FALSE(found[0].contains("body"));
  EXPECT_EQ(found[0]["excerpt"], repeat("学", 110));
}

// Wrong JSON types (no title, a fractional revision, a numeric body, input that is not an object)
// are refused with some text, not pinned here, and nothing is stored.
TEST_F(DocumentCommands, ArgumentsOfTheWrongShapeAreRefusedBeforeAnyWork) {
  const std::vector<Json> inputs = {
      Json{{"workspaceId", workspace_}, {"kind", "note"}, {"body", "b"}, {"status", "draft"}},  // no title
      [&] {
        Json input = note("t", "b");
        input["expectedRevision"] = 1.5;
        return input;
      }(),
      [&] {
        Json input = note("t", "b");
        input["body"] = 5;
        return input;
      }(),
  };
  for (const auto& input : inputs) {
    Json error = err("save_document", Json{{"input", input}});
    EXPECT_TRUE(error.is_string()) << input;
  }
  EXPECT_TRUE(err("save_document", Json{{"input", "text"}}).is_string());
  EXPECT_EQ(ok("workspace_snapshot", Json{{"workspaceId", workspace_}})["totalDocuments"], 0);
}

// A caller-given id is stored verbatim, even one that is not a UUID. A second save with that id
// and no expectedRevision is an insert, so the database's UNIQUE message is the error.
TEST_F(DocumentCommands, AGivenIdIsTakenAsItIsAndADuplicateIsTheDatabasesRefusal) {
  Json input = note("自带标识", "正文");
  input["id"] = "my own id";
  EXPECT_EQ(save(input)["id"], "my own id");
  EXPECT_EQ(err("save_document", Json{{"input", input}}), "UNIQUE constraint failed: documents.id");
}

// A wrong workspace and an unknown id give the same text, so a read does not reveal whether the id
// exists elsewhere.
TEST_F(DocumentCommands, ADocumentIsReadOnlyInItsOwnWorkspace) {
  const std::string id = save(note("只在这里", "正文"))["id"];
  const std::string elsewhere = other_workspace();
  EXPECT_EQ(err("read_document", Json{{"workspaceId", elsewhere}, {"id", id}}), kNotHere);
  EXPECT_EQ(err("read_document", Json{{"workspaceId", workspace_}, {"id", "unknown"}}), kNotHere);
}

// Both titles and bodies are searched: "notes" finds one document by body and one by title. Quotes
// in a query are matched literally. Queries are trimmed before their length picks the method, so "
// 代数复  " is a three-character trigram query.
TEST_F(DocumentCommands, SearchFindsChineseAndEnglishSubstringsAndShortQueriesScan) {
  save(note("线性代数复习", "矩阵的特征值与特征向量，eigenvalue notes"));
  save(note("Physics notes", "牛顿第二定律 F=ma，动量守恒"));
  save(note("英语单词", "He said \"hello world\" to 老师"));
  save(note("ab test", "lower case title"));
  save(note("Case", "only AB here"));

  struct Case {
    const char* query;
    std::set<std::string> titles;
  };
  const std::vector<Case> cases = {
      {"特征值", {"线性代数复习"}},
      {"eigen", {"线性代数复习"}},
      {"envalu", {"线性代数复习"}},
      {"EIGEN", {"线性代数复习"}},  // the trigram index ignores case
      {"notes", {"线性代数复习", "Physics notes"}},
      {"定律 F=ma", {"Physics notes"}},
      {"\"hello world\"", {"英语单词"}},
      {"\"hello", {"英语单词"}},
      {"hello\" world", {}},
      {"  代数复  ", {"线性代数复习"}},
      // Under three characters: a substring scan that keeps case.
      {"动量", {"Physics notes"}},
      {"老", {"英语单词"}},
      {"ab", {"ab test"}},
      {"AB", {"Case"}},
      {"F=", {"Physics notes"}},
      {"没有", {}},
      {"nothing here", {}},
  };
  for (const auto& c : cases) {
    auto found = titles_found(c.query);
    EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), c.titles) << c.query;
  }
  // A query that is blank after trimming, including a lone ideographic space, returns an empty
  // list, not an error.
  EXPECT_EQ(search("   "), Json::array());
  EXPECT_EQ(search("\u3000"), Json::array());
}

// The index's query language ends a text at U+0000; the character is searched for all the
// same, as a substring.
TEST_F(DocumentCommands, ASearchForTextWithANulCharacterFindsItAsWritten) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NUL inside the std::string, and so inside the stored body.
  save(note("有空字符", "前文\0后文 and more"s));
  save(note("没有空字符", "前文后文 and more"));
  const std::vector<std::pair<std::string, std::set<std::string>>> cases = {
      {"文\0后"s, {"有空字符"}},
      {"\0后文 and"s, {"有空字符"}},
      {"\0"s, {"有空字符"}},
      {"无\0此"s, {}},
      {"\0\0\0"s, {}},
  };
  for (const auto& [query, titles] : cases) {
    // Uses run rather than search so that a refusal prints the whole answer instead of failing
    // inside ok.
    Json answer = run("search_documents", Json{{"workspaceId", workspace_}, {"query", query}});
    ASSERT_TRUE(answer.contains("ok")) << Json(query) << ": " << answer;
    std::set<std::string> found;
    for (const auto& summary : answer["ok"]) found.insert(summary["title"]);
    EXPECT_EQ(found, titles) << Json(query);
  }
}

TEST_F(DocumentCommands, SearchReturnsAtMost50OfTheNewestFirst) {
  // 60 matches against a limit of 50; saves may share an updatedAt, so the order is checked with
  // >= rather than >.
  for (int i = 0; i < 60; ++i) save(note("共同的标题 " + std::to_string(i), "shared words 共同"));
  for (const char* query : {"共同的", "shared words", "共同"}) {
    Json found = search(query);
    ASSERT_EQ(found.size(), 50u) << query;
    std::set<std::string> returned;
    for (std::size_t i = 0; i < found.size(); ++i) {
      returned.insert(found[i]["id"]);
      if (i > 0) {
        EXPECT_GE(found[i - 1]["updatedAt"], found[i]["updatedAt"]) << query;
      }
    }
    // None left out is newer than any returned.
    const auto oldest_returned = found.back()["updatedAt"].get<std::int64_t>();
    const Json snapshot = ok("workspace_snapshot", Json{{"workspaceId", workspace_}});
    for (const auto& summary : snapshot["documents"]) {
      if (!returned.contains(summary["id"])) {
        EXPECT_LE(summary["updatedAt"].get<std::int64_t>(), oldest_returned);
      }
    }
  }
}

TEST_F(DocumentCommands, SearchRefusesLongQueriesAndUnknownWorkspaces) {
  // The 120-character limit is checked after trimming, so 121 characters are refused while 120
  // characters padded with spaces are accepted.
  EXPECT_EQ(err("search_documents", Json{{"workspaceId", workspace_}, {"query", repeat("长", 121)}}), "搜索内容过长");
  EXPECT_EQ(search(repeat("长", 120)), Json::array());
  EXPECT_EQ(search(" " + repeat("长", 120) + " "), Json::array()) << "counted after trimming";
  // With an unknown workspace, even an empty query gets the workspace text.
  EXPECT_EQ(err("search_documents", Json{{"workspaceId", "nowhere"}, {"query", ""}}), kNoWorkspace)
      << "the workspace is checked before the query";
}

TEST_F(DocumentCommands, EveryDocumentCommandPassesTheSessionGateFirst) {
  const std::vector<std::pair<std::string, Json>> calls = {
      {"read_document", {{"workspaceId", workspace_}, {"id", "x"}}},
      {"save_document", {{"input", note("t", "b")}}},
      {"search_documents", {{"workspaceId", workspace_}, {"query", "abc"}}},
      {"workspace_snapshot", {{"workspaceId", workspace_}}},
      {"create_workspace", {{"name", "n"}, {"kind", "personal"}}},
      {"save_preferences", {{"preferences", {{"workspaceId", workspace_}, {"theme", "dark"}, {"route", "today"}}}}},
  };
  // Binding by value gives each call its own copy of the arguments, so the loop can set a wrong
  // accessId without changing the table.
  for (auto [command, args] : calls) {
    args["accessId"] = "not-the-session";
    EXPECT_EQ(err(command, args), "AUTH_REQUIRED: 请先登录Quarvel") << command;
  }
  // None of the refused calls changed anything: no documents, and still a single workspace.
  EXPECT_EQ(ok("workspace_snapshot", Json{{"workspaceId", workspace_}})["totalDocuments"], 0);
  EXPECT_EQ(ok("bootstrap")["workspaces"].size(), 1u);
}

}  // namespace
}  // namespace quarvel
