/*
 * Decides whether a package directory holds a finished install, by a marker file whose text must
 * equal what the caller expects. Resetting the directory deletes the old marker with everything
 * else, so the package reads as not installed until a marker is written again; that write belongs
 * after the package's files are in place.
 */
#include "runtime/downloads/install_marker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/text/utf8.h"

namespace velumi::runtime {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMarkerName = ".installed";

}  // namespace

bool marker_matches(const fs::path& package_dir, std::string_view expected) {
  std::ifstream in(package_dir / kMarkerName, std::ios::binary);
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !is_valid_utf8(text)) return false;
  // The match is byte for byte: a trailing newline in the marker alone makes it fail.
  return text == expected;
}

bool package_installed(const fs::path& package_dir, std::string_view expected,
                       std::span<const std::string> libraries) {
  if (!marker_matches(package_dir, expected)) return false;
  for (const std::string& library : libraries) {
    std::error_code ec;
    // An error while looking counts as a missing library; a link to a regular file passes.
    if (!fs::is_regular_file(package_dir / library, ec)) return false;
  }
  return true;
}

Result<void> reset_package_dir(const fs::path& package_dir) {
  std::error_code ec;
  if (fs::exists(package_dir, ec)) {
    // Anything but a directory at this path is refused and left untouched.
    if (!fs::is_directory(package_dir, ec))
      return fail(Error("failed to reset `{}`", package_dir.string()).caused_by("not a directory"));
    fs::remove_all(package_dir, ec);
    if (ec) return fail(Error("failed to reset `{}`", package_dir.string()).caused_by(ec.message()));
  }
  fs::create_directories(package_dir, ec);
  if (ec) return fail(Error("failed to create `{}`", package_dir.string()).caused_by(ec.message()));
  return {};
}

Result<void> write_install_marker(const fs::path& package_dir, std::string_view text) {
  const fs::path marker = package_dir / kMarkerName;
  auto failed = [&](int error) {
    return fail(Error::from_errno(fmt::format("failed to write install marker in `{}`", package_dir.string()), error));
  };
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return failed(errno);
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Taken before the close, which may overwrite errno; a write of 0 bytes sets no errno, hence
      // EIO.
      int error = n < 0 ? errno : EIO;
      ::close(fd);
      return failed(error);
    }
    // A short write continues with the remainder: 16 of 40 bytes written leaves 24.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return failed(errno);
  return {};
}

}  // namespace velumi::runtime
