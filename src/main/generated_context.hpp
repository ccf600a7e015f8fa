#pragma once
// The generated application context: the configuration the window shell is built from
// (identity, window "main", the embedded front-end under the production policy) and
// the command permission set.
#include "common/result.hpp"
#include "main/frontend_asset_table.hpp"
#include "main/permission_set.hpp"
#include "platform/shell_config.hpp"

namespace quarvel {

struct GeneratedContext {
  ShellConfig shell;
  ResolvedAccess access;
};

Result<GeneratedContext> generated_context(const AssetTable& assets);

// Builds the context on a thread of its own with an 8 MiB stack and waits for it.
// Failures are the whole start-up message.
Result<GeneratedContext> generated_context_on_own_thread(const AssetTable& assets);

}  // namespace quarvel
