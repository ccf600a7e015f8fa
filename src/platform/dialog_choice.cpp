/*
 * Turns a dialog's answer into a path: absolute paths are kept as they are, anything else goes
 * through Url::parse and local_file_path.
 */
#include "platform/dialog_choice.hpp"

#include "common/url.hpp"

namespace quarvel {

std::optional<std::filesystem::path> dialog_choice_path(const std::string& choice) {
  std::optional<std::string> path;
  if (choice.starts_with('/')) {
    path = choice;
  } else if (auto url = Url::parse(choice)) {
    path = url->local_file_path();
  }
  // Both kinds of answer pass the same checks, so a decoded URL path with a zero byte is refused
  // too.
  if (!path || !path->starts_with('/') || path->find('\0') != std::string::npos) return std::nullopt;
  return std::filesystem::path(*path);
}

}  // namespace quarvel
