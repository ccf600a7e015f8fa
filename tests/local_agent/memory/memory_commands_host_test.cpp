// The memory commands as the page calls them: the headless command host with a signed-in
// session and the account service stand-in confirming membership, the memory folder in the
// host's profile folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/hashes.hpp"
#include "support/page_texts.hpp"
#include "support/signed_in_host.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;
namespace texts = test::texts;

// Runs the memory commands through SignedInHost's ok and err helpers, with account_ as the
// signed-in account's folder.
class MemoryCommandsHost : public test::SignedInHost {
 protected:
  // account_ is read once at construction; the paths the tests check are built from it.
  MemoryCommandsHost() : account_(account_dir()) {}

  // Adds the session's access id and the workspace id, overwriting any keys of those names already
  // in `more`.
  Json args(const std::string& workspace, Json more = Json::object()) {
    more["accessId"] = access_id_;
    more["workspaceId"] = workspace;
    return more;
  }
  // The description and content are fixed, and the kind defaults to learning. The reply gives the
  // kind back as "type", with "updated" false the first time a name is saved and true after that.
  Json save(const std::string& workspace, const std::string& name, const std::string& kind = "learning") {
    return ok("local_agent_memory_save", args(workspace, Json{{"name", name},
                                                              {"kind", kind},
                                                              {"description", "每天 30 分钟"},
                                                              {"content", "已学完第一章"}}));
  }
  // The account folder, then the SHA-256 hex of the workspace id, then agent-memory.
  fs::path memory_path(const std::string& workspace) const {
    return account_ / sha256_hex(workspace) / "agent-memory";
  }

  const fs::path account_;
};

TEST_F(MemoryCommandsHost, ListSaveReadDelete) {
  // A workspace with no folder lists a null directory and no topics.
  EXPECT_EQ(ok("local_agent_memory_list", args("w1")), Json::parse(R"({"directory":null,"topics":[]})"));
  EXPECT_FALSE(fs::exists(account_ / sha256_hex("w1"))) << "listing creates nothing";

  EXPECT_EQ(save("w1", "python-goal"),
            Json::parse(R"({"description":"每天 30 分钟","name":"python-goal","type":"learning","updated":false})"));
  EXPECT_EQ(save("w1", "python-goal")["updated"], true);
  // A file written without front matter is still listed: as type reference, named after its file
  // stem, with its heading's text as the description.
  std::ofstream(memory_path("w1") / "by-hand.md") << "# 手写的笔记\n内容\n";

  const Json listed = ok("local_agent_memory_list", args("w1"));
  // The directory is reported canonically, with any links in the temporary path resolved.
  EXPECT_EQ(listed["directory"], fs::canonical(memory_path("w1")).string());
  ASSERT_EQ(listed["topics"].size(), 2u) << listed.dump();
  for (const Json& topic : listed["topics"]) EXPECT_FALSE(topic.contains("content")) << topic.dump();
  // Both topics are zero days old, so the name decides the order: by-hand comes before
  // python-goal.
  EXPECT_EQ(listed["topics"], Json::parse(R"([
      {"ageDays":0,"description":"手写的笔记","name":"by-hand","type":"reference","typeTitle":"参考信息"},
      {"ageDays":0,"description":"每天 30 分钟","name":"python-goal","type":"learning","typeTitle":"学习进展"}])"))
      << "newest first, ties by name";

  EXPECT_EQ(ok("local_agent_memory_read", args("w1", Json{{"name", "python-goal"}})),
            Json::parse(R"({"ageDays":0,"content":"已学完第一章","description":"每天 30 分钟","name":"python-goal","type":"learning","typeTitle":"学习进展"})"));
  EXPECT_EQ(ok("local_agent_memory_delete", args("w1", Json{{"name", "python-goal"}})),
            Json::parse(R"({"deleted":true,"name":"python-goal"})"));
  // Once the topic is deleted, reading it and deleting it again both give the missing-topic text;
  // a second delete is an error, not a no-op.
  EXPECT_EQ(err("local_agent_memory_read", args("w1", Json{{"name", "python-goal"}})), texts::kMemoryTopicMissing);
  EXPECT_EQ(err("local_agent_memory_delete", args("w1", Json{{"name", "python-goal"}})), texts::kMemoryTopicMissing);

  // w2 hashes to a different folder, so it sees none of w1's topics.
  EXPECT_EQ(ok("local_agent_memory_list", args("w2")), Json::parse(R"({"directory":null,"topics":[]})"))
      << "each workspace has its own memory";
}

TEST_F(MemoryCommandsHost, RefusalsReachThePage) {
  EXPECT_EQ(err("local_agent_memory_save",
                args("w1", Json{{"name", "t"}, {"kind", "secret"}, {"description", "d"}, {"content", "c"}})),
            texts::kMemoryKindRule);
  // The save with a bad kind is refused, yet the folder is left behind.
  EXPECT_TRUE(fs::is_directory(memory_path("w1"))) << "a save makes the folder before its checks";
  EXPECT_EQ(err("local_agent_memory_save",
                args("w1", Json{{"name", "../t"}, {"kind", "user"}, {"description", "d"}, {"content", "c"}})),
            texts::kMemoryNameRule);
  // Wrong or missing argument keys are reported by argument parsing, whose message names the key
  // and the command.
  EXPECT_EQ(err("local_agent_memory_save", args("w1", Json{{"name", "t"}, {"kind", "user"}, {"description", "d"}})),
            "invalid args `content` for command `local_agent_memory_save`: missing required key");
  EXPECT_EQ(err("local_agent_memory_read", args("w1", Json{{"name", 5}})),
            "invalid args `name` for command `local_agent_memory_read`: expected a string, found a whole number");
  EXPECT_EQ(err("local_agent_memory_list", args("bad id!")), texts::kWorkspaceIdInvalid);

  Json stranger = args("w1", Json{{"name", "t"}});
  // An access id other than the signed-in session's, so every listed command is refused as not
  // signed in.
  stranger["accessId"] = "5b7c1d2e-3f4a-4b5c-8d6e-7f8091a2b3c4";
  for (const char* command : {"local_agent_memory_list", "local_agent_memory_read", "local_agent_memory_delete"}) {
    EXPECT_EQ(err(command, stranger), texts::kSignInRequired) << command;
  }

  // Rebuilds the workspace folder with agent-memory as a link to the account folder; both list and
  // save refuse it instead of following the link.
  fs::remove_all(account_ / sha256_hex("w1"));
  fs::create_directories(account_ / sha256_hex("w1"));
  fs::create_directory_symlink(account_, memory_path("w1"));
  EXPECT_EQ(err("local_agent_memory_list", args("w1")), texts::kMemoryFolderInvalid);
  EXPECT_EQ(err("local_agent_memory_save",
                args("w1", Json{{"name", "t"}, {"kind", "user"}, {"description", "d"}, {"content", "c"}})),
            texts::kMemoryFolderInvalid);
}

}  // namespace
}  // namespace quarvel
