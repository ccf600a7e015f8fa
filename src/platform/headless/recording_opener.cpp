/*
 * Both open calls go through record, which under the mutex either fails with the text set by
 * fail_with or appends a {kind, target} entry; a failed open is not recorded.
 */
#include "platform/headless/recording_opener.hpp"

namespace quarvel {

Status RecordingOpener::open_url(std::string_view url) { return record("url", std::string(url)); }

// The path is stored as path.string(), its native text.
Status RecordingOpener::open_path(const std::filesystem::path& path) { return record("path", path.string()); }

void RecordingOpener::fail_with(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(text);
}

Json RecordingOpener::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

Status RecordingOpener::record(std::string_view kind, std::string target) {
  std::lock_guard lock(mutex_);
  if (failure_) return fail(*failure_);
  opened_.push_back(Json{{"kind", kind}, {"target", std::move(target)}});
  return {};
}

}  // namespace quarvel
