// The page's own list of commands (frontend/assets/commands.js, as the program embeds it)
// against the command table: a command missing from either side shows here.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "main/command_table.hpp"
#include "main/frontend_assets.hpp"

namespace quarvel {
namespace {

// The quoted names of the script's `commands` array, in order.
std::vector<std::string> listed_commands(const std::string& script) {
  std::vector<std::string> names;
  const auto start = script.find("export const commands = [");
  const auto end = script.find("];", start);
  if (start == std::string::npos || end == std::string::npos) return names;
  const std::string list = script.substr(start, end - start);
  const std::regex quoted("'([a-z_]+)'");
  for (auto it = std::sregex_iterator(list.begin(), list.end(), quoted); it != std::sregex_iterator(); ++it) {
    names.push_back((*it)[1].str());
  }
  return names;
}

TEST(PageCommandList, NamesExactlyTheCommandTable) {
  const auto script = find_asset(embedded_frontend::asset_table(), "/assets/commands.js");
  ASSERT_TRUE(script.has_value()) << "the page lists its commands in /assets/commands.js";
  std::vector<std::string> listed = listed_commands(std::string(*script));
  std::vector<std::string> table;
  for (const CommandEntry& entry : command_table()) table.emplace_back(entry.name);
  ASSERT_FALSE(listed.empty());
  std::ranges::sort(listed);
  std::ranges::sort(table);
  EXPECT_EQ(std::ranges::adjacent_find(listed), listed.end()) << "a command listed twice";
  EXPECT_EQ(listed, table);
}

}  // namespace
}  // namespace quarvel
