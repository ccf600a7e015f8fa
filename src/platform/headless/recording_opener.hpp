#pragma once
// An opener that opens nothing: it records what it was asked to open, or fails on request.
#include <mutex>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "platform/opener.hpp"

namespace quarvel {

class RecordingOpener : public Opener {
 public:
  Status open_url(std::string_view url) override;
  Status open_path(const std::filesystem::path& path) override;

  // Every later open fails with this text; nullopt opens again.
  void fail_with(std::optional<std::string> text);
  // What was opened, in order: [{"kind":"url"|"path","target":TEXT}].
  Json opened() const;

 private:
  Status record(std::string_view kind, std::string target);

  mutable std::mutex mutex_;
  Json opened_ = Json::array();         // guarded by mutex_
  std::optional<std::string> failure_;  // guarded by mutex_
};

}  // namespace quarvel
