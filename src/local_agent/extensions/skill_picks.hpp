#pragma once
// The skills a message picked, as the skill tools apply them: a message without picked
// skills may use every skill of its workspace; one with picks only those, named byte for byte.
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "store/account_store.hpp"

namespace quarvel {

// True without picks; else only for a string equal to one of the picked names.
bool is_picked_skill(const std::vector<std::string>& picked_names, const Json& value);

// list_skills' answer, {"skills": [...]}: the workspace's skills of its extension listing
// (built-in summaries included) that pass is_picked_skill; the servers are left out.
Result<Json> list_skills_result(const std::vector<std::string>& picked_names, AccountConnection& connection,
                                std::string_view workspace_id);

}  // namespace quarvel
