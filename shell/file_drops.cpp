/*
 * Takes drags of address lists from other programs away from a GTK view and turns them into events
 * and their JSON text. The signal handlers share one DropState: motion accepts the drag, drop
 * stores the position and asks for the data, and the data handler converts the addresses, finishes
 * the drag and reports the result. Each handler first checks where the drag comes from and leaves
 * other drags to the view.
 */
#include "shell/file_drops.h"

#include <gtk/gtk.h>

#include "base/json/value.h"
#include "base/json/writer.h"

namespace velumi::shell {
namespace {

constexpr const char* kUriList = "text/uri-list";

// Carries the position from drag-drop to drag-data-received, which is a separate signal. The view
// owns it, and the handlers borrow the raw pointer.
struct DropState {
  std::function<void(const FileDragEvent&)> report;
  int drop_x = 0;
  int drop_y = 0;
};

// A drag from another program offering a list of addresses: files from a
// file manager, a link from a browser. Drags from within this process (the
// page's own) have a source widget.
bool is_outside_uri_drag(GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context) != nullptr) return false;
  // Interned atoms are unique per name, so comparing pointers is enough in the loop.
  const GdkAtom uri_list = gdk_atom_intern_static_string(kUriList);
  for (GList* target = gdk_drag_context_list_targets(context); target != nullptr; target = target->next)
    if (GDK_POINTER_TO_ATOM(target->data) == uri_list) return true;
  return false;
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  if (!is_outside_uri_drag(context)) return FALSE;
  // Tells the source that a drop here would be taken as a copy; returning TRUE then ends the
  // emission before the view's default handler.
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  static_cast<DropState*>(data)->report(FileDragEvent{FileDragEvent::Kind::over, {}, 0, x, y});
  return TRUE;
}

gboolean on_drag_drop(GtkWidget* view, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  if (!is_outside_uri_drag(context)) return FALSE;
  auto* state = static_cast<DropState*>(data);
  state->drop_x = x;
  state->drop_y = y;
  // The data comes back through on_drag_data_received, so the drag stays unfinished until that
  // handler runs.
  gtk_drag_get_data(view, context, gdk_atom_intern_static_string(kUriList), time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* view, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
                           guint time, gpointer data) {
  if (!is_outside_uri_drag(context)) return;
  // This signal has no return value to mark it handled, so the emission has to be stopped by name.
  g_signal_stop_emission_by_name(view, "drag-data-received");
  auto* state = static_cast<DropState*>(data);
  // Null when the data holds no address list; file_drop_event and g_strfreev both accept that.
  gchar** uris = gtk_selection_data_get_uris(selection);
  FileDragEvent event = file_drop_event(uris, state->drop_x, state->drop_y);
  g_strfreev(uris);
  // A drop without one local path, such as a web link, finishes as failed but is still reported,
  // with empty paths. FALSE means the source is not asked to delete its files.
  gtk_drag_finish(context, !event.paths.empty(), FALSE, time);
  state->report(event);
}

// GTK also emits drag-leave just before drag-drop, so a completed drop is reported as leave and
// then drop.
void on_drag_leave(GtkWidget* view, GdkDragContext* context, guint, gpointer data) {
  if (!is_outside_uri_drag(context)) return;
  // The view never saw this drag begin.
  g_signal_stop_emission_by_name(view, "drag-leave");
  static_cast<DropState*>(data)->report(FileDragEvent{FileDragEvent::Kind::leave, {}, 0, 0, 0});
}

}  // namespace

FileDragEvent file_drop_event(const char* const* uris, int x, int y) {
  FileDragEvent event{FileDragEvent::Kind::drop, {}, 0, x, y};
  for (const char* const* uri = uris; uri != nullptr && *uri != nullptr; ++uri) {
    // Decodes the address into a file name, or gives null for one that is not a file address;
    // those are skipped without counting in left_out. With 4098 local files, paths gets 4096 and
    // left_out ends at 2.
    gchar* path = g_filename_from_uri(*uri, nullptr, nullptr);
    if (path == nullptr) continue;
    if (event.paths.size() < kMaxDroppedPaths) {
      event.paths.emplace_back(path);
    } else {
      ++event.left_out;
    }
    g_free(path);
  }
  return event;
}

// Writes the same members for each kind, so an over or leave event from the handlers carries empty
// paths and a leftOut of 0.
std::string file_drag_event_json(const FileDragEvent& event) {
  json::Array paths;
  for (const std::string& path : event.paths) paths.emplace_back(path);
  const char* type = event.kind == FileDragEvent::Kind::over   ? "over"
                     : event.kind == FileDragEvent::Kind::drop ? "drop"
                                                               : "leave";
  return json::to_text(json::Value::from_members(
      {{"type", json::Value(type)},
       {"paths", json::Value(std::move(paths))},
       {"leftOut", json::Value(static_cast<std::int64_t>(event.left_out))},
       {"position", json::Value::from_members({{"x", json::Value(static_cast<std::int64_t>(event.x))},
                                               {"y", json::Value(static_cast<std::int64_t>(event.y))}})}}));
}

// Call once per view: a second call would replace the data under this key and free the state that
// the first call's handlers still use.
void intercept_file_drags(GtkWidget* view, std::function<void(const FileDragEvent&)> report) {
  auto* state = new DropState{std::move(report)};
  g_object_set_data_full(G_OBJECT(view), "velumi-file-drops", state,
                         [](gpointer data) { delete static_cast<DropState*>(data); });
  // Connected ahead of the view's own handlers, which these stop for a
  // drag of files from outside.
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), state);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), state);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), state);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), state);
}

}  // namespace velumi::shell
