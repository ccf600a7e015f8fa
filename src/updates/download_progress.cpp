/*
 * Turns byte counts into throttled percentage messages. on_chunk adds up every chunk but sends
 * only when kProgressSpacing has passed since the last send or since construction.
 */
#include "updates/download_progress.hpp"

#include <algorithm>
#include <limits>

namespace quarvel {

Json progress_message(std::uint64_t received, std::optional<std::uint64_t> total) {
  if (!total || *total == 0) return Json(nullptr);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // For example, 50 of 200 bytes gives 5000 / 200 = 25. A count above max/100 is pinned to the
  // maximum, so the result falls to the 99 cap.
  const std::uint64_t scaled = received > kMax / 100 ? kMax : received * 100;
  return Json(std::min<std::uint64_t>(scaled / *total, 99));
}

DownloadProgress::DownloadProgress(const Clock& clock, Send send)
    : clock_(clock), send_(std::move(send)), last_report_(clock.monotonic_now()) {}

void DownloadProgress::on_chunk(std::size_t length, std::optional<std::uint64_t> total) {
  received_ += length;
  const auto now = clock_.monotonic_now();
  // Chunks inside the spacing are counted but not reported, so the last few may never be sent.
  if (now - last_report_ < kProgressSpacing) return;
  send_(progress_message(received_, total));
  last_report_ = now;
}

}  // namespace quarvel
