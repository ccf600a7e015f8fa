#pragma once
// An applicable release as the manifest describes it.
#include <chrono>
#include <optional>
#include <string>

#include "common/url.hpp"

namespace quarvel {

struct UpdateOffer {
  std::string version;  // the release's version as parsed, "v" prefixes dropped
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  Url download_url;
  std::string signature;  // Base64 of the package's minisign signature file
  // The whole package transfer; the check sets it.
  std::chrono::seconds request_timeout{0};
};

}  // namespace quarvel
