// The four skill tools as a turn runs them, on a real account database, with the review
// card and the session re-check played by the test: what each step refuses, in which order,
// and that nothing is written unless the user approved and the session still holds.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "local_agent/extensions/personal_skills.hpp"
#include "local_agent/skill_library/skill_guides.hpp"
#include "local_agent/tools/tool_executor.hpp"
#include "store/account_database.hpp"
#include "support/error_of.hpp"
#include "support/skill_texts.hpp"
#include "support/test_env.hpp"

namespace quarvel {
namespace {

namespace texts = test::texts;

// One entry per card the review callback was shown, with the details exactly as passed.
struct Card {
  std::string tool;
  Json details;
};

class SkillTools : public ::testing::Test {
 protected:
  SkillTools() {
    // A real account database in a fresh temp directory, so every store and lookup runs against
    // SQLite.
    auto db = open_account_database(test::make_temp_dir("skill-tools") / "workspace.sqlite", system_clock_source());
    if (!db) throw std::runtime_error(db.error());
    connection_ = std::make_shared<AccountConnection>(std::move(*db));
    store_ = std::make_shared<AccountStore>("u1", connection_, "/nowhere", "access");
    // Records the card, runs on_card_ while the card is up, then returns review_error_ if set,
    // otherwise approve_ with no answers.
    review_ = [this](std::string_view tool, const Json& details) -> Result<ReviewAnswer> {
      cards_.push_back({std::string(tool), details});
      if (on_card_) on_card_();
      if (!review_error_.empty()) return fail(review_error_);
      return ReviewAnswer{approve_, nullptr};
    };
    // Counts re-checks and fails with session_error_ when it is set.
    recheck_ = [this]() -> Status {
      ++rechecks_;
      if (!session_error_.empty()) return fail(session_error_);
      return {};
    };
  }

  // Through the executor's frame, as the turn calls it.
  Result<Json> run(std::string_view tool, const Json& arguments) {
    // Sets a store but no auth or project scope, so only the skill and extension paths have what
    // they need.
    return execute_tool_call(ToolExecution{.name = tool,
                                           .arguments = arguments,
                                           .operation_id = "6f1c1f4e-3b0a-4d52-9a3c-2f0e5b7d8c11",
                                           .picks = picks_,
                                           .run = signal_,
                                           .tool_steps = 1,
                                           .visible_file_ids = visible_,
                                           .memory = memory_,
                                           .review = review_,
                                           .recheck_session = recheck_,
                                           .sandbox = {},
                                           .store = store_,
                                           .workspace_id = "w1"});
  }
  std::vector<std::string> names() {
    // Keeps only catalogue entries without a "source" key, which are the user's own skills in this
    // workspace.
    auto listed = catalogued_extensions(*connection_, "w1");
    std::vector<std::string> found;
    for (const Json& skill : (*listed)["skills"]) {
      if (!skill.contains("source")) found.push_back(skill["name"]);
    }
    return found;
  }
  // Arguments for create_skill, with defaults so most tests only name the skill.
  static Json save(std::string_view name, std::string_view description = "写作文时用",
                   std::string_view instructions = "1. 列提纲") {
    return Json{{"name", name}, {"description", description}, {"instructions", instructions}};
  }

  std::shared_ptr<AccountConnection> connection_;
  std::shared_ptr<AccountStore> store_;
  std::stop_source stop_;
  // A one-hour deadline that no test here reaches.
  RunSignal signal_{.cancel = stop_.get_token(), .deadline = std::chrono::steady_clock::now() + std::chrono::hours(1)};
  std::set<std::string, std::less<>> visible_;
  std::optional<Selection> picks_;
  ToolReviewMemory memory_;
  ToolReview review_;
  std::function<Status()> recheck_;
  std::vector<Card> cards_;
  std::function<void()> on_card_;  // runs while the card is shown
  bool approve_ = true;
  std::string review_error_;
  std::string session_error_;
  int rechecks_ = 0;
};

TEST_F(SkillTools, CreateStoresAnApprovedSkillAfterTheSessionCheck) {
  // Name and description are trimmed before saving and in the result, while the card shows them
  // untrimmed.
  EXPECT_EQ(run("create_skill", save(" essay ", " 写作文时用 ")), (Json{{"name", "essay"}, {"description", "写作文时用"}}));
  ASSERT_EQ(cards_.size(), 1u);
  EXPECT_EQ(cards_[0].tool, "create_skill");
  EXPECT_EQ(cards_[0].details, save(" essay ", " 写作文时用 "));  // as the model sent them
  // One re-check, made after approval and before the write.
  EXPECT_EQ(rechecks_, 1);
  EXPECT_EQ(names(), std::vector<std::string>{"essay"});
}

TEST_F(SkillTools, ADeclinedCreateIsRefusedAtOnceForTheRestOfTheTurn) {
  approve_ = false;
  // The first decline shows a card; any later create_skill in the turn is refused at once with a
  // different text and no card.
  EXPECT_EQ(test::error_of(run("create_skill", save("essay"))), texts::kExtensionDeclined);
  EXPECT_EQ(test::error_of(run("create_skill", save("other"))), texts::kExtensionAlreadyDeclined);
  EXPECT_EQ(cards_.size(), 1u);  // no second card
  // A declined call never re-checks the session.
  EXPECT_EQ(rechecks_, 0);
  EXPECT_TRUE(names().empty());
  // Only that tool: a delete still asks.
  ASSERT_TRUE(create_personal_skill(*connection_, "w1", save("old")).has_value());
  // delete_skill still shows its card, and approve_ is still false, so it is declined on its own.
  EXPECT_EQ(test::error_of(run("delete_skill", Json{{"name", "old"}})), texts::kExtensionDeclined);
  EXPECT_EQ(cards_.size(), 2u);
}

TEST_F(SkillTools, RulesApplyOnlyOnceApproved) {
  // The name rule is checked after the card, so an invalid name still produces one.
  EXPECT_EQ(test::error_of(run("create_skill", save("Bad_Name"))), texts::kSkillNameInvalid);
  EXPECT_EQ(cards_.size(), 1u);
  // Missing fields are likewise refused only after their card.
  EXPECT_EQ(test::error_of(run("create_skill", Json::object())), texts::kSkillNameEmptyOrLong);
  EXPECT_EQ(cards_.size(), 2u);
}

TEST_F(SkillTools, ArgumentsOverTheLimitAreRefusedBeforeTheCard) {
  // {"description":"d","instructions":"…","name":"n"} is 48 bytes around the instructions.
  const Json at_limit = save("n", "d", std::string(22'528 - 48, 'x'));
  const Json over = save("n", "d", std::string(22'529 - 48, 'x'));
  ASSERT_EQ(at_limit.dump().size(), 22'528u);
  ASSERT_EQ(over.dump().size(), 22'529u);
  // Over the byte limit, the call is refused before any card is shown.
  EXPECT_EQ(test::error_of(run("create_skill", over)), texts::kExtensionArgumentsTooLong);
  EXPECT_TRUE(cards_.empty());
  // At the limit the card is shown; the instructions' own limit refuses it then.
  EXPECT_EQ(test::error_of(run("create_skill", at_limit)), texts::kSkillInstructionsEmptyOrLong);
  // At the limit the card is shown, then the instructions' own length rule refuses the skill.
  EXPECT_EQ(cards_.size(), 1u);
}

TEST_F(SkillTools, NothingIsWrittenWhenTheCardOrTheSessionFails) {
  // A review error is passed through unchanged.
  review_error_ = "已停止本轮对话";
  EXPECT_EQ(test::error_of(run("create_skill", save("essay"))), "已停止本轮对话");
  EXPECT_TRUE(memory_.declined_extension_tools.empty());  // a stop is no decline
  review_error_.clear();
  // Approved, but the re-check fails: the error is returned as given and nothing is saved.
  session_error_ = "AUTH_REQUIRED: 请先登录Quarvel";
  EXPECT_EQ(test::error_of(run("create_skill", save("essay"))), "AUTH_REQUIRED: 请先登录Quarvel");
  EXPECT_TRUE(names().empty());

  ASSERT_TRUE(create_personal_skill(*connection_, "w1", save("keep")).has_value());
  // The same failing re-check leaves a skill in place on delete.
  EXPECT_EQ(test::error_of(run("delete_skill", Json{{"name", "keep"}})), "AUTH_REQUIRED: 请先登录Quarvel");
  EXPECT_EQ(names(), std::vector<std::string>{"keep"});
}

TEST_F(SkillTools, DeleteShowsTheStoredSkillAndRemovesIt) {
  ASSERT_TRUE(create_personal_skill(*connection_, "w1", save("essay", "写作文时用", "秘密步骤")).has_value());
  // Delete returns only the name of the removed skill.
  EXPECT_EQ(run("delete_skill", Json{{"name", "essay"}}), (Json{{"name", "essay"}}));
  ASSERT_EQ(cards_.size(), 1u);
  EXPECT_EQ(cards_[0].tool, "delete_skill");
  // The delete card shows the stored name and description, read from the database rather than from
  // the arguments.
  EXPECT_EQ(cards_[0].details, (Json{{"name", "essay"}, {"description", "写作文时用"}}));  // never the instructions
  EXPECT_TRUE(names().empty());
}

TEST_F(SkillTools, DeleteRefusesCatalogueAndMissingSkillsBeforeACard) {
  struct Case {
    const char* name;
    std::string_view error;
  };
  // Names with the builtin: or library: prefix are not the user's own, and an unknown name is not
  // found; all three are refused before any card.
  const Case cases[] = {
      {"builtin:slides", texts::kSkillNotOwn},
      {"library:academic", texts::kSkillNotOwn},
      {"missing", texts::kSkillNotFound},
  };
  for (const Case& c : cases) EXPECT_EQ(test::error_of(run("delete_skill", Json{{"name", c.name}})), c.error) << c.name;
  EXPECT_TRUE(cards_.empty());
}

TEST_F(SkillTools, ASkillReplacedWhileTheCardIsShownIsNotDeleted) {
  ASSERT_TRUE(create_personal_skill(*connection_, "w1", save("essay", "旧的")).has_value());
  // While the card is shown, the skill is deleted and recreated under the same name. The delete
  // then sees a changed skill and refuses, and the newer skill survives.
  on_card_ = [this] {
    auto old = get_personal_skill(*connection_, "w1", "essay");
    ASSERT_TRUE(delete_personal_skill(*old, *connection_, "w1").has_value());
    ASSERT_TRUE(create_personal_skill(*connection_, "w1", save("essay", "新的")).has_value());
  };
  EXPECT_EQ(test::error_of(run("delete_skill", Json{{"name", "essay"}})), texts::kSkillChanged);
  EXPECT_EQ(get_personal_skill(*connection_, "w1", "essay")->description, "新的");
}

TEST_F(SkillTools, LoadAndListFollowTheMessagesPicks) {
  // With no picks, list_skills returns seven entries, these two plus the built-in ones, and
  // load_skill serves a built-in guide's markdown as is.
  ASSERT_TRUE(create_personal_skill(*connection_, "w1", save("essay")).has_value());
  ASSERT_TRUE(create_personal_skill(*connection_, "w1", save("notes")).has_value());
  // No picks: every skill, built-in ones included.
  EXPECT_EQ(run("list_skills", Json::object())->at("skills").size(), 7u);
  EXPECT_EQ(run("load_skill", Json{{"name", "builtin:review"}})->at("markdown"), std::string(review_guide()));

  // Picks narrow list_skills to the picked skill, shown with only name and description.
  picks_ = Selection{.server_id = std::nullopt, .skill_names = {"notes"}};
  EXPECT_EQ(run("list_skills", Json::object()),
            (Json{{"skills", Json::array({Json{{"name", "notes"}, {"description", "写作文时用"}}})}}));
  EXPECT_EQ(run("load_skill", Json{{"name", "notes"}})->at("name"), "notes");
  // Another skill's name, a name with a leading space (picks are matched untrimmed), a non-string
  // name and a missing name are each refused as not picked, for both load and delete.
  for (const Json& arguments : {Json{{"name", "essay"}}, Json{{"name", " notes"}}, Json{{"name", 1}}, Json::object()}) {
    EXPECT_EQ(test::error_of(run("load_skill", arguments)), texts::kExtensionNotPicked) << arguments;
    EXPECT_EQ(test::error_of(run("delete_skill", arguments)), texts::kExtensionNotPicked) << arguments;
  }
  // Those refusals came before any card, while create_skill works whatever the picks.
  EXPECT_TRUE(cards_.empty());
  // Saving needs no pick.
  EXPECT_TRUE(run("create_skill", save("fresh")).has_value());
}

}  // namespace
}  // namespace quarvel
