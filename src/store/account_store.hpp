#pragma once
// The signed-in account, shared by reference counting and handed out by the session gates.
// The account database connection and the workspace-check cache join it with the database layer.
#include <string>

namespace quarvel {

struct AccountStore {
  std::string access_id;  // version-4 UUID text made when the store is built
  std::string user_id;    // the user id as the account service names it
};

}  // namespace quarvel
