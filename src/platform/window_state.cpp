/*
 * Loads, saves and fits window geometry per window label. Reading takes a capped regular file and
 * keeps only entries whose ten fields all have the right type and range. Writing renders indented
 * JSON and replaces the file atomically. fit_into_area moves a state onto a screen area, and
 * WindowStateTracker records geometry only in the normal state.
 */
#include "platform/window_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <system_error>

#include "common/atomic_file.hpp"
#include "common/owned_fd.hpp"
#include "platform/known_folders.hpp"

namespace quarvel {
namespace {

bool read_unsigned(const Json& entry, const char* key, unsigned& out) {
  auto found = entry.find(key);
  if (found == entry.end() || !found->is_number_integer()) return false;
  // A negative integer is refused before the unsigned read, which would otherwise wrap it to a
  // huge value.
  if (!found->is_number_unsigned() && found->get<std::int64_t>() < 0) return false;
  const auto value = found->get<std::uint64_t>();
  // E.g. 5000000000 fits uint64 but exceeds unsigned where it is 32 bits, so the entry is refused
  // rather than truncated.
  if (value > std::numeric_limits<unsigned>::max()) return false;
  out = static_cast<unsigned>(value);
  return true;
}

bool read_signed(const Json& entry, const char* key, int& out) {
  auto found = entry.find(key);
  if (found == entry.end() || !found->is_number_integer()) return false;
  const auto value = found->get<std::int64_t>();
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return false;
  out = static_cast<int>(value);
  return true;
}

bool read_flag(const Json& entry, const char* key, bool& out) {
  auto found = entry.find(key);
  if (found == entry.end() || !found->is_boolean()) return false;
  out = found->get<bool>();
  return true;
}

std::optional<WindowState> read_entry(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  WindowState state;
  // The && chain stops at the first missing or mistyped field, and any such field drops the whole
  // entry along with the partly filled state.
  const bool complete = read_unsigned(entry, "width", state.width) && read_unsigned(entry, "height", state.height) &&
                        read_signed(entry, "x", state.x) && read_signed(entry, "y", state.y) &&
                        read_signed(entry, "prev_x", state.prev_x) && read_signed(entry, "prev_y", state.prev_y) &&
                        read_flag(entry, "maximized", state.maximized) && read_flag(entry, "visible", state.visible) &&
                        read_flag(entry, "decorated", state.decorated) &&
                        read_flag(entry, "fullscreen", state.fullscreen);
  if (!complete) return std::nullopt;
  return state;
}

OrderedJson entry_json(const WindowState& state) {
  OrderedJson entry = OrderedJson::object();
  entry["width"] = state.width;
  entry["height"] = state.height;
  entry["x"] = state.x;
  entry["y"] = state.y;
  entry["prev_x"] = state.prev_x;
  entry["prev_y"] = state.prev_y;
  entry["maximized"] = state.maximized;
  entry["visible"] = state.visible;
  entry["decorated"] = state.decorated;
  entry["fullscreen"] = state.fullscreen;
  return entry;
}

}  // namespace

Result<std::filesystem::path> window_state_path() {
  auto folder = roaming_app_data_dir();
  if (!folder) return fail(folder.error());
  return *folder / kWindowStateFileName;
}

WindowStates parse_window_states(std::string_view text) {
  WindowStates states;
  auto parsed = parse_json(text);
  // Unparsable text or a non-object top level yields an empty map rather than an error.
  if (!parsed || !parsed->is_object()) return states;
  for (const auto& [label, entry] : parsed->items()) {
    if (auto state = read_entry(entry)) states.emplace(label, *state);
  }
  return states;
}

WindowStates read_window_states(const std::filesystem::path& file) {
  // Look before opening, so that no FIFO or device is ever opened; check the opened
  // file again, since it may have been replaced in between.
  struct stat seen {};
  // A missing file, a non-regular file or one over kMaxWindowStateFileBytes all yield an empty
  // map.
  if (::stat(file.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode) ||
      static_cast<std::uintmax_t>(seen.st_size) > kMaxWindowStateFileBytes) {
    return {};
  }
  // O_NONBLOCK keeps the open from waiting if the path became a FIFO after the stat; O_NOCTTY
  // keeps a terminal from becoming the controlling one.
  OwnedFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat opened {};
  // Matching device and inode show that the opened file is the one that passed the size check.
  if (!fd || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != seen.st_dev ||
      opened.st_ino != seen.st_ino) {
    return {};
  }
  // One byte more than allowed tells a file that grew past the cap.
  std::string text(kMaxWindowStateFileBytes + 1, '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    const ssize_t got = ::read(fd.get(), text.data() + filled, text.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {};
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  // Filling all cap + 1 bytes means the file grew after the stat, and the read is refused.
  if (filled > kMaxWindowStateFileBytes) return {};
  text.resize(filled);
  return parse_window_states(text);
}

std::string render_window_states(const WindowStates& states) {
  OrderedJson document = OrderedJson::object();
  for (const auto& [label, state] : states) document[label] = entry_json(state);
  return document.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

Status write_window_states(const std::filesystem::path& file, const WindowStates& states) {
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  if (error) return fail("cannot create " + file.parent_path().string() + ": " + error.message());
  return write_file_atomically(file, render_window_states(states));
}

namespace {

// The start of a span of `length` that lies inside [start, start + room), as close to
// `at` as possible; the area's start when the span does not fit.
int place_inside(std::int64_t at, std::int64_t length, std::int64_t start, std::int64_t room) {
  // E.g. start 0, room 1920, length 800: last is 1120, so at 1500 becomes 1120 and at -50 becomes
  // 0. When length exceeds room, last equals start.
  const std::int64_t last = start + std::max<std::int64_t>(room - length, 0);
  return static_cast<int>(std::clamp(at, start, last));
}

}  // namespace

WindowState fit_into_area(const WindowState& state, const ScreenArea& area) {
  WindowState out = state;
  // A negative area width or height counts as zero, so the window gets size zero and is placed at
  // the area's start.
  const auto area_width = static_cast<unsigned>(std::max(area.width, 0));
  const auto area_height = static_cast<unsigned>(std::max(area.height, 0));
  out.width = std::min(state.width, area_width);
  out.height = std::min(state.height, area_height);
  out.x = place_inside(state.x, out.width, area.x, area_width);
  out.y = place_inside(state.y, out.height, area.y, area_height);
  out.prev_x = place_inside(state.prev_x, out.width, area.x, area_width);
  out.prev_y = place_inside(state.prev_y, out.height, area.y, area_height);
  return out;
}

void WindowStateTracker::geometry(int x, int y, int width, int height) {
  // Reports outside the normal state, as in_normal_state() decides, or with a non-positive size
  // are ignored, so they do not overwrite the recorded geometry.
  if (!in_normal_state() || width <= 0 || height <= 0) return;
  // The old position moves to prev_x and prev_y only when the position changes, so a resize alone
  // keeps the earlier previous position.
  if (x != state_.x || y != state_.y) {
    state_.prev_x = state_.x;
    state_.prev_y = state_.y;
    state_.x = x;
    state_.y = y;
  }
  state_.width = static_cast<unsigned>(width);
  state_.height = static_cast<unsigned>(height);
}

void WindowStateTracker::flags(bool maximized, bool fullscreen, bool minimized) {
  state_.maximized = maximized;
  state_.fullscreen = fullscreen;
  minimized_ = minimized;
}

WindowState WindowStateTracker::with(bool visible, bool decorated) const {
  // The tracker does not record visible or decorated; the caller supplies them here.
  WindowState out = state_;
  out.visible = visible;
  out.decorated = decorated;
  return out;
}

}  // namespace quarvel
