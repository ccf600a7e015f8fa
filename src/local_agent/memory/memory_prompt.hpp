#pragma once
// The memory section that opens the extra system text of every turn started by a user's
// message: how to use the memory, then an index of the workspace's topics, grouped by kind.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "store/account_store.hpp"

namespace quarvel {

// The index lines stop at the first one that would take the index past this many bytes
// (the groups' headings are not counted).
inline constexpr std::size_t kMaxMemoryIndexBytes = 12'288;

// Reads the folder once (creating nothing). A workspace without topics gets the line
// "（还没有保存任何记忆）". Fails with the folder's or the listing's text, which ends the
// turn. Blocks on disk work.
Result<std::string> memory_prompt_section(const AccountStore& store, std::string_view workspace_id);

}  // namespace quarvel
