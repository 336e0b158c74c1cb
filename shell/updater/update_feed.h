#pragma once
// The release feed, "latest.json" of the latest release:
//
//   {"version": "0.62.0", "notes": "…", "pub_date": "2025-…",
//    "platforms": {"linux-x86_64": {"url": "https://…/velumi.tar.gz", "signature": "<Base64>"}}}
//
// `notes` and `pub_date` may be missing or null; other platforms' entries
// are not read. The package address must be https (plain http only to this
// machine, a test's loopback server).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace velumi::shell {

inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";
// No feed of ours comes near this; a larger reply is refused unread.
inline constexpr std::size_t kMaxFeedBytes = 1 << 20;

struct FeedRelease {
  std::string version;  // a semantic version
  std::string notes;    // Markdown; empty when the feed has none
  std::optional<std::string> pub_date;
  std::string url;        // of the package
  std::string signature;  // the Base64 text of its minisign signature file
};

// The feed's release for `platform`, or none when the feed has no entry for it.
Result<std::optional<FeedRelease>> parse_update_feed(std::string_view text, std::string_view platform = kUpdatePlatform);

}  // namespace velumi::shell
