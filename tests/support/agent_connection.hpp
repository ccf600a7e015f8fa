#pragma once
// An account's database file opened beside the program that owns it, the way the agent's run
// opens it, so a test writes turns, lists and schedules as the run would while the
// application or the command host keeps running.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "store/account_store.hpp"

namespace quarvel::test {

// A connection of its own to an existing database file: a busy timeout, foreign keys on.
Result<std::shared_ptr<AccountConnection>> open_agent_connection(const std::filesystem::path& file);

// The id of the workspace's one chat; fails unless the workspace has exactly one.
Result<std::string> only_chat(AccountConnection& connection, std::string_view workspace);

}  // namespace quarvel::test
