/*
 * Opens an account's database file on a connection of its own and reads the single chat id through
 * that connection's lock. Each step returns a failure message instead of throwing.
 */
#include "support/agent_connection.hpp"

#include <utility>

#include "local_agent_store/chat_records.hpp"

namespace quarvel::test {

Result<std::shared_ptr<AccountConnection>> open_agent_connection(const std::filesystem::path& file) {
  // Checked before opening, so a wrong path is reported by its path alone.
  if (!std::filesystem::exists(file)) return fail("no database at " + file.string());
  auto opened = SqliteDb::open(file);
  if (!opened) return fail("cannot open " + file.string() + ": " + opened.error());
  if (auto set = opened->exec("PRAGMA busy_timeout=3000; PRAGMA foreign_keys=ON;"); !set) return fail(set.error());
  return std::make_shared<AccountConnection>(std::move(*opened));
}

Result<std::string> only_chat(AccountConnection& connection, std::string_view workspace) {
  auto db = connection.lock();
  if (!db) return fail(db.error());
  auto chats = list_chat_summaries(**db, workspace);
  if (!chats) return fail(chats.error());
  // The message carries the whole listing as JSON, so a failing test shows which chats it found.
  if (chats->size() != 1) return fail("not one chat in " + std::string(workspace) + ": " + chats->dump());
  return (*chats)[0]["id"].get<std::string>();
}

}  // namespace quarvel::test
