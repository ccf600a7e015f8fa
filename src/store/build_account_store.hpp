#pragma once
// Opening a confirmed user's account: the folder, its database brought up to date, leftover
// chat folders removed, the Markdown mirror started, and the store the session slot holds.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "store/account_store.hpp"

namespace quarvel {

inline constexpr std::string_view kAccountFolderFailed = "无法创建账户工作空间";
inline constexpr std::string_view kChatFilesRetryNotice = "部分已删除对话的附件仍待清理，将在下次登录时重试";

struct AccountOpening {
  std::filesystem::path profile_dir;  // the account folder is profile_dir/"accounts"/account_key
  std::filesystem::path files_dir;    // the Markdown mirror writes below files_dir/"accounts"/account_key
  std::string account_key;
  std::string user_id;
};

// The account folder of a key below the profile folder.
std::filesystem::path account_folder(const std::filesystem::path& profile_dir, std::string_view account_key);

// Creates the account folder and its parents ("无法创建账户工作空间" when that fails), opens
// and prepares its database (open_account_database), removes the folders of chats deleted
// earlier (a failure only writes kChatFilesRetryNotice on standard error), starts the
// Markdown mirror and builds a store with a fresh accessId. Blocks on disk work; whatever
// was opened is closed again on failure.
Result<std::shared_ptr<AccountStore>> build_account_store(const AccountOpening& opening, const Clock& clock);

}  // namespace quarvel
