/*
 * Computes SHA-256 digests with OpenSSL, reading a file piece by piece, and compares them as
 * lower-case hex text. `is_sha256_hex` checks only the form of a digest and accepts upper case
 * too, which `verify_sha256_file` would not match.
 */
#include "runtime/downloads/sha256_file.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <vector>

namespace velumi::runtime {

Result<std::string> sha256_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(fmt::format("failed to open `{}`", path.string()), errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
  // One buffer of 1 MiB is reused, so memory use does not grow with the file.
  std::vector<unsigned char> buffer(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before `close`, which may change errno.
      int error = errno;
      ::close(fd);
      return fail(Error::from_errno(fmt::format("failed to read `{}`", path.string()), error));
    }
    if (n == 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  std::string hex;
  // Two digits per byte with a leading zero: 0x0a becomes "0a", and 32 bytes give 64 digits.
  for (unsigned i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

Result<void> verify_sha256_file(const std::filesystem::path& path, std::string_view sha256) {
  auto digest = sha256_file(path);
  if (digest && *digest == sha256) return {};
  // Reached for a file that could not be read as well as for a wrong digest. A failed removal is
  // ignored so that the verification error is the one returned.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  if (!digest) return fail(Error("failed to verify `{}`", path.string()).caused_by(digest.error()));
  return fail(Error("failed to verify `{}`", path.string())
                  .caused_by(fmt::format("expected SHA-256 {} but the file has {}", sha256, *digest)));
}

}  // namespace velumi::runtime
