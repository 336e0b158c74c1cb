#pragma once
// Files dragged onto the window from another program. Left to the web
// view, a dropped file would be loaded in place of the interface; instead
// such a drag is kept from the view and each of its steps reported, for
// the page to receive as drag-and-drop events. Drags that start in the page
// itself (a text, an element) stay the view's own.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace velumi::shell {

// The most paths one drop reports; the rest of a longer list is left out,
// and counted.
inline constexpr std::size_t kMaxDroppedPaths = 4096;

struct FileDragEvent {
  enum class Kind : std::uint8_t { over, drop, leave };
  Kind kind = Kind::over;
  // A drop's local files and folders, in the order they were dragged;
  // addresses that name no local file are left out.
  std::vector<std::string> paths;
  // A drop's local files and folders past the first `kMaxDroppedPaths`.
  std::size_t left_out = 0;
  // Over and drop: the pointer in the view, in its logical pixels (the
  // page's CSS pixels at zoom 1).
  int x = 0;
  int y = 0;
};

// The drop of the addresses `uris` (a null-terminated list, as a drag's
// "text/uri-list" gives it) at `x`, `y`.
FileDragEvent file_drop_event(const char* const* uris, int x, int y);

// The page's form of `event`: {"type": "over" | "drop" | "leave",
// "paths": [...], "leftOut": n, "position": {"x", "y"}}, as JSON.
std::string file_drag_event_json(const FileDragEvent& event);

// Takes drags of files from other programs away from `view` and hands
// each step to `report`, on the main thread.
void intercept_file_drags(GtkWidget* view, std::function<void(const FileDragEvent&)> report);

}  // namespace velumi::shell
