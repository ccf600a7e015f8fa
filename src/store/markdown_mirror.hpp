#pragma once
// The Markdown mirror of documents and completed runs, started once per opening of an
// account database on a thread of its own that holds the connection lock for its pass.
#include <filesystem>
#include <memory>
#include <string>

#include "store/account_store.hpp"

namespace quarvel {

// Starts the mirror's pass over the account's database into files_dir/"accounts"/account_key
// and returns at once; the pass never blocks the opening. The pass is not written yet: for
// now this starts nothing, and nothing is mirrored.
void start_markdown_mirror(std::filesystem::path files_dir, std::string account_key,
                           std::shared_ptr<AccountConnection> connection);

}  // namespace quarvel
