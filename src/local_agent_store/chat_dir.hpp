#pragma once
// The folder of one existing chat, for the files the chat is given and produces.
#include <filesystem>
#include <string_view>

#include "common/result.hpp"
#include "store/account_store.hpp"

namespace quarvel {

// The folder of a chat of the workspace (read_chat must find it: kChatMissing otherwise),
// created when missing. Holds the connection lock throughout, so the chat cannot be
// deleted and queued for clean-up between the check and the creation. Blocks on disk work.
Result<std::filesystem::path> chat_dir(AccountStore& store, std::string_view workspace_id, std::string_view chat_id);

}  // namespace quarvel
