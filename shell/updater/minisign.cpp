/*
 * Checks a downloaded package against a signature and a public key that both arrive as Base64
 * text. Each text is decoded once into a small file of lines, and its payload line is decoded
 * again into fixed-size fields. The parsers reject malformed input before any cryptography runs;
 * verification then compares key ids, checks the signature over the package or its digest, and
 * finally checks the signature over the trusted comment. The path overload maps the file and hands
 * its bytes to the in-memory one.
 */
#include "shell/updater/minisign.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/text/base64.h"

namespace velumi::shell {
namespace {

// No space ends this prefix, so whatever follows the colon is accepted; the parsers match the
// line's start and drop the rest.
constexpr std::string_view kUntrustedComment = "untrusted comment:";
// The closing space belongs to the prefix: the signed comment text starts right after it, so a
// changed length here would change the bytes being verified.
constexpr std::string_view kTrustedComment = "trusted comment: ";

// The lines of a decoded file: "\n" ends a line (a "\r" before it is
// dropped); a final newline starts no further line.
std::vector<std::string_view> file_lines(std::string_view text) {
  // The views point into `text`, so the decoded string must outlive them. "a\r\nb\n" gives "a" and
  // "b", while "a\n\n" gives "a" and an empty line, which counts towards the line totals the
  // parsers check.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Copies exactly N bytes without looking at the length of `from`; callers check the decoded size
// first, such as 42 = 2 + 8 + 32 for a key line.
template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& out, std::string_view from) {
  std::memcpy(out.data(), from.data(), N);
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// True only when OpenSSL returns 1. A mismatch, an unusable key and a failed allocation all give
// false, so an internal error can never pass as a valid signature.
bool ed25519_verifies(const MinisignPublicKey& key, std::span<const std::uint8_t, 64> signature,
                      std::span<const std::byte> message) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  std::unique_ptr<EVP_MD_CTX, MdContextDeleter> context(EVP_MD_CTX_new());
  if (!pkey || !context) return false;
  // The digest argument stays null because Ed25519 does its own hashing and takes the message
  // whole, in the one-shot call below; OpenSSL offers no update steps for it.
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::optional<std::array<std::byte, 64>> blake2b_512(std::span<const std::byte> message) {
  std::array<std::byte, 64> digest{};
  unsigned int length = 0;
  if (EVP_Digest(message.data(), message.size(), reinterpret_cast<unsigned char*>(digest.data()), &length,
                 EVP_blake2b512(), nullptr) != 1 ||
      length != digest.size())
    return std::nullopt;
  return digest;
}

// A file's bytes, mapped for as long as the view lives.
class MappedFile {
 public:
  static Result<MappedFile> open(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error::from_errno(fmt::format("failed to read `{}`", path.string()), errno));
    struct stat info {};
    MappedFile file;
    // From here each early return has to close `fd` by hand, saving errno first because close may
    // overwrite it.
    if (::fstat(fd, &info) != 0) {
      int error = errno;
      ::close(fd);
      return fail(Error::from_errno(fmt::format("failed to read `{}`", path.string()), error));
    }
    file.size_ = static_cast<std::size_t>(info.st_size);
    // mmap refuses a length of zero, so an empty file keeps a null pointer and yields an empty
    // span.
    if (file.size_ > 0) {
      void* data = ::mmap(nullptr, file.size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (data == MAP_FAILED) {
        int error = errno;
        ::close(fd);
        return fail(Error::from_errno(fmt::format("failed to read `{}`", path.string()), error));
      }
      file.data_ = data;
    }
    ::close(fd);
    return file;
  }
  // Emptying the source leaves a single owner of the mapping; otherwise the local in `open` would
  // unmap it on returning.
  MappedFile(MappedFile&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  std::span<const std::byte> bytes() const { return {static_cast<const std::byte*>(data_), size_}; }

 private:
  MappedFile() = default;
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

// Walks the bytes from last to first: the id 01 02 03 04 05 06 07 08 reads "0807060504030201". The
// two-digit format keeps leading zeros, so the text is 16 characters long for every id.
std::string key_id_text(const MinisignKeyId& id) {
  std::string text;
  for (auto byte = id.rbegin(); byte != id.rend(); ++byte) text += fmt::format("{:02X}", *byte);
  return text;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_text) {
  if (base64_text.size() != kMinisignKeyTextLength)
    return fail("the public key is not a minisign public key: {} characters, not {}", base64_text.size(),
                kMinisignKeyTextLength);
  auto file = decode_base64(base64_text);
  if (!file) return fail("the public key is not Base64 text");
  auto lines = file_lines(*file);
  if (lines.size() != 2) return fail("the public key file has {} lines, not 2", lines.size());
  if (!lines[0].starts_with(kUntrustedComment))
    return fail("the public key file does not start with an untrusted comment");
  auto raw = decode_base64(lines[1]);
  // The size test comes before the slicing below: 2 algorithm bytes, 8 of key id and 32 of key
  // make 42.
  if (!raw || raw->size() != 42 || !raw->starts_with("Ed")) return fail("the public key line is not an Ed25519 key");
  MinisignPublicKey key;
  copy_bytes(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_bytes(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view base64_text) {
  // Checked before decoding, so an oversized text costs no decoding work.
  if (base64_text.size() > kMaxSignatureTextLength)
    return fail("the signature is longer than {} characters", kMaxSignatureTextLength);
  auto file = decode_base64(base64_text);
  if (!file) return fail("the signature is not Base64 text");
  auto lines = file_lines(*file);
  if (lines.size() != 4) return fail("the signature file has {} lines, not 4", lines.size());
  if (!lines[0].starts_with(kUntrustedComment))
    return fail("the signature file does not start with an untrusted comment");
  auto raw = decode_base64(lines[1]);
  // 2 algorithm bytes, 8 of key id and 64 of signature make 74; the fixed offsets below rely on
  // it.
  if (!raw || raw->size() != 74) return fail("the signature line is not an Ed25519 signature");
  MinisignSignature signature;
  const std::string_view algorithm = std::string_view(*raw).substr(0, 2);
  if (algorithm != "ED" && algorithm != "Ed") return fail("the signature's algorithm `{}` is unknown", algorithm);
  // The case of the second letter alone decides whether the signature covers the digest or the
  // package bytes.
  signature.prehashed = algorithm == "ED";
  copy_bytes(signature.key_id, std::string_view(*raw).substr(2, 8));
  copy_bytes(signature.signature, std::string_view(*raw).substr(10, 64));
  if (!lines[2].starts_with(kTrustedComment))
    return fail("the third line of the signature file is not a trusted comment");
  signature.trusted_comment = lines[2].substr(kTrustedComment.size());
  auto comment_signature = decode_base64(lines[3]);
  if (!comment_signature || comment_signature->size() != 64)
    return fail("the trusted comment's signature is not an Ed25519 signature");
  copy_bytes(signature.comment_signature, *comment_signature);
  return signature;
}

Result<void> verify_minisign(std::span<const std::byte> message, const MinisignSignature& signature,
                             const MinisignPublicKey& key) {
  // Comparing ids first lets a package signed with another key be reported as such, instead of as
  // damaged. A matching id proves nothing by itself; the signature checks below decide.
  if (signature.key_id != key.key_id)
    return fail("the package was signed with key {}, but this build trusts key {}", key_id_text(signature.key_id),
                key_id_text(key.key_id));
  // Declared outside the branch because `message` may be pointed at these bytes, which must live
  // until the check below.
  std::optional<std::array<std::byte, 64>> digest;
  if (signature.prehashed) {
    digest = blake2b_512(message);
    if (!digest) return fail("failed to compute the package's BLAKE2b-512 digest");
    message = *digest;
  }
  if (!ed25519_verifies(key, signature.signature, message))
    return fail("the package was changed or damaged after it was signed");
  // The trusted comment is signed together with the signature it follows.
  std::string signed_comment(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  // The prefix "trusted comment: " is not part of the signed bytes: a comment of 20 characters
  // gives 64 + 20 = 84 bytes.
  signed_comment += signature.trusted_comment;
  if (!ed25519_verifies(key, signature.comment_signature, std::as_bytes(std::span(signed_comment))))
    return fail("the trusted comment was changed after it was signed");
  return {};
}

Result<void> verify_update_package(std::span<const std::byte> package, std::string_view signature_text,
                                   std::string_view key_text) {
  // Puts one common headline over the specific cause from each of the three steps.
  auto mismatch = [](const Error& why) { return fail(Error("the update's signature does not match").caused_by(why)); };
  auto key = parse_minisign_public_key(key_text);
  if (!key) return mismatch(key.error());
  auto signature = parse_minisign_signature(signature_text);
  if (!signature) return mismatch(signature.error());
  if (auto verified = verify_minisign(package, *signature, *key); !verified) return mismatch(verified.error());
  return {};
}

Result<void> verify_update_package(const std::filesystem::path& package, std::string_view signature_text,
                                   std::string_view key_text) {
  // Holds the mapping until the call below returns, since `bytes()` is only a view into it.
  auto file = VELUMI_TRY_VALUE(MappedFile::open(package));
  return verify_update_package(file.bytes(), signature_text, key_text);
}

}  // namespace velumi::shell
