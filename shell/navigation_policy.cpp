#include "shell/navigation_policy.h"

#include <cctype>

#include "shell/shell_bridge.h"

namespace velumi::shell {

bool opens_outside(std::string_view uri) {
  for (std::string_view scheme : {"http:", "https:", "mailto:", "tel:"}) {
    if (uri.size() < scheme.size()) continue;
    bool same = true;
    for (std::size_t i = 0; same && i < scheme.size(); ++i)
      same = std::tolower(static_cast<unsigned char>(uri[i])) == scheme[i];
    if (same) return true;
  }
  return false;
}

NavigationVerdict decide_navigation(const Navigation& navigation, std::string_view app_origin) {
  const bool asks_elsewhere = navigation.new_window || (navigation.type == NavigationType::link_clicked &&
                                                        navigation.new_tab_modifier);
  if (asks_elsewhere)
    return opens_outside(navigation.uri) ? NavigationVerdict::open_externally : NavigationVerdict::refuse;
  if (is_app_origin(navigation.uri, app_origin)) return NavigationVerdict::allow;
  // A link the user followed leaves the window alone and opens where links
  // open; anything else that would leave the page is stopped.
  if (navigation.type == NavigationType::link_clicked && opens_outside(navigation.uri))
    return NavigationVerdict::open_externally;
  return NavigationVerdict::refuse;
}

}  // namespace velumi::shell
