#pragma once
// The bridge between the window's page and the desktop: native file
// dialogs, file access, the system's opener, window controls, restart and
// the signed-update installer, offered to the page as `window.velumiShell`. Only the page served at the
// application's own address may use it, and only from its main frame (the
// page has no other frames; a call from one is refused); files are
// reachable only inside the folders the user chose in a dialog and the
// application's own folders.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/path_scope.h"

typedef struct _GtkWidget GtkWidget;

namespace velumi::shell {

class Updater;

// True when `uri` is a page of `origin` ("http://127.0.0.1:4001"): same
// scheme, host and port, and nothing glued to the port.
bool is_app_origin(std::string_view uri, std::string_view origin);

struct BridgeOptions {
  std::string origin;                              // the page allowed to call
  std::vector<std::filesystem::path> own_folders;  // the data root and the like
  std::function<void()> relaunch;                  // ends the window for a restart
  std::shared_ptr<Updater> updater;                // none: the page gets no updater
};

// Injects `window.velumiShell` into `view` and answers its calls. Files
// dragged onto the view from other programs reach the page as drag-and-drop
// events (`onDragDrop`), and a dropped file joins the scope as a chosen one.
void install_shell_bridge(GtkWidget* window, GtkWidget* view, BridgeOptions options);

}  // namespace velumi::shell
