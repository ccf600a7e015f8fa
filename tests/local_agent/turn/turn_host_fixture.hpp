#pragma once
// Whole turns as the page runs them: local_agent_send through the headless command host,
// with our harness installed beside it, and the account service and model gateway
// stand-ins on one loopback port. The user "u1" is signed in with a session the service
// knows, and has one chat in workspace "w1".
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/ids.hpp"
#include "common/json.hpp"
#include "services/account_service.hpp"
#include "services/fake_services.hpp"
#include "services/model_gateway.hpp"
#include "support/command_host_client.hpp"
#include "support/scoped_env.hpp"
#include "support/sql_file.hpp"
#include "support/test_env.hpp"

namespace quarvel::test {

inline constexpr const char* kTurnWorkspace = "w1";

// A copy of `program` as harness/quarvel-harness in a fresh resource folder (the core
// refuses a linked harness); the folder.
inline std::filesystem::path resources_with_harness(const std::filesystem::path& program) {
  const auto folder = make_temp_dir("resources");
  std::filesystem::create_directories(folder / "harness");
  std::filesystem::copy_file(program, folder / "harness" / "quarvel-harness");
  return folder;
}

// What the model saw as a tool's result: the content of the request's last "tool" message.
inline std::string last_tool_content(const Json& body) {
  std::string content;
  for (const Json& message : body["messages"]) {
    if (message["role"] == "tool") content = message["content"].get<std::string>();
  }
  return content;
}

class TurnHost : public ::testing::Test {
 protected:
  explicit TurnHost(std::vector<std::string> host_args = {},
                    const std::filesystem::path& harness = product_harness_exe()) {
    account_service_.install(services_);
    gateway_ = fake::add_model_gateway(services_);
    if (!services_.start()) throw std::runtime_error("cannot bind a loopback port");
    service_env_.emplace("QUARVEL_SERVICE_BASE", services_.base_url());
    gateway_env_.emplace("QUARVEL_GATEWAY_BASE", services_.base_url());
    account_service_.add_session("turn-session", "u1");
    resources_ = resources_with_harness(harness);
    host_args.insert(host_args.begin(), {"--resource-dir", resources_.string()});
    host_ = std::make_unique<CommandHostClient>(std::move(host_args));
  }
  ~TurnHost() override {
    gateway_->release_holds();
    host_.reset();
    services_.stop();
  }

  void SetUp() override {
    auto status = host_->answer(host_->host("sign_in", Json{{"userId", "u1"}, {"cookie", "sessionId=turn-session"}}));
    ASSERT_TRUE(status && status->contains("ok")) << status.value_or(Json());
    access_ = (*status)["ok"]["accessId"].get<std::string>();
    chat_ = new_chat();
    ASSERT_FALSE(chat_.empty());
  }
  void TearDown() override { EXPECT_EQ(host_->close_and_wait(std::chrono::seconds(20)), 0); }

  std::string new_chat() {
    auto created = host_->run("local_agent_create_chat", Json{{"accessId", access_}, {"workspaceId", workspace_}});
    if (!created || !created->contains("ok")) {
      ADD_FAILURE() << created.value_or(Json());
      return {};
    }
    return (*created)["ok"]["id"].get<std::string>();
  }

  Json send_args(const std::string& text, const std::string& request_id, const std::string& chat = {}) const {
    return Json{{"accessId", access_},
                {"workspaceId", workspace_},
                {"chatId", chat.empty() ? chat_ : chat},
                {"requestId", request_id},
                {"text", text},
                {"attachmentIds", Json::array()},
                {"channel", 7},
                {"settings", settings_},
                {"extensions", nullptr}};
  }
  // Starts a send; its line id.
  int send(const std::string& text, const std::string& request_id, const std::string& chat = {}) {
    return host_->call("local_agent_send", send_args(text, request_id, chat));
  }
  // The answer of a send, {"ok":null} or {"err":TEXT}; turns may take a while.
  Json answer(int call, std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    return host_->answer(call, wait).value_or(Json{{"err", "no answer in time"}});
  }
  Json key(const std::string& request_id, const std::string& chat = {}) const {
    return Json{{"accessId", access_},
                {"workspaceId", workspace_},
                {"chatId", chat.empty() ? chat_ : chat},
                {"requestId", request_id}};
  }

  Json steer(const std::string& request_id, const std::string& text) {
    Json args = key(request_id);
    args["messageId"] = new_uuid_text();
    args["text"] = text;
    return host_->run("local_agent_steer", args).value_or(Json{{"err", "no answer in time"}});
  }
  Json cancel(const std::string& request_id, const std::string& chat = {}) {
    return host_->run("local_agent_cancel", key(request_id, chat)).value_or(Json{{"err", "no answer in time"}});
  }
  // Waits for the send's first event of this type.
  bool wait_for_event(int call, const std::string& type, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (std::size_t seen = 1;; ++seen) {
      for (const Json& event : events(call)) {
        if (event["type"] == type) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !host_->wait_for_channel_messages(call, seen, left)) return false;
    }
  }

  // The page's events of a send, in order.
  std::vector<Json> events(int call) const {
    std::vector<Json> seen;
    for (const Json& line : host_->channel_messages(call)) seen.push_back(line["message"]);
    return seen;
  }
  std::vector<std::string> deltas(int call) const {
    std::vector<std::string> texts;
    for (const Json& event : events(call)) {
      if (event["type"] == "delta") texts.push_back(event["text"].get<std::string>());
    }
    return texts;
  }
  std::vector<Json> tool_events(int call) const {
    std::vector<Json> tools;
    for (const Json& event : events(call)) {
      if (event["type"] == "tool") tools.push_back(event);
    }
    return tools;
  }

  // The final event of each tool call of a send, in order.
  std::vector<Json> tool_outcomes(int call) const {
    std::vector<Json> finals;
    for (const Json& event : tool_events(call)) {
      if (event["status"] != "started") finals.push_back(event);
    }
    return finals;
  }
  // The review cards a send has shown so far.
  std::vector<Json> reviews(int call) const {
    std::vector<Json> shown;
    for (const Json& event : events(call)) {
      if (event["type"] == "review") shown.push_back(event);
    }
    return shown;
  }
  // Waits for the send's `count`th review card; its id, or empty when none came.
  std::string wait_for_review(int call, std::size_t count = 1) {
    for (std::size_t seen = 1;; ++seen) {
      if (const auto shown = reviews(call); shown.size() >= count) return shown[count - 1]["id"].get<std::string>();
      if (!host_->wait_for_channel_messages(call, seen, std::chrono::seconds(10))) return {};
    }
  }
  Json answer_review(const std::string& request_id, const std::string& review_id, bool approved,
                     const std::string& chat = {}) {
    Json args = key(request_id, chat);
    args["reviewId"] = review_id;
    args["approved"] = approved;
    return command("local_agent_answer_review", args);
  }
  Json command(const std::string& name, const Json& args) {
    return host_->run(name, args).value_or(Json{{"err", "no answer in time"}});
  }
  // A card's answer as local_agent_answer_review hands it over once past its session gate:
  // one the page sent just before the session ended, which the gate no longer lets through.
  Json answer_review_past_the_gate(const std::string& request_id, const std::string& review_id, bool approved,
                                   const std::string& chat = {}) {
    Json line = key(request_id, chat);
    line["reviewId"] = review_id;
    line["approved"] = approved;
    return host_->answer(host_->host("run_answer_review", line)).value_or(Json{{"err", "no answer in time"}});
  }
  // Ages the session past its 300 s without a renewal: the host must run with --manual-clock.
  void let_the_session_lapse() {
    auto moved = host_->answer(host_->host("advance_clock", Json{{"seconds", 300}}));
    ASSERT_TRUE(moved && moved->contains("ok")) << moved.value_or(Json());
  }
  // The next model answers call these tools, in order; then the gateway's text again.
  void script_tool_calls(const std::vector<std::pair<std::string, Json>>& calls) {
    for (const auto& [name, arguments] : calls) {
      fake::GatewayReply reply;
      reply.body = fake::tool_call_answer(name, arguments.dump());
      gateway_->script(reply);
    }
  }

  std::filesystem::path database() {
    auto profile = host_->answer(host_->host("profile"));
    if (!profile || !profile->contains("ok")) throw std::runtime_error("no profile from the host");
    const std::filesystem::path accounts =
        std::filesystem::path((*profile)["ok"]["profileDir"].get<std::string>()) / "accounts";
    // Earlier tests of the program signed in against other stand-ins, so other account
    // folders may be there: this test's database holds its chat.
    std::filesystem::path first;
    for (const auto& entry : std::filesystem::directory_iterator(accounts)) {
      const auto file = entry.path() / "workspace.sqlite";
      if (first.empty()) first = file;
      if (!chat_.empty() &&
          sql_rows(file, "SELECT count(*) FROM local_agent_chats WHERE id='" + chat_ + "'") == std::vector<std::string>{"1"}) {
        return file;
      }
    }
    return first;
  }
  // "status|error|assistant_text" of the turn, or empty when there is none.
  std::string turn_row(const std::string& request_id) {
    auto rows = sql_rows(database(), "SELECT status, coalesce(error,'NULL'), assistant_text FROM local_agent_turns "
                                     "WHERE id='" + request_id + "'");
    return rows.empty() ? std::string() : rows.front();
  }
  std::vector<std::string> model_call_ids(const std::string& request_id) {
    return sql_rows(database(), "SELECT request_id FROM local_agent_model_calls WHERE turn_id='" + request_id +
                                    "' ORDER BY call_index");
  }
  std::vector<Json> stored_tool_events(const std::string& request_id) {
    std::vector<Json> stored;
    for (const auto& text :
         sql_rows(database(), "SELECT event FROM local_agent_tool_events WHERE turn_id='" + request_id + "' ORDER BY rowid")) {
      stored.push_back(Json::parse(text));
    }
    return stored;
  }
  // The last user message the gateway saw in each request, and each request's keys.
  std::vector<Json> gateway_bodies() const {
    std::vector<Json> bodies;
    for (const auto& seen : gateway_->requests()) bodies.push_back(Json::parse(seen.body, nullptr, false));
    return bodies;
  }
  std::vector<std::string> idempotency_keys() const {
    std::vector<std::string> keys;
    for (const auto& seen : gateway_->requests()) keys.push_back(seen.idempotency_key);
    return keys;
  }
  // Harness processes started from our resource folder that still run.
  std::vector<int> harness_processes() const {
    std::vector<int> pids;
    const auto harness = resources_ / "harness" / "quarvel-harness";
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const auto exe = std::filesystem::read_symlink(entry.path() / "exe", ignored);
      if (!ignored && exe == harness) pids.push_back(std::stoi(name));
    }
    return pids;
  }
  // The harness run folders that still exist.
  std::vector<std::filesystem::path> run_folders() const {
    std::vector<std::filesystem::path> folders;
    const char* data = std::getenv("XDG_DATA_HOME");
    const auto root = std::filesystem::path(data != nullptr ? data : "") / "com.quarvel.derudav" / "harness-runs";
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(root, ignored)) folders.push_back(entry.path());
    return folders;
  }

  fake::AccountService account_service_;  // outlives the server that calls it
  fake::ServiceHost services_;
  std::shared_ptr<fake::ModelGateway> gateway_;
  std::optional<ScopedEnv> service_env_;
  std::optional<ScopedEnv> gateway_env_;
  std::filesystem::path resources_;
  std::unique_ptr<CommandHostClient> host_;
  std::string access_;
  std::string workspace_ = kTurnWorkspace;  // of the sends, chats and keys made next
  std::string chat_;
  Json settings_ = Json::object();  // sent with every message
};

}  // namespace quarvel::test
