// The note on the extensions picked for a message.
#include "local_agent/extensions/picked_extensions.hpp"

#include <gtest/gtest.h>

namespace quarvel {
namespace {

// Each case passes one Selection to picked_extensions_note and compares the whole note. Skills
// come before the server, and names keep their given order. No picks gives an empty string. The
// server id is quoted as JSON, so an embedded quote comes out as \".
TEST(PickedExtensionsNote, NamesThePicksInOrderAndIsEmptyWithout) {
  struct Case {
    const char* name;
    Selection selection;
    std::string note;
  };
  const Case cases[] = {
      {"no picks", {}, ""},
      {"skills and a server",
       {.server_id = "srv-1", .skill_names = {"essay-review", "builtin:slides"}},
       "本条消息点选了个人技能 [\"essay-review\",\"builtin:slides\"]。逐项用 load_skill 读取所选技能，结合本次任务一起使用。\n"
       "本条消息指定 MCP 服务 \"srv-1\"。用该服务时先 list_mcp_tools 发现合适的工具。\n"},
      {"only a server, quoted as JSON",
       {.server_id = "a\"b", .skill_names = {}},
       "本条消息指定 MCP 服务 \"a\\\"b\"。用该服务时先 list_mcp_tools 发现合适的工具。\n"},
      {"only a skill",
       {.server_id = std::nullopt, .skill_names = {"笔记"}},
       "本条消息点选了个人技能 [\"笔记\"]。逐项用 load_skill 读取所选技能，结合本次任务一起使用。\n"},
  };
  // The case name goes into the failure message, so a mismatch shows which selection failed.
  for (const Case& c : cases) EXPECT_EQ(picked_extensions_note(c.selection), c.note) << c.name;
}

}  // namespace
}  // namespace quarvel
