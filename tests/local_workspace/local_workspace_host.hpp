#pragma once
// The headless command host with a signed-in account: commands go through the real
// dispatch, and the account's database file is at hand for checks and fixtures.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "auth/account_key.hpp"
#include "support/command_host_client.hpp"
#include "support/scoped_env.hpp"
#include "support/sql_file.hpp"
#include "support/test_env.hpp"

namespace quarvel::test {

class LocalWorkspaceHost : public ::testing::Test {
 protected:
  LocalWorkspaceHost() {
    auto status = host_.answer(host_.host("sign_in", Json{{"userId", "u1"}}));
    if (!status || !status->contains("ok")) throw std::runtime_error("sign-in failed");
    access_id_ = (*status)["ok"]["accessId"].get<std::string>();
    auto profile = host_.answer(host_.host("profile"));
    if (!profile) throw std::runtime_error("no profile answer");
    profile_dir_ = (*profile)["ok"]["profileDir"].get<std::string>();
    files_dir_ = (*profile)["ok"]["filesDir"].get<std::string>();
    auto start = ok("bootstrap");
    workspace_ = start["workspaces"][0]["id"].get<std::string>();
  }

  // The whole answer line ({"id","ok"} or {"id","err"}); accessId is added unless given.
  // Calls that carry megabytes get longer to answer on a busy machine.
  Json run(const std::string& command, Json args = Json::object()) {
    if (!args.contains("accessId")) args["accessId"] = access_id_;
    const bool large = args.dump().size() > 1024 * 1024;
    auto answer = host_.answer(host_.call(command, args), large ? std::chrono::seconds(60) : CommandHostClient::kDefaultWait);
    return answer.value_or(Json{{"missing", "no answer in time"}});
  }

  // The answer's value; fails the test when the command failed.
  Json ok(const std::string& command, Json args = Json::object()) {
    Json answer = run(command, std::move(args));
    EXPECT_TRUE(answer.contains("ok")) << command << ": " << answer;
    return answer.value("ok", Json());
  }

  // The error value; fails the test when the command succeeded.
  Json err(const std::string& command, Json args = Json::object()) {
    Json answer = run(command, std::move(args));
    EXPECT_TRUE(answer.contains("err")) << command << ": " << answer;
    return answer.value("err", Json());
  }

  std::filesystem::path database() const {
    return profile_dir_ / "accounts" / account_key("http://127.0.0.1:9/", "u1") / "workspace.sqlite";
  }

  // An input for save_document: a new note in the account's first workspace.
  Json note(const std::string& title, const std::string& body) const {
    return Json{{"workspaceId", workspace_}, {"kind", "note"}, {"title", title}, {"body", body}, {"status", "draft"}};
  }

  Json save(const Json& input) { return ok("save_document", Json{{"input", input}}); }

  // Every test signs in the same user against the same service address: each host gets a
  // profile folder, and so an account database, of its own.
  ScopedEnv profile_env_{"QUARVEL_PROFILE_DIR", make_temp_dir("profile").string()};
  CommandHostClient host_;
  std::string access_id_;
  std::filesystem::path profile_dir_;
  std::filesystem::path files_dir_;
  std::string workspace_;
};

}  // namespace quarvel::test
