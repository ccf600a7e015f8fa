#pragma once
// A window that is never drawn; it remembers whether and how often it was shown and focused.
#include <atomic>
#include <string>

#include "platform/window_handle.hpp"

namespace quarvel {

class HeadlessWindow : public WindowHandle {
 public:
  explicit HeadlessWindow(std::string label) : label_(std::move(label)) {}

  std::string label() const override { return label_; }
  Status show() override {
    visible_ = true;
    ++shows_;
    return {};
  }
  Status set_focus() override {
    ++focuses_;
    return {};
  }

  bool visible() const { return visible_; }
  int shows() const { return shows_; }
  int focuses() const { return focuses_; }

 private:
  std::string label_;
  std::atomic<bool> visible_{false};  // created hidden
  std::atomic<int> shows_{0};
  std::atomic<int> focuses_{0};
};

}  // namespace quarvel
