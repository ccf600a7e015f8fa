#pragma once
// Hands URLs and files to the desktop's default handlers through GIO.
#include "platform/opener.hpp"

namespace quarvel {

class GioOpener : public Opener {
 public:
  Status open_url(std::string_view url) override;
  Status open_path(const std::filesystem::path& path) override;
};

}  // namespace quarvel
