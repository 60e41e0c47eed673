#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/app_impl.h"

namespace tessera::shell {
namespace {

// gdk_atom_name returns a new string, freed on each pass before the early return.
bool offers_uri_list(GdkDragContext* ctx) {
  for (GList* l = gdk_drag_context_list_targets(ctx); l; l = l->next) {
    gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(l->data));
    bool match = g_strcmp0(name, "text/uri-list") == 0;
    g_free(name);
    if (match) return true;
  }
  return false;
}

bool ours(GdkDragContext* ctx) {
  // Drags from inside this program (an HTML5 drag in a page) keep WebKit's own handling.
  return gtk_drag_get_source_widget(ctx) == nullptr && offers_uri_list(ctx);
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time,
                        gpointer data) {
  // Returning FALSE leaves the motion to WebKit's own handling.
  if (!g_app || !ours(ctx)) return FALSE;
  Window* w = impl_of().find_id(GPOINTER_TO_SIZE(data));
  if (!w) return FALSE;
  cancel_leave(w);
  w->last_x = x;
  w->last_y = y;
  // The data is requested once per drag: data_requested stays set until a drop or leave resets it,
  // so motions before it arrives only record the position.
  if (!w->drag_active && !w->data_requested) {
    w->data_requested = true;
    gtk_drag_get_data(widget, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
  } else if (w->drag_active) {
    impl_of().file_drag(w, DragKind::over, {}, x, y);
  }
  // Answering copy on every accepted motion keeps the drop shown as allowed.
  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  return TRUE;
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time,
                      gpointer data) {
  if (!g_app || !ours(ctx)) return FALSE;
  Window* w = impl_of().find_id(GPOINTER_TO_SIZE(data));
  if (!w) return FALSE;
  cancel_leave(w);
  // drop_pending marks the next data arrival as the drop and keeps a pending leave timer from
  // emitting leave.
  w->drop_pending = true;
  w->last_x = x;
  w->last_y = y;
  gtk_drag_get_data(widget, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y,
                           GtkSelectionData* selection, guint, guint time, gpointer data) {
  if (!g_app || !ours(ctx)) return;
  Window* w = impl_of().find_id(GPOINTER_TO_SIZE(data));
  if (!w) return;
  // Stopping the emission keeps handlers that would run after this one from acting on the same
  // data.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::string> paths;
  // URIs that are not local files make g_filename_from_uri return null and are skipped, so paths
  // may be shorter than the list, or empty.
  if (gchar** uris = gtk_selection_data_get_uris(selection)) {
    for (gchar** u = uris; *u; ++u)
      if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.emplace_back(path);
        g_free(path);
      }
    g_strfreev(uris);
  }
  if (w->drop_pending) {
    impl_of().file_drag(w, DragKind::drop, paths, x, y);
    // Reports success without asking the source to delete its files.
    gtk_drag_finish(ctx, TRUE, FALSE, time);
  } else if (!w->drag_active) {
    impl_of().file_drag(w, DragKind::enter, paths, w->last_x, w->last_y);
  }
}

void on_drag_leave(GtkWidget* widget, GdkDragContext* ctx, guint, gpointer data) {
  if (!g_app || !ours(ctx)) return;
  Window* w = impl_of().find_id(GPOINTER_TO_SIZE(data));
  if (!w) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  // GTK sends a leave just before a drop: wait a moment to tell the two apart.
  cancel_leave(w);
  // The timer carries the window id, not its pointer, so a window closed within the 50 ms is
  // simply not found.
  uint64_t id = w->id;
  w->leave_timer = g_timeout_add(
      50,
      [](gpointer p) -> gboolean {
        uint64_t id = GPOINTER_TO_SIZE(p);
        if (!g_app) return G_SOURCE_REMOVE;
        if (Window* w = impl_of().find_id(id)) {
          w->leave_timer = 0;
          if (!w->drop_pending) impl_of().file_drag(w, DragKind::leave, {}, 0, 0);
        }
        return G_SOURCE_REMOVE;
      },
      GSIZE_TO_POINTER(id));
}

}  // namespace

// Zeroing the id after removal keeps a later call from removing the same source twice.
void cancel_leave(Window* w) {
  if (w->leave_timer) {
    g_source_remove(w->leave_timer);
    w->leave_timer = 0;
  }
}

void connect_drops(WebKitWebView* view, gpointer data) {
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), data);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), data);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), data);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), data);
  // File URIs are added to the view's existing target list, when it has one, so drops from other
  // programs are offered to it.
  if (GtkTargetList* targets = gtk_drag_dest_get_target_list(GTK_WIDGET(view)))
    gtk_target_list_add_uri_targets(targets, 0);
}

// enter stores the paths and marks the drag active; drop and leave clear all three flags and the
// paths so the next drag starts fresh. A leave with no enter before it emits nothing.
void Application::Impl::file_drag(Window* w, DragKind kind, const std::vector<std::string>& paths,
                                  double x, double y) {
  nlohmann::json position = {{"x", x}, {"y", y}};
  switch (kind) {
    case DragKind::enter:
      w->drag_active = true;
      w->drag_paths = paths;
      emit("tessera://drag-enter", {{"paths", paths}, {"position", position}}, w->label);
      break;
    case DragKind::over:
      emit("tessera://drag-over", {{"position", position}}, w->label);
      break;
    case DragKind::drop:
      emit("tessera://drag-drop", {{"paths", paths}, {"position", position}}, w->label);
      w->drag_active = w->data_requested = w->drop_pending = false;
      w->drag_paths.clear();
      break;
    case DragKind::leave:
      if (w->drag_active) emit("tessera://drag-leave", nullptr, w->label);
      w->drag_active = w->data_requested = w->drop_pending = false;
      w->drag_paths.clear();
      break;
  }
}

}  // namespace tessera::shell
