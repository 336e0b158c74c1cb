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

bool is_app_page(std::string_view uri, std::string_view app_origin) {
  if (!is_app_origin(uri, app_origin)) return false;
  std::string_view rest = uri.substr(app_origin.size());
  if (rest.starts_with('/')) rest.remove_prefix(1);
  return rest.empty() || rest.starts_with('?') || rest.starts_with('#');
}

NavigationVerdict decide_navigation(const Navigation& navigation, std::string_view app_origin) {
  const bool asks_elsewhere = navigation.new_window || (navigation.type == NavigationType::link_clicked &&
                                                        navigation.new_tab_modifier);
  if (asks_elsewhere)
    return opens_outside(navigation.uri) ? NavigationVerdict::open_externally : NavigationVerdict::refuse;
  if (is_app_page(navigation.uri, app_origin)) return NavigationVerdict::allow;
  // Any other path of the application's address is an API reply or its
  // plain "not found", never a page the window can come back from.
  if (is_app_origin(navigation.uri, app_origin)) return NavigationVerdict::refuse;
  // A link the user followed leaves the window alone and opens where links
  // open; anything else that would leave the page is stopped.
  if (navigation.type == NavigationType::link_clicked && opens_outside(navigation.uri))
    return NavigationVerdict::open_externally;
  return NavigationVerdict::refuse;
}

}  // namespace velumi::shell
