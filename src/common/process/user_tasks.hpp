#pragma once
#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace quarvel {

// The processes and threads that `user` runs (from /proc, by owner); none when they cannot be counted.
std::optional<std::uint64_t> count_user_tasks(uid_t user);

}  // namespace quarvel
