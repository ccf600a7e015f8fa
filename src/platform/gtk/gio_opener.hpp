#pragma once
// Hands URLs and files to the desktop's default handlers through GIO. A handler that a desktop
// file names runs as a child of ours, which GLib reaps (a child watch on the default main
// context, which the window shell's loop runs): never double-forked, it never passes to our
// process as an orphan while a terminal command runs, nor stays our zombie. Any thread.
#include "platform/opener.hpp"

namespace quarvel {

class GioOpener : public Opener {
 public:
  Status open_url(std::string_view url) override;
  Status open_path(const std::filesystem::path& path) override;
};

}  // namespace quarvel
