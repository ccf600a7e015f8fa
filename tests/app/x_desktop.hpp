#pragma once
// The test's own hands on a private X server, through GTK in the test process: finds
// the application's window, reads its properties, and moves the pointer and presses
// buttons as a person would (XTest), with GTK's loop running meanwhile so windows of
// the test process can take part (a drag source must answer while it is dragged).
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/gtk/gtk_headers.hpp"

namespace quarvel::test {

class XDesktop {
 public:
  // Opens `display_name` for GTK in this process as its default display; closes it again
  // (before the X server goes away).
  explicit XDesktop(const std::string& display_name);
  ~XDesktop();
  XDesktop(const XDesktop&) = delete;
  XDesktop& operator=(const XDesktop&) = delete;
  bool opened() const { return display_ != nullptr; }
  GdkDisplay* display() const { return display_; }

  // The viewable top-level window whose WM_CLASS name is `class_name`.
  std::optional<unsigned long> find_window(const std::string& class_name) const;
  // The window's top-left corner on the screen.
  std::pair<int, int> origin(unsigned long window) const;
  // A CARDINAL/32 property, one value per item; empty when it is not set.
  std::vector<unsigned long> cardinal_property(unsigned long window, const char* name) const;

  // Real input through XTest: the pointer goes to (x, y) in small steps, or in one.
  void move_pointer(int x, int y);
  void jump_pointer(int x, int y);
  void press_button(bool down);

  // Runs GTK's loop for a while, or until `done` holds (then true).
  void pump(std::chrono::milliseconds duration) const;
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) const;

 private:
  GdkDisplay* display_ = nullptr;
  int x_ = 0;
  int y_ = 0;
};

}  // namespace quarvel::test
