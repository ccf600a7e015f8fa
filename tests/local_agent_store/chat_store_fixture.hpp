#pragma once
// An account database on a real file with its chats, written through the store's own
// operations, for the chat store's tests. The clock stands still until a test moves it.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/ids.hpp"
#include "local_agent_store/chat_changes.hpp"
#include "local_agent_store/chat_loading.hpp"
#include "local_agent_store/turns.hpp"
#include "store/account_database.hpp"
#include "support/test_env.hpp"

namespace quarvel::test {

// The value of a result that must hold one; a failure ends the test with its text.
template <class T>
T must(Result<T> result) {
  if (!result) throw std::runtime_error("unexpected failure: " + result.error());
  return std::move(*result);
}
inline void must(const Status& status) {
  if (!status) throw std::runtime_error("unexpected failure: " + status.error());
}

class ChatStoreTest : public ::testing::Test {
 protected:
  static constexpr const char* kWorkspace = "cloud-1";
  static constexpr const char* kOtherWorkspace = "cloud-2";

  ChatStoreTest() { open(); }

  // Opens the file again, as the next sign-in would: work left running is set right.
  void reopen() {
    store_.reset();
    connection_.reset();
    open();
  }

  std::filesystem::path file() const { return account_ / "workspace.sqlite"; }
  AccountConnection& connection() { return *connection_; }

  Json create(const std::string& workspace = kWorkspace, NewChat chat = {}) {
    return must(create_chat(*connection_, clock_, workspace, chat));
  }
  std::string create_id(const std::string& workspace = kWorkspace, NewChat chat = {}) {
    return create(workspace, std::move(chat))["id"].get<std::string>();
  }

  // Begins a turn under a fresh id and returns the id.
  std::string begin(const std::string& chat, const std::string& text = "问题", const Json& attachments = Json::array(),
                    const std::string& workspace = kWorkspace) {
    std::string id = new_uuid_text();
    EXPECT_TRUE(must(begin_turn(*connection_, clock_, workspace, chat, id, text, attachments)));
    return id;
  }
  // A whole turn: begun, answered, completed.
  std::string turn(const std::string& chat, const std::string& text = "问题", const std::string& answer = "回答") {
    std::string id = begin(chat, text);
    if (!answer.empty()) must(append_assistant_text(*connection_, kWorkspace, chat, id, answer));
    must(finish_turn(*connection_, clock_, kWorkspace, chat, id, "completed", std::nullopt));
    return id;
  }

  Result<Json> page(const std::string& chat, std::optional<std::string> before = std::nullopt) {
    return load_chat(*connection_, kWorkspace, chat, ChatPage{std::move(before)});
  }
  Result<Json> history(const std::string& chat) { return load_chat(*connection_, kWorkspace, chat, ModelHistory{}); }

  // Runs statements on the store's connection, as another writer of the file would.
  void exec(const std::string& sql) {
    auto db = connection_->lock();
    ASSERT_TRUE(db.has_value());
    auto done = (*db)->exec(sql);
    ASSERT_TRUE(done.has_value()) << done.error() << "\n" << sql;
  }
  // The rows of a query, columns joined by "|".
  std::vector<std::string> rows(const std::string& sql) {
    auto db = connection_->lock();
    if (!db) throw std::runtime_error(db.error());
    auto query = must((*db)->prepare(sql));
    std::vector<std::string> out;
    while (must(query.step())) {
      std::string row;
      for (int column = 0; column < query.column_count(); ++column) {
        if (column > 0) row += "|";
        if (query.column_is_null(column)) {
          row += "NULL";
        } else if (auto text = query.column_text(column)) {
          row += *text;
        } else {
          row += std::to_string(must(query.column_int64(column)));
        }
      }
      out.push_back(std::move(row));
    }
    return out;
  }

  ManualClock clock_;
  std::filesystem::path account_ = make_temp_dir("account");
  std::shared_ptr<AccountConnection> connection_;
  std::shared_ptr<AccountStore> store_;

 private:
  void open() {
    connection_ = std::make_shared<AccountConnection>(must(open_account_database(file(), clock_)));
    store_ = std::make_shared<AccountStore>("u1", connection_, account_, new_uuid_text());
  }
};

}  // namespace quarvel::test
