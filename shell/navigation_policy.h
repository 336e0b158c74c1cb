#pragma once
// What the desktop window does with a navigation of its web view. The
// window shows the application's own page and nothing else: a top-level
// navigation to any other address, or to another path of its own, is refused, so neither a script, a
// redirect nor a dropped file can replace the interface (the frameless
// window would have no way back). Links the user follows away from the
// application go to the system's handler instead, as do requests for a
// new window, when the address is one the system should open ("http:",
// "https:", "mailto:", "tel:").

#include <cstdint>
#include <string_view>

namespace velumi::shell {

// The web view's navigation types.
enum class NavigationType : std::uint8_t {
  link_clicked,
  form_submitted,
  back_forward,
  reload,
  form_resubmitted,
  other,
};

struct Navigation {
  std::string_view uri;
  NavigationType type = NavigationType::other;
  bool new_tab_modifier = false;  // Ctrl or Shift held: the user asks for a new tab or window
  bool new_window = false;        // a `_blank` target or `window.open`
};

enum class NavigationVerdict : std::uint8_t { allow, open_externally, refuse };

// `app_origin` is the window's own address ("http://127.0.0.1:4001").
NavigationVerdict decide_navigation(const Navigation& navigation, std::string_view app_origin);

// Whether `uri` is the application's page: its origin, "/" and perhaps a
// query or a fragment.
bool is_app_page(std::string_view uri, std::string_view app_origin);

// Whether the system's handler may be given `uri`: "http:", "https:",
// "mailto:" or "tel:", in any letter case.
bool opens_outside(std::string_view uri);

}  // namespace velumi::shell
