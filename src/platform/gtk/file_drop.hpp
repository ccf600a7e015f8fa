#pragma once
// Files dropped onto window "main". A drag from another application that carries
// addresses (files from a file manager, links from a browser) is taken by the shell
// before the web view sees it, so the view never navigates to a dropped file or link.
// The dropped local files' paths go to the page as the window event "quarvel://drag-drop"
// with the payload {"paths": [...], "position": {"x": X, "y": Y}} (view coordinates).
// Drags that start in the page itself stay the page's own. UI thread only.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gtk/gtk_headers.hpp"

namespace quarvel {

inline constexpr std::string_view kFileDropEvent = "quarvel://drag-drop";

class FileDrop {
 public:
  // Called with the paths (never empty) and where they were dropped.
  using Deliver = std::function<void(std::vector<std::string> paths, int x, int y)>;

  FileDrop(GtkWidget* view, Deliver deliver);
  ~FileDrop();
  FileDrop(const FileDrop&) = delete;
  FileDrop& operator=(const FileDrop&) = delete;

 private:
  static gboolean on_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer self);
  static void on_leave(GtkWidget* widget, GdkDragContext* context, guint time, gpointer self);
  static gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer self);
  static void on_data(GtkWidget* widget, GdkDragContext* context, gint x, gint y, GtkSelectionData* data, guint info,
                      guint time, gpointer self);
  bool is_taken(GdkDragContext* context) const;

  GtkWidget* view_;
  Deliver deliver_;
  GdkDragContext* awaiting_ = nullptr;  // the drop whose data was asked for (a reference)
  int drop_x_ = 0;
  int drop_y_ = 0;
};

// The local paths among the addresses of a "text/uri-list" (other hosts and schemes
// are left out), as UTF-8.
std::vector<std::string> local_paths_of(const char* const* uris);

}  // namespace quarvel
