#pragma once
// The running application's side of single instance on the GLib main loop: accepts the
// notices of later starts and hands each to the callback on the UI thread.
#include <functional>
#include <memory>

#include "platform/gtk/gtk_headers.hpp"
#include "platform/single_instance.hpp"

namespace quarvel {

class SecondStartListener {
 public:
  using Callback = std::function<void(const SecondStart&)>;

  // While no connection can be accepted (no file descriptor left), the listener stops
  // watching for this long instead of waking the loop again at once.
  static constexpr unsigned kDefaultBackOffMs = 500;

  // Starts watching at once; notices are handled whenever the main loop runs.
  SecondStartListener(std::unique_ptr<SingleInstanceServer> server, Callback on_notice,
                      unsigned back_off_ms = kDefaultBackOffMs);
  ~SecondStartListener();
  SecondStartListener(const SecondStartListener&) = delete;
  SecondStartListener& operator=(const SecondStartListener&) = delete;

 private:
  struct Connection;
  void watch();
  static gboolean on_listener_ready(gint fd, GIOCondition condition, gpointer self);
  static gboolean on_back_off_over(gpointer self);
  static gboolean on_connection_ready(gint fd, GIOCondition condition, gpointer connection);
  static gboolean on_connection_timeout(gpointer connection);

  std::unique_ptr<SingleInstanceServer> server_;
  Callback on_notice_;
  const unsigned back_off_ms_;
  unsigned watch_ = 0;     // the listener's source while watched
  unsigned back_off_ = 0;  // the pause's timer while not
};

}  // namespace quarvel
