#pragma once
// The desktop shell's signed-update installer. `check` reads the release
// feed and offers its release when it is newer than this build;
// `download` fetches the offered package into an unnamed file beside the
// executable (see staged_package.h), reporting progress, and checks its
// signature; `install` puts the downloaded package's executable in place
// of the running one, unpacked from the very bytes that were checked.
// Nothing is downloaded before `download` is called, and a package is
// installed only after its signature checked out.
//
// One operation runs at a time; calls block, so the window runs them on a
// thread of their own.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "runtime/http/http_client.h"
#include "shell/updater/staged_package.h"
#include "shell/updater/update_feed.h"

namespace velumi::shell {

// A package larger than this is refused, whatever its head declares.
inline constexpr std::uint64_t kMaxUpdatePackageBytes = std::uint64_t{1} << 30;
// A package unpacks to no more than this (its tar stream, entries skipped
// included): an executable deflates to about a third of its size, a
// stream of zeros a thousandfold.
inline constexpr std::uint64_t kMaxUnpackedUpdateBytes = 4 * kMaxUpdatePackageBytes;

// The path of the feed below its host.
inline constexpr std::string_view kUpdateFeedPath = "/brightfen/velumi/releases/latest/download/latest.json";

struct UpdaterSettings {
  std::string feed_url;    // empty: this build has no feed
  std::string public_key;  // the Base64 text of a minisign public-key file
  std::string current_version;
  std::filesystem::path executable;  // the file an installation replaces
  std::uint64_t max_package_bytes = kMaxUpdatePackageBytes;
  std::uint64_t max_unpacked_bytes = kMaxUnpackedUpdateBytes;

  // The build's feed host with `kUpdateFeedPath` and its public key, each
  // replaced by the environment's VELUMI_UPDATE_ENDPOINT (the whole feed
  // address) and VELUMI_UPDATE_PUBKEY when set and not empty.
  static UpdaterSettings from_build(std::string current_version, std::filesystem::path executable);
};

// The installation's progress, as the page's updater reports it.
struct UpdateEvent {
  enum class Kind { started, progress, finished };
  Kind kind = Kind::started;
  std::optional<std::uint64_t> content_length;  // started: the declared size, if any
  std::uint64_t chunk_length = 0;               // progress: bytes that just arrived
};
using UpdateEventSink = std::function<void(const UpdateEvent&)>;

class Updater {
 public:
  Updater(UpdaterSettings settings, std::shared_ptr<const runtime::HttpClient> client);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // The feed's release when it is newer than this build, else none. The
  // offer is kept: `download` fetches only what a check offered.
  Result<std::optional<FeedRelease>> check();

  // Downloads and checks the offered release of `version`, kept for `install`.
  Result<void> download(std::string_view version, const UpdateEventSink& on_event);

  // Replaces the executable with the downloaded package's.
  Result<void> install();

  const UpdaterSettings& settings() const { return settings_; }

 private:
  Result<std::string> fetch_feed(const std::string& url) const;
  Result<void> fetch_package(const FeedRelease& release, int fd, const UpdateEventSink& on_event) const;

  UpdaterSettings settings_;
  std::shared_ptr<const runtime::HttpClient> client_;
  std::mutex mutex_;  // one operation at a time
  std::optional<FeedRelease> offered_;
  std::optional<StagedPackage> staged_;  // downloaded and checked
};

}  // namespace velumi::shell
