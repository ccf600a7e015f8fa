#pragma once
// Opening a confirmed user's account folder: the folder, its database and the store
// that the session slot will hold.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "store/account_store.hpp"

namespace quarvel {

inline constexpr std::string_view kAccountFolderFailed = "无法创建账户工作空间";

// Creates `folder` and its parents ("无法创建账户工作空间" when that fails), opens the
// account database in it and builds a store with a fresh accessId. Blocks on disk work;
// whatever was opened is closed again on failure.
Result<std::shared_ptr<AccountStore>> build_account_store(const std::filesystem::path& folder,
                                                          const std::string& user_id, const Clock& clock);

}  // namespace quarvel
