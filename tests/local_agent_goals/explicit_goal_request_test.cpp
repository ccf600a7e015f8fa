// When a goal save may skip its card: the user's own words.
#include "local_agent_goals/explicit_goal_request.hpp"

#include <gtest/gtest.h>

namespace quarvel {
namespace {

TEST(ExplicitGoalRequest, OnlyAPlainOrderCounts) {
  struct Case {
    const char* message;
    bool create;
    bool update;
  };
  const Case cases[] = {
      {"创建学习目标", true, false},
      {"请帮我创建一个学习目标，每周三小时", true, false},
      {"Please create a new learning goal for me", true, false},
      {"create learning goal", true, false},
      {"创建 学习目标", false, false},  // no white space goes after the verb
      {"创建学习目标？", false, false},
      {"帮我“创建学习目标”", false, false},
      {"创建学习目标，特别关注口语", false, false},  // 特别 holds the hedge 别
      {"如果可以，创建学习目标", false, false},
      {"don't create a learning goal", false, false},
      {"新建目标", false, false},
      {"把学习目标创建出来", false, false},
      {"更新我的学习目标", false, true},
      {"保存这个学习目标", true, false},
      {"创建学习目标\n每周三小时", false, false},
      // Beyond the table: case, trimming, the prefixes' order and the other lists.
      {"  CREATE A NEW LEARNING GOAL  ", true, false},
      {"CREATE A NEW LEARN\u0130NG GOAL", false, false},  // İ lower-cases to two characters
      {"帮我请创建学习目标", false, false},                // 请 only counts first
      {"请 帮我 新建 当前的学习目标", false, false},      // white space after the verb stays
      {"请帮我新建当前的学习目标", true, false},
      {"update my study goal", false, true},
      {"change the study goal", false, true},
      {"edit this learning goal please", false, true},
      {"修改工作空间目标", false, true},
      {"create a learning goal?", false, false},
      {"create a 「learning goal」", false, false},
      {"create a \"learning goal\"", false, false},
      {"how to create a learning goal", false, false},
      {"what if I create a learning goal", false, false},
      {"do not update my learning goal", false, false},
      {"created learning goal", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_explicit_goal_request(c.message, GoalTool::create), c.create) << c.message;
    EXPECT_EQ(is_explicit_goal_request(c.message, GoalTool::update), c.update) << c.message;
  }
  // Any tool but a create takes the update verbs.
  EXPECT_TRUE(is_explicit_goal_request("更新学习目标", GoalTool::get));
}

}  // namespace
}  // namespace quarvel
