#pragma once
// The account service's learning goals ("plans") on the stand-in, per user and workspace:
// GET "/workspaces/{w}/plans" (paging with limit and cursor, a status filter),
// GET ".../plans/{id}" (the plan with its ordered milestones), POST ".../plans" (idempotent by
// its "Idempotency-Key": a repeated key gets the plan it made the first time) and PATCH
// ".../plans/{id}" (at the plan's current version only: 409 otherwise; each change raises it).
// Refusals: 400 for a body or query it cannot read, 422 for fields it does not accept, 403 for
// a workspace a test denied, 404 for an unknown plan. The account service answers 401 and
// routes the requests here (account_service.hpp), where tests also script any other answer.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarvel::fake {

struct CannedReply;

class GoalService {
 public:
  // The service's answer for the signed-in `user_id`; not thread-safe (the account service
  // calls it under its lock).
  CannedReply answer(const std::string& user_id, const std::string& method, const std::string& path,
                     const std::string& query, const std::string& body, const std::string& idempotency_key);

  // Stores a plan as the service would hold it (tests seed large plans this way): the record
  // as the service returns it from GET ".../plans/{id}".
  void add_plan(const std::string& user_id, const std::string& workspace_id, nlohmann::json record);
  // Requests for this workspace are answered 403.
  void deny_workspace(const std::string& workspace_id);
  // The plans of a user's workspace as records, in creation order.
  std::vector<nlohmann::json> plans(const std::string& user_id, const std::string& workspace_id) const;

 private:
  using Owner = std::pair<std::string, std::string>;  // user, workspace

  CannedReply list(const Owner& owner, const std::string& query);
  CannedReply create(const Owner& owner, const nlohmann::json& body, const std::string& idempotency_key);
  CannedReply update(const Owner& owner, const std::string& plan_id, const nlohmann::json& body);
  nlohmann::json* find(const Owner& owner, const std::string& plan_id);

  std::map<Owner, std::vector<nlohmann::json>> plans_;  // records in creation order
  std::map<std::pair<Owner, std::string>, std::string> by_key_;  // idempotency key -> plan id
  std::set<std::string> denied_;
  std::uint64_t next_id_ = 1;
};

}  // namespace quarvel::fake
