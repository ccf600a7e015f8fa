/*
 * Takes external drags away from the web view so it never navigates to them, and turns a dropped
 * uri list into local paths for the page. A drag counts as taken when it started outside this
 * process and offers text/uri-list or _NETSCAPE_URL. For such a drag, motion reports a copy, leave
 * is stopped, and a drop with a uri list asks for that data while remembering the context and
 * position. on_data answers only the remembered context: it releases it, finishes the drag and
 * hands any local paths to the delivery function.
 */
#include "platform/gtk/file_drop.hpp"

#include <cstdio>
#include <exception>

#include "common/text.hpp"

namespace quarvel {
namespace {

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

// Walks the targets the drag offers; an empty list gives false.
bool offers(GdkDragContext* context, GdkAtom wanted) {
  for (GList* target = gdk_drag_context_list_targets(context); target != nullptr; target = target->next) {
    if (GDK_POINTER_TO_ATOM(target->data) == wanted) return true;
  }
  return false;
}

// Nothing thrown may cross into GTK.
template <class Fn>
void guarded(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quarvel: a file drop failed: %s\n", error.what());
  }
}

}  // namespace

std::vector<std::string> local_paths_of(const char* const* uris) {
  std::vector<std::string> paths;
  // A null array yields no paths; the loop stops at the array's terminating null entry.
  for (; uris != nullptr && *uris != nullptr; ++uris) {
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(*uris, &host, nullptr);
    const bool local = path != nullptr && (host == nullptr || g_strcmp0(host, "localhost") == 0);
    if (local) paths.push_back(to_valid_utf8(path));
    g_free(path);
    g_free(host);
  }
  return paths;
}

FileDrop::FileDrop(GtkWidget* view, Deliver deliver) : view_(view), deliver_(std::move(deliver)) {
  // Connected before the view's own handlers run, which a handled drag never reaches.
  g_signal_connect(view_, "drag-motion", G_CALLBACK(&FileDrop::on_motion), this);
  g_signal_connect(view_, "drag-leave", G_CALLBACK(&FileDrop::on_leave), this);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(&FileDrop::on_drop), this);
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(&FileDrop::on_data), this);
}

// Disconnecting by this pointer keeps GTK from calling a destroyed object; a drop still waiting
// for its data gives back its reference.
FileDrop::~FileDrop() {
  g_signal_handlers_disconnect_by_data(view_, this);
  if (awaiting_ != nullptr) g_object_unref(awaiting_);
}

// A drag from elsewhere that carries addresses: dropped on the view, any of them
// would be loaded in place of the page.
bool FileDrop::is_taken(GdkDragContext* context) const {
  if (gtk_drag_get_source_widget(context) != nullptr) return false;  // started in this process
  // _NETSCAPE_URL counts too, so a link dragged from a browser is taken even when it carries no
  // files.
  return offers(context, uri_list_atom()) || offers(context, gdk_atom_intern_static_string("_NETSCAPE_URL"));
}

gboolean FileDrop::on_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer self) {
  if (!static_cast<FileDrop*>(self)->is_taken(context)) return FALSE;
  // Returning TRUE marks the motion as handled, so the view's own handlers do not see the drag.
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void FileDrop::on_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer self) {
  // The view never saw this drag's motion, so its leave handling is kept from running as well.
  if (static_cast<FileDrop*>(self)->is_taken(context)) g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean FileDrop::on_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer self) {
  auto* drop = static_cast<FileDrop*>(self);
  if (!drop->is_taken(context)) return FALSE;
  if (!offers(context, uri_list_atom())) {
    gtk_drag_finish(context, FALSE, FALSE, time);  // a link without files: nothing to hand over
    return TRUE;
  }
  // A newer drop replaces one still waiting; data arriving later for the old context no longer
  // matches awaiting_ and is ignored.
  if (drop->awaiting_ != nullptr) g_object_unref(drop->awaiting_);
  drop->awaiting_ = GDK_DRAG_CONTEXT(g_object_ref(context));
  drop->drop_x_ = x;
  drop->drop_y_ = y;
  // The data comes back later as drag-data-received, which on_data handles.
  gtk_drag_get_data(widget, context, uri_list_atom(), time);
  return TRUE;
}

void FileDrop::on_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                       guint time, gpointer self) {
  auto* drop = static_cast<FileDrop*>(self);
  // Data for any other context, such as the view's own requests, passes on to the view's handlers
  // unchanged.
  if (context != drop->awaiting_) return;
  g_object_unref(drop->awaiting_);
  drop->awaiting_ = nullptr;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  gchar** uris = gtk_selection_data_get_uris(data);
  std::vector<std::string> paths = local_paths_of(uris);
  g_strfreev(uris);
  // The drag is finished before delivery, so the source learns the outcome even if delivery
  // throws; it counts as a success only when at least one local path came out.
  gtk_drag_finish(context, !paths.empty(), FALSE, time);
  if (!paths.empty() && drop->deliver_) {
    guarded([&] { drop->deliver_(std::move(paths), drop->drop_x_, drop->drop_y_); });
  }
}

}  // namespace quarvel
