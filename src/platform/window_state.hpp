#pragma once
// The saved size, position and maximized state of each window, kept in
// ".window-state.json" in the roaming application-data folder. Visibility,
// decorations and full screen are written too but never applied.
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>

#include "common/json.hpp"
#include "common/result.hpp"

namespace quarvel {

inline constexpr const char* kWindowStateFileName = ".window-state.json";

struct WindowState {
  unsigned width = 0;
  unsigned height = 0;
  int x = 0;
  int y = 0;
  int prev_x = 0;
  int prev_y = 0;
  bool maximized = false;
  bool visible = false;
  bool decorated = true;
  bool fullscreen = false;

  bool operator==(const WindowState&) const = default;
};

using WindowStates = std::map<std::string, WindowState>;

// $XDG_CONFIG_HOME/<identifier>/.window-state.json.
Result<std::filesystem::path> window_state_path();

// The file is small; a larger one is not read.
inline constexpr std::size_t kMaxWindowStateFileBytes = 64 * 1024;

// An entry that is not an object of the right field types is skipped; a missing or
// unreadable file, or one that is not a JSON object, holds no states.
WindowStates parse_window_states(std::string_view text);
// Reads only a regular file (a link is followed only to one) of at most
// kMaxWindowStateFileBytes: a FIFO, a device or a huge file holds no states.
WindowStates read_window_states(const std::filesystem::path& file);

// Pretty-printed, labels in byte order, fields in the order of WindowState.
std::string render_window_states(const WindowStates& states);
// Creates the folder when needed; replaces the file atomically.
Status write_window_states(const std::filesystem::path& file, const WindowStates& states);

// A rectangle of the screen, such as a monitor's work area.
struct ScreenArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The state with its size no larger than the area and its positions moved so that a
// window of that size lies inside it. A saved state can come from another screen, or
// from anyone who could write the file: a window is never restored, nor saved, larger
// than the screen or out of it.
WindowState fit_into_area(const WindowState& state, const ScreenArea& area);

// Follows a window through its life: size and position are taken only while it is
// in the normal state, so a maximized window keeps the geometry it returns to.
class WindowStateTracker {
 public:
  explicit WindowStateTracker(WindowState initial) : state_(initial) {}

  // The window's size and position as the window system reports them.
  void geometry(int x, int y, int width, int height);
  void flags(bool maximized, bool fullscreen, bool minimized);

  bool in_normal_state() const { return !state_.maximized && !state_.fullscreen && !minimized_; }
  const WindowState& state() const { return state_; }
  WindowState with(bool visible, bool decorated) const;

 private:
  WindowState state_;
  bool minimized_ = false;
};

}  // namespace quarvel
