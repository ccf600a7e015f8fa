/*
 * Gives the test process its own GDK connection to a private X server and works on it with raw
 * Xlib: finding a mapped top-level window by its WM_CLASS name, reading a window's screen origin
 * and CARDINAL properties, and injecting pointer motion and button presses through XTest. Every
 * method after the constructor hands display_ to Xlib, so opened() must be true before any of them
 * is called. Each input method flushes its event and then runs GTK's loop briefly. x_ and y_ keep
 * the last pointer position, which is where move_pointer starts its steps; before any move that is
 * (0, 0).
 */
#include "app/x_desktop.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

#include <cstdlib>
#include <thread>

namespace quarvel::test {
namespace {

Display* xlib(GdkDisplay* display) { return gdk_x11_display_get_xdisplay(display); }

}  // namespace

XDesktop::XDesktop(const std::string& display_name) {
  // These are set before GTK parses its arguments so that it takes the X11 backend, skips the
  // accessibility bridge and keeps settings in memory rather than in a desktop settings service.
  setenv("GDK_BACKEND", "x11", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  // GTK itself once per process; the display per test, closed before its server ends.
  if (!gtk_parse_args(nullptr, nullptr)) return;
  display_ = gdk_display_open(display_name.c_str());
  // As the default display, it is where GTK windows created later in this process appear.
  if (display_ != nullptr) gdk_display_manager_set_default_display(gdk_display_manager_get(), display_);
}

XDesktop::~XDesktop() {
  if (display_ != nullptr) gdk_display_close(display_);
}

std::optional<unsigned long> XDesktop::find_window(const std::string& class_name) const {
  Display* x = xlib(display_);
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  std::optional<unsigned long> found;
  // Only direct children of the root are searched, and the loop stops at the first one that is
  // both named and viewable.
  if (!XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count)) return found;
  for (unsigned i = 0; i < count && !found; ++i) {
    XClassHint hint{};
    if (!XGetClassHint(x, children[i], &hint)) continue;
    const bool named = hint.res_name != nullptr && class_name == hint.res_name;
    // Both strings are freed before the attributes check, so a window that fails the match leaks
    // neither of them.
    XFree(hint.res_name);
    XFree(hint.res_class);
    XWindowAttributes attributes{};
    // A window that is not viewable is skipped, so pump_until keeps polling until the application
    // shows the window.
    if (named && XGetWindowAttributes(x, children[i], &attributes) && attributes.map_state == IsViewable) {
      found = children[i];
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

std::pair<int, int> XDesktop::origin(unsigned long window) const {
  Display* x = xlib(display_);
  int left = 0, top = 0;
  Window child = 0;
  // Translating the window's own (0, 0) into root coordinates gives its screen position, whatever
  // its parent is.
  XTranslateCoordinates(x, window, DefaultRootWindow(x), 0, 0, &left, &top, &child);
  return {left, top};
}

std::vector<unsigned long> XDesktop::cardinal_property(unsigned long window, const char* name) const {
  Display* x = xlib(display_);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> values;
  // The length argument counts 32-bit units, so up to 1<<24 items are read in one call; any other
  // outcome, including another type or format, leaves values empty.
  if (XGetWindowProperty(x, window, XInternAtom(x, name, False), 0, 1 << 24, False, XA_CARDINAL, &type, &format,
                         &items, &after, &data) == Success &&
      format == 32 && data != nullptr) {
    // Xlib hands format-32 items over as longs, sign-extended: keep their 32 bits.
    const auto* longs = reinterpret_cast<const long*>(data);
    // On a 64-bit system the value 0xff000000 arrives as a negative long; the mask gives back
    // 0xff000000.
    for (unsigned long i = 0; i < items; ++i) values.push_back(static_cast<unsigned long>(longs[i]) & 0xffffffffUL);
  }
  // data is freed even when the format check failed, because Xlib may still have allocated it.
  if (data != nullptr) XFree(data);
  return values;
}

void XDesktop::move_pointer(int x, int y) {
  // Twelve steps of 15 ms each take at least 180 ms. Integer division places each step: from 0 to
  // 120, the pointer visits 10, 20, and so on up to 120, and it always ends exactly on the target.
  constexpr int kSteps = 12;
  const int from_x = x_, from_y = y_;
  for (int step = 1; step <= kSteps; ++step) {
    x_ = from_x + (x - from_x) * step / kSteps;
    y_ = from_y + (y - from_y) * step / kSteps;
    // Screen -1 means the current screen.
    XTestFakeMotionEvent(xlib(display_), -1, x_, y_, CurrentTime);
    XFlush(xlib(display_));
    pump(std::chrono::milliseconds(15));
  }
}

void XDesktop::jump_pointer(int x, int y) {
  x_ = x;
  y_ = y;
  XTestFakeMotionEvent(xlib(display_), -1, x_, y_, CurrentTime);
  XFlush(xlib(display_));
  pump(std::chrono::milliseconds(15));
}

void XDesktop::press_button(bool down) {
  // This is button 1. The longer pump than after a motion gives the other side time to handle the
  // press or release.
  XTestFakeButtonEvent(xlib(display_), 1, down ? True : False, CurrentTime);
  XFlush(xlib(display_));
  pump(std::chrono::milliseconds(50));
}

void XDesktop::pump(std::chrono::milliseconds duration) const {
  const auto until = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < until) {
    // Drains every event that is ready without blocking, then sleeps 1 ms so the loop does not
    // spin.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool XDesktop::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  // done is checked before any pumping, so a condition that already holds returns at once. The
  // limit is checked only between 5 ms pumps, so it can be overrun by about one pump.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    pump(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace quarvel::test
