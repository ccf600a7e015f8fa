#pragma once
// Where the agent harness executable ships: "harness/quarvel-harness" in the
// application's resource folder.
#include <filesystem>
#include <string_view>

#include "common/result.hpp"
#include "platform/app_handle.hpp"

namespace quarvel {

inline constexpr std::string_view kHarnessNotFound = "无法找到本机智能体";

// The harness path; the file itself is not looked at. Fails with kHarnessNotFound when the
// resource folder cannot be determined.
Result<std::filesystem::path> locate_harness(const AppHandle& app);

}  // namespace quarvel
