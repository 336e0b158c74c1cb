// Where a navigation of the desktop window's web view may go: the
// application's own page stays, links that leave it open with the system's
// handler, and nothing else replaces the interface.

#include "shell/navigation_policy.h"

#include <gtest/gtest.h>

namespace velumi::shell {
namespace {

TEST(NavigationPolicy, TheWindowNeverLeavesTheApplicationsPage) {
  using enum NavigationType;
  using enum NavigationVerdict;
  const std::string_view origin = "http://127.0.0.1:4001";
  struct Case {
    const char* what;
    Navigation navigation;
    NavigationVerdict verdict;
  };
  const Case cases[] = {
      {"the first load", {"http://127.0.0.1:4001", other}, allow},
      {"the page with a query and a fragment", {"http://127.0.0.1:4001/?lng=ja-JP#top", link_clicked}, allow},
      {"a query without the slash", {"http://127.0.0.1:4001?lng=ja-JP", other}, allow},
      {"a reload", {"http://127.0.0.1:4001/", reload}, allow},
      {"back to the application", {"http://127.0.0.1:4001/", back_forward}, allow},
      // Another path of the application's address has no menu and no way back.
      {"a relative link of the release notes", {"http://127.0.0.1:4001/away-relative", link_clicked}, refuse},
      {"another path with a query", {"http://127.0.0.1:4001/projects?x=1#top", link_clicked}, refuse},
      {"an API address", {"http://127.0.0.1:4001/api/v1/meta", other}, refuse},
      {"a form sent to the application", {"http://127.0.0.1:4001/login", form_submitted}, refuse},
      {"back to another path", {"http://127.0.0.1:4001/away-relative", back_forward}, refuse},
      {"a dropped file", {"file:///home/user/page.png", other}, refuse},
      {"a dropped file, in capitals", {"FILE:///home/user/page.png", other}, refuse},
      {"a script leaving for another site", {"https://example.com/", other}, refuse},
      {"a script leaving for another port", {"http://127.0.0.1:4002/", other}, refuse},
      {"a host that starts alike", {"http://127.0.0.1:4001.evil.example/", other}, refuse},
      {"user info, then another host", {"http://127.0.0.1:4001@evil.example/", other}, refuse},
      {"a form sent elsewhere", {"https://example.com/collect", form_submitted}, refuse},
      {"back to a page elsewhere", {"https://example.com/", back_forward}, refuse},
      {"about:blank", {"about:blank", other}, refuse},
      {"a data address", {"data:text/html,<h1>hi</h1>", other}, refuse},
      {"a blob address", {"blob:http://127.0.0.1:4001/5d3c", other}, refuse},
      {"an empty address", {"", other}, refuse},
      {"a link elsewhere", {"https://example.com/docs", link_clicked}, open_externally},
      {"a mail link", {"mailto:help@example.com", link_clicked}, open_externally},
      {"a link to a file", {"file:///etc/passwd", link_clicked}, refuse},
      {"a javascript link", {"javascript:alert(1)", link_clicked}, refuse},
      {"Ctrl or Shift on a link elsewhere", {"https://example.com/", link_clicked, true}, open_externally},
      {"Ctrl or Shift on an application link", {"http://127.0.0.1:4001/help", link_clicked, true}, open_externally},
      {"Ctrl or Shift on a file link", {"file:///etc/passwd", link_clicked, true}, refuse},
      {"a modifier held while a script navigates", {"https://example.com/", other, true}, refuse},
      {"a _blank link", {"https://example.com/", link_clicked, false, true}, open_externally},
      {"window.open of a phone number", {"tel:+15550100", other, false, true}, open_externally},
      {"window.open of a file", {"file:///etc/passwd", other, false, true}, refuse},
      {"window.open of the application", {"http://127.0.0.1:4001/", other, false, true}, open_externally},
  };
  for (const Case& c : cases) EXPECT_EQ(decide_navigation(c.navigation, origin), c.verdict) << c.what;
}

TEST(NavigationPolicy, OnlyAddressesForTheSystemOpenOutside) {
  for (const char* uri : {"http://a", "HTTPS://a", "mailto:x@y", "Tel:+1"}) EXPECT_TRUE(opens_outside(uri)) << uri;
  for (const char* uri : {"file:///a", "javascript:x", "ftp://a", "http", "", "about:blank", "httpx://a"})
    EXPECT_FALSE(opens_outside(uri)) << uri;
}

}  // namespace
}  // namespace velumi::shell
