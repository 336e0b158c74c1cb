#pragma once
// A web view for the window tests made in their own process: its context
// keeps no cache or site storage on disk, so runs side by side (the
// interface's saved preferences are per origin, and ports come round again)
// share nothing through the user's folders.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace velumi::shell::testing {

inline GtkWidget* private_web_view() {
  static WebKitWebContext* const context = webkit_web_context_new_ephemeral();
  return webkit_web_view_new_with_context(context);
}

}  // namespace velumi::shell::testing
