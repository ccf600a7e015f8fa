#pragma once
// Progress of a package download for the page: at most one message per 200 ms however
// small the chunks, each a whole percentage capped at 99, or null when the total is
// unknown. The final 100 is sent by whoever stores the verified package.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "common/clock.hpp"
#include "common/json.hpp"

namespace quarvel {

inline constexpr std::chrono::milliseconds kProgressSpacing{200};

// received * 100 / total, saturating, capped at 99; null without a total or with a total of 0.
Json progress_message(std::uint64_t received, std::optional<std::uint64_t> total);

class DownloadProgress {
 public:
  using Send = std::function<void(const Json& message)>;

  // The spacing is counted from now.
  DownloadProgress(const Clock& clock, Send send);

  void on_chunk(std::size_t length, std::optional<std::uint64_t> total);

 private:
  const Clock& clock_;
  Send send_;
  std::uint64_t received_ = 0;
  std::chrono::steady_clock::time_point last_report_;
};

}  // namespace quarvel
