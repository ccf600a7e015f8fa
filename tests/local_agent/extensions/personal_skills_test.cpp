// A workspace's personal skills in a real account database: the rules of a new skill, the
// 48-skill limit beside installed library skills, lookups, the delete that matches every
// column, loading as Markdown, the workspace's extension listing and the message's picks.
#include "local_agent/extensions/personal_skills.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "local_agent/extensions/mcp_servers.hpp"
#include "local_agent/extensions/skill_picks.hpp"
#include "local_agent/skill_library/skill_guides.hpp"
#include "store/account_database.hpp"
#include "support/error_of.hpp"
#include "support/skill_texts.hpp"
#include "support/test_env.hpp"

namespace quarvel {
namespace {

namespace texts = test::texts;

// Builds create_skill arguments. Only the name varies unless a test passes the other two.
Json skill(std::string_view name, std::string_view description = "写作文时用", std::string_view instructions = "1. 列提纲") {
  return Json{{"name", name}, {"description", description}, {"instructions", instructions}};
}

// Each test gets a new database file. Its path is kept so the concurrency test can open more
// connections to the same file.
class PersonalSkills : public ::testing::Test {
 protected:
  PersonalSkills() : file_(test::make_temp_dir("personal-skills") / "workspace.sqlite") {
    auto db = open_account_database(file_, system_clock_source());
    if (!db) throw std::runtime_error(db.error());
    connection_ = std::make_unique<AccountConnection>(std::move(*db));
  }

  Result<Json> create(std::string_view workspace, const Json& arguments) {
    return create_personal_skill(*connection_, workspace, arguments);
  }
  // The id is looked up in the catalogue and dereferenced, so it must be a catalogue id.
  void install(std::string_view workspace, std::string_view id, std::string_view text = "# spec\n") {
    ASSERT_TRUE(insert_library_skill(*connection_, workspace, *find_catalogue_skill(id), text).has_value()) << id;
  }
  // Installs every catalogue row marked as library. The counts below show there are six: 48 own
  // skills plus these make 54 rows.
  void install_all_six(std::string_view workspace) {
    for (const CatalogueSkill& row : catalogue_skills()) {
      if (row.is_library()) install(workspace, row.id);
    }
  }
  // The names stored for a workspace, by name.
  std::vector<std::string> names(std::string_view workspace) {
    std::vector<std::string> found;
    auto db = connection_->lock();
    auto query = (*db)->prepare("SELECT name FROM local_personal_skills WHERE workspace_id=?1 ORDER BY name");
    EXPECT_TRUE(query && query->bind_text(1, workspace));
    while (query->step().value_or(false)) found.push_back(*query->column_text(0));
    return found;
  }
  // A failed listing is recorded and returned as null.
  Json listing(std::string_view workspace) {
    auto listed = catalogued_extensions(*connection_, workspace);
    EXPECT_TRUE(listed.has_value()) << listed.error();
    return listed.value_or(Json());
  }
  // The catalogue rows that are not library skills, in catalogue order. These built-in skills end
  // every listing.
  static Json builtin_summaries() {
    Json summaries = Json::array();
    for (const CatalogueSkill& row : catalogue_skills()) {
      if (!row.is_library()) summaries.push_back(skill_summary_json(row));
    }
    return summaries;
  }

  std::filesystem::path file_;
  std::unique_ptr<AccountConnection> connection_;
};

// Names are trimmed of spaces, tabs and U+3000 first. They must then be 1 to 64 bytes of
// lower-case ASCII letters and digits, joined by single hyphens with none at either end. Length
// failures, empty included, have a different text from the other failures.
TEST_F(PersonalSkills, AppliesTheNameRulesAfterTrimming) {
  struct Case {
    std::string given;
    std::optional<std::string> stored;  // none: refused with `error`
    std::string_view error = {};
  };
  // The colon fails the character rule, so no own skill can take a prefixed name like the library
  // ids.
  const Case cases[] = {
      {"a", "a"},
      {"essay-review-2", "essay-review-2"},
      {"  essay \u3000", "essay"},
      {std::string(64, 'x'), std::string(64, 'x')},
      {" " + std::string(64, 'y') + "\t", std::string(64, 'y')},
      {std::string(65, 'x'), std::nullopt, texts::kSkillNameEmptyOrLong},
      {"", std::nullopt, texts::kSkillNameEmptyOrLong},
      {" \u3000", std::nullopt, texts::kSkillNameEmptyOrLong},
      {"-a", std::nullopt, texts::kSkillNameInvalid},
      {"a-", std::nullopt, texts::kSkillNameInvalid},
      {"a--b", std::nullopt, texts::kSkillNameInvalid},
      {"A", std::nullopt, texts::kSkillNameInvalid},
      {"a_b", std::nullopt, texts::kSkillNameInvalid},
      {"作文", std::nullopt, texts::kSkillNameInvalid},
      {"a b", std::nullopt, texts::kSkillNameInvalid},
      {"library:academic", std::nullopt, texts::kSkillNameInvalid},
  };
  for (const Case& c : cases) {
    auto created = create("w1", skill(c.given));
    if (c.stored) {
      // A created skill is answered with its stored name and description only, not its
      // instructions.
      EXPECT_EQ(created, (Json{{"name", *c.stored}, {"description", "写作文时用"}})) << '"' << c.given << '"';
    } else {
      EXPECT_EQ(test::error_of(created), c.error) << '"' << c.given << '"';
    }
  }
  // Only the accepted names were stored, sorted by bytes.
  EXPECT_EQ(names("w1"), (std::vector<std::string>{"a", "essay", "essay-review-2", std::string(64, 'x'), std::string(64, 'y')}));
}

// Descriptions may be up to 400 bytes on one line, and instructions up to 16,384 bytes. A line
// break inside a description refuses it, while a trailing one is trimmed away. Missing or non-text
// instructions count as empty. Non-object arguments fail on the name, so the name is checked
// first.
TEST_F(PersonalSkills, AppliesTheDescriptionAndInstructionsRules) {
  const std::string text_16384(16'384, 'i');
  struct Case {
    const char* why;
    Json arguments;
    std::string_view error;  // empty: stored
  };
  const Case cases[] = {
      {"400-byte description", skill("d400", std::string(400, 'd')), {}},
      {"401-byte description", skill("d401", std::string(401, 'd')), texts::kSkillDescriptionEmptyOrLong},
      {"a line feed inside", skill("lf", "第一行\n第二行"), texts::kSkillDescriptionNotOneLine},
      {"a carriage return inside", skill("cr", "第一行\r第二行"), texts::kSkillDescriptionNotOneLine},
      {"a line feed at the end is trimmed", skill("lf-end", "一行\n"), {}},
      {"blank description", skill("blank", " "), texts::kSkillDescriptionEmptyOrLong},
      {"16,384-byte instructions", skill("i16384", "d", text_16384), {}},
      {"16,385-byte instructions", skill("i16385", "d", text_16384 + "i"), texts::kSkillInstructionsEmptyOrLong},
      {"instructions missing", Json{{"name", "x"}, {"description", "d"}}, texts::kSkillInstructionsEmptyOrLong},
      {"instructions not a text", Json{{"name", "y"}, {"description", "d"}, {"instructions", 3}},
       texts::kSkillInstructionsEmptyOrLong},
      {"no object", Json::array({"a", "b", "c"}), texts::kSkillNameEmptyOrLong},
  };
  for (const Case& c : cases) {
    auto created = create("w1", c.arguments);
    if (c.error.empty()) {
      EXPECT_TRUE(created.has_value()) << c.why << ": " << (created ? "" : created.error());
    } else {
      EXPECT_EQ(test::error_of(created), c.error) << c.why;
    }
  }
  EXPECT_EQ(names("w1"), (std::vector<std::string>{"d400", "i16384", "lf-end"}));
}

// A taken name is refused with the taken-or-full text, and the first row keeps its description.
// The same name is free in another workspace.
TEST_F(PersonalSkills, RefusesATakenNameInItsWorkspaceOnly) {
  ASSERT_TRUE(create("w1", skill("essay")).has_value());
  EXPECT_EQ(test::error_of(create("w1", skill("essay", "另一个"))), texts::kSkillTakenOrFull);
  EXPECT_TRUE(create("w2", skill("essay")).has_value());
  EXPECT_EQ(get_personal_skill(*connection_, "w1", "essay")->description, "写作文时用");
}

// Both workspaces get the six library skills; full then reaches 48 own skills and room 47. The
// limit counts only own rows. Full refuses its 49th while holding 54 rows, and room accepts its
// 48th and also reaches 54.
TEST_F(PersonalSkills, CountsOnlyTheUsersOwnSkillsTowardFortyEight) {
  install_all_six("full");
  install_all_six("room");
  for (int i = 0; i < 48; ++i) ASSERT_TRUE(create("full", skill("s" + std::to_string(i))).has_value()) << i;
  for (int i = 0; i < 47; ++i) ASSERT_TRUE(create("room", skill("s" + std::to_string(i))).has_value()) << i;

  EXPECT_EQ(test::error_of(create("full", skill("s48"))), texts::kSkillTakenOrFull);
  EXPECT_EQ(names("full").size(), 54u);
  EXPECT_EQ(create("room", skill("s47")), (Json{{"name", "s47"}, {"description", "写作文时用"}}));
  EXPECT_EQ(names("room").size(), 54u);
  // Library skills install past the limit.
  EXPECT_TRUE(insert_library_skill(*connection_, "full", *find_catalogue_skill("library:feynman"), "x").has_value());
}

// Eight creates race for the last free place (47 + 1 = 48), so exactly one must succeed and the
// other seven must be refused as full.
TEST_F(PersonalSkills, EightConcurrentCreatesAtFortySevenStoreOne) {
  for (int i = 0; i < 47; ++i) ASSERT_TRUE(create("w1", skill("s" + std::to_string(i))).has_value());
  // Each thread has a connection of its own to the same file, as two processes would.
  std::vector<std::unique_ptr<AccountConnection>> connections;
  for (int i = 0; i < 8; ++i) {
    auto db = open_account_database(file_, system_clock_source());
    ASSERT_TRUE(db.has_value()) << db.error();
    connections.push_back(std::make_unique<AccountConnection>(std::move(*db)));
  }
  // Every thread waits on the latch until all eight have arrived, so the creates start together.
  std::latch start(8);
  std::vector<Result<Json>> outcomes(8);
  {
    // The jthreads join when this block ends, so every outcome is written before it is read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        outcomes[i] = create_personal_skill(*connections[i], "w1", skill("late-" + std::to_string(i)));
      });
    }
  }
  int stored = 0;
  for (const auto& outcome : outcomes) {
    if (outcome) {
      ++stored;
    } else {
      EXPECT_EQ(outcome.error(), texts::kSkillTakenOrFull);
    }
  }
  EXPECT_EQ(stored, 1);
  EXPECT_EQ(names("w1").size(), 48u);
}

TEST_F(PersonalSkills, KeepsANulCharacterAndStillDeletesTheRow) {
  // The length 19 is given because the text holds a NUL: 9 bytes for each three-character phrase
  // plus the NUL byte. Built from the plain C string, the text would stop at the NUL.
  const std::string instructions = std::string("第一步\0第二步", 19);
  ASSERT_TRUE(create("w1", skill("nul", "含空字符", instructions)).has_value());
  auto stored = get_personal_skill(*connection_, "w1", "nul");
  ASSERT_TRUE(stored.has_value()) << stored.error();
  EXPECT_EQ(stored->instructions, instructions);
  // The Markdown is a front-matter block with name and description, a blank line, and then the
  // instructions unchanged.
  EXPECT_EQ(load_skill_markdown(*connection_, "w1", Json{{"name", "nul"}})->at("markdown"),
            "---\nname: nul\ndescription: 含空字符\n---\n\n" + instructions);
  // Deleting answers with the name, and the NUL in the text does not stop the row from matching.
  EXPECT_EQ(delete_personal_skill(*stored, *connection_, "w1"), (Json{{"name", "nul"}}));
  EXPECT_TRUE(names("w1").empty());
}

// delete_personal_skill gets the row as it was read and removes it only if a row still matches it;
// otherwise it answers with the changed text.
TEST_F(PersonalSkills, DeletesOnlyTheRowThatWasRead) {
  ASSERT_TRUE(create("w1", skill("essay", "旧的")).has_value());
  // The name is trimmed before the lookup.
  auto found = find_personal_skill(*connection_, "w1", Json{{"name", " essay "}});
  ASSERT_TRUE(found.has_value()) << found.error();
  // Replaced meanwhile under the same name.
  ASSERT_TRUE(delete_personal_skill(*found, *connection_, "w1").has_value());
  ASSERT_TRUE(create("w1", skill("essay", "新的")).has_value());
  // The replacement has the same name but a new description, so the old read no longer matches.
  EXPECT_EQ(test::error_of(delete_personal_skill(*found, *connection_, "w1")), texts::kSkillChanged);
  EXPECT_EQ(get_personal_skill(*connection_, "w1", "essay")->description, "新的");
  // Another workspace's row of the same texts is not this one.
  EXPECT_EQ(test::error_of(delete_personal_skill(*get_personal_skill(*connection_, "w1", "essay"), *connection_, "w2")),
            texts::kSkillChanged);
}

// Any name with a colon is refused as not the user's own, even the installed library:academic row.
// An unknown name is not found, and an empty or missing name fails the length rule.
TEST_F(PersonalSkills, FindsOnlyTheUsersOwnSkillForDeletion) {
  install("w1", "library:academic");
  struct Case {
    Json arguments;
    std::string_view error;
  };
  const Case cases[] = {
      {Json{{"name", "library:academic"}}, texts::kSkillNotOwn},
      {Json{{"name", "builtin:slides"}}, texts::kSkillNotOwn},
      {Json{{"name", "a:b"}}, texts::kSkillNotOwn},
      {Json{{"name", "missing"}}, texts::kSkillNotFound},
      {Json{{"name", ""}}, texts::kSkillNameEmptyOrLong},
      {Json::object(), texts::kSkillNameEmptyOrLong},
  };
  for (const Case& c : cases) EXPECT_EQ(test::error_of(find_personal_skill(*connection_, "w1", c.arguments)), c.error) << c.arguments;
}

// Built-in skills load from their guide text, library skills only once installed and from their
// stored text, and own skills from their row. Each lookup is scoped to its workspace.
TEST_F(PersonalSkills, LoadsBuiltInInstalledAndOwnSkillsAsMarkdown) {
  // A built-in skill needs no row.
  EXPECT_EQ(load_skill_markdown(*connection_, "w1", Json{{"name", "builtin:tutor"}}),
            (Json{{"name", "builtin:tutor"}, {"markdown", std::string(tutor_guide())}}));
  EXPECT_EQ(test::error_of(load_skill_markdown(*connection_, "w1", Json{{"name", "library:keynote"}})),
            texts::kSkillNotFound);
  install("w1", "library:keynote", "# Keynote spec\n");
  EXPECT_EQ(load_skill_markdown(*connection_, "w1", Json{{"name", "library:keynote"}})->at("markdown"),
            builtin_skill_text("library:keynote", "# Keynote spec\n"));
  ASSERT_TRUE(create("w1", skill("essay", "写作文时用", "1. 列提纲\n2. 写初稿")).has_value());
  EXPECT_EQ(load_skill_markdown(*connection_, "w1", Json{{"name", "essay"}}),
            (Json{{"name", "essay"}, {"markdown", "---\nname: essay\ndescription: 写作文时用\n---\n\n1. 列提纲\n2. 写初稿"}}));
  EXPECT_EQ(test::error_of(load_skill_markdown(*connection_, "w2", Json{{"name", "essay"}})), texts::kSkillNotFound);
  // A name that is not text fails like an empty one.
  EXPECT_EQ(test::error_of(load_skill_markdown(*connection_, "w1", Json{{"name", 3}})), texts::kSkillNameEmptyOrLong);
}

// A second install leaves the first row's text in place. The description comes from the catalogue,
// not from the text given.
TEST_F(PersonalSkills, InstallingAgainKeepsTheStoredText) {
  install("w1", "library:feynman", "first");
  install("w1", "library:feynman", "second");
  EXPECT_EQ(get_personal_skill(*connection_, "w1", "library:feynman")->instructions, "first");
  EXPECT_EQ(get_personal_skill(*connection_, "w1", "library:feynman")->description,
            "由学生当老师，用初学者的追问检验解释是否清楚。");
}

// An empty workspace lists the five built-in skills and no servers.
TEST_F(PersonalSkills, ListsAnEmptyWorkspaceAsTheFiveBuiltInSkills) {
  EXPECT_EQ(listing("w1"), (Json{{"skills", builtin_summaries()}, {"servers", Json::array()}}));
  EXPECT_EQ(builtin_summaries().size(), 5u);
}

// Own and installed rows come first, sorted by the bytes of their names. For example, a-b sorts
// before a1, which sorts before ab, because - is 0x2d, 1 is 0x31 and b is 0x62. The installed
// report skill falls between lib and zeta. Built-ins follow, then w1's one server. w2's skill is
// absent, and the listing has only the skills and servers keys.
TEST_F(PersonalSkills, ListsRowsByTheirBytesThenTheBuiltInSkillsThenTheServers) {
  for (const char* name : {"zeta", "a-b", "a1", "ab", "lib"}) ASSERT_TRUE(create("w1", skill(name, name)).has_value());
  install("w1", "library:report");
  ASSERT_TRUE(insert_mcp_server(*connection_, "w1", "资料", "https://mcp.example.com/a").has_value());
  ASSERT_TRUE(create("w2", skill("other")).has_value());

  const Json listed = listing("w1");
  Json expected_skills = Json::array({
      Json{{"name", "a-b"}, {"description", "a-b"}},
      Json{{"name", "a1"}, {"description", "a1"}},
      Json{{"name", "ab"}, {"description", "ab"}},
      Json{{"name", "lib"}, {"description", "lib"}},
      skill_summary_json(*find_catalogue_skill("library:report")),
      Json{{"name", "zeta"}, {"description", "zeta"}},
  });
  for (const Json& summary : builtin_summaries()) expected_skills.push_back(summary);
  EXPECT_EQ(listed["skills"], expected_skills);
  ASSERT_EQ(listed["servers"].size(), 1u);
  EXPECT_EQ(listed["servers"][0]["name"], "资料");
  EXPECT_TRUE(listed["servers"][0]["id"].is_string());
  EXPECT_EQ(listed.size(), 2u);
}

// After the table is dropped, the database's own error text reaches the caller unchanged from both
// the listing and create.
TEST_F(PersonalSkills, PassesADatabaseFailureOnUnchanged) {
  {
    auto db = connection_->lock();
    ASSERT_TRUE((*db)->exec("DROP TABLE local_personal_skills;").has_value());
  }
  EXPECT_EQ(test::error_of(catalogued_extensions(*connection_, "w1")), "no such table: local_personal_skills");
  EXPECT_EQ(test::error_of(create("w1", skill("a"))), "no such table: local_personal_skills");
}

// With no picks every value passes, even a number or null. With picks, only a text equal to one of
// them byte for byte passes, so a change of case, a leading space, an array or null all fail.
TEST(SkillPicks, AcceptEverythingWithoutPicksAndOnlyPickedStringsWith) {
  const std::vector<std::string> none;
  const std::vector<std::string> two = {"essay", "builtin:slides"};
  EXPECT_TRUE(is_picked_skill(none, Json("anything")));
  EXPECT_TRUE(is_picked_skill(none, Json(3)));
  EXPECT_TRUE(is_picked_skill(none, Json()));
  EXPECT_TRUE(is_picked_skill(two, Json("essay")));
  EXPECT_TRUE(is_picked_skill(two, Json("builtin:slides")));
  EXPECT_FALSE(is_picked_skill(two, Json("Essay")));
  EXPECT_FALSE(is_picked_skill(two, Json(" essay")));
  EXPECT_FALSE(is_picked_skill(two, Json::array({"essay"})));
  EXPECT_FALSE(is_picked_skill(two, Json()));
}

// Without picks, list_skills_result gives the listing's skills and no servers key. With picks it
// keeps only the picked entries, and a pick naming no skill, such as gone, adds nothing.
TEST_F(PersonalSkills, ListSkillsKeepsThePickedEntriesOnly) {
  ASSERT_TRUE(create("w1", skill("essay")).has_value());
  ASSERT_TRUE(create("w1", skill("notes")).has_value());
  ASSERT_TRUE(insert_mcp_server(*connection_, "w1", "资料", "https://mcp.example.com/a").has_value());
  auto everything = list_skills_result({}, *connection_, "w1");
  ASSERT_TRUE(everything.has_value()) << everything.error();
  EXPECT_EQ(*everything, (Json{{"skills", listing("w1")["skills"]}}));  // the servers are left out
  // Seven entries: the two own skills plus the five built-in ones.
  EXPECT_EQ((*everything)["skills"].size(), 7u);

  EXPECT_EQ(list_skills_result({"notes"}, *connection_, "w1"),
            (Json{{"skills", Json::array({Json{{"name", "notes"}, {"description", "写作文时用"}}})}}));
  EXPECT_EQ(list_skills_result({"builtin:tutor", "gone"}, *connection_, "w1"),
            (Json{{"skills", Json::array({skill_summary_json(*find_catalogue_skill("builtin:tutor"))})}}));
}

}  // namespace
}  // namespace quarvel
