#pragma once
// What a release maintainer does to publish an update, for the updater's
// tests: an Ed25519 key pair of the test's own (through OpenSSL) written as
// a minisign public-key file, minisign signature files of packages, and
// gzip-compressed tar packages (through libarchive).

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/sysmacros.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text/base64.h"
#include "shell/updater/minisign.h"

namespace velumi::testing {

struct PackageEntry {
  std::string name;
  std::string content;
  int mode = 0755;
  unsigned type = AE_IFREG;  // AE_IFLNK, AE_IFCHR, AE_IFIFO, …
  std::string symlink = {};  // the target of a symbolic link
  std::string hardlink = {}; // the entry a hard link names
};

// A .tar.gz holding `entries`, in that order.
inline std::string make_tar_gz(const std::vector<PackageEntry>& entries) {
  std::size_t size = 64 * 1024;
  for (const auto& e : entries) size += e.content.size() + 1024;
  std::string buffer(size, '\0');
  std::size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.mode);
    if (!e.symlink.empty()) archive_entry_set_symlink(entry, e.symlink.c_str());
    if (!e.hardlink.empty()) archive_entry_set_hardlink(entry, e.hardlink.c_str());
    if (e.type == AE_IFCHR || e.type == AE_IFBLK) archive_entry_set_rdev(entry, makedev(1, 3));
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    archive_write_header(a, entry);
    archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  buffer.resize(used);
  return buffer;
}

class SigningKey {
 public:
  SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) { RAND_bytes(key_id_.data(), key_id_.size()); }
  ~SigningKey() { EVP_PKEY_free(key_); }
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  const std::array<std::uint8_t, 8>& key_id() const { return key_id_; }

  // The Base64 text of the public-key file, as the build carries it.
  std::string public_key_text() const {
    std::array<unsigned char, 32> raw{};
    std::size_t length = raw.size();
    EVP_PKEY_get_raw_public_key(key_, raw.data(), &length);
    std::string line = "Ed" + bytes(key_id_) + std::string(reinterpret_cast<const char*>(raw.data()), raw.size());
    std::string file = "untrusted comment: minisign public key: " + shell::key_id_text(key_id_) + "\n" +
                       encode_base64(line) + "\n";
    return encode_base64(file);
  }

  // The signature file of `package` (not yet Base64): algorithm "ED" signs
  // its BLAKE2b-512 digest, "Ed" its bytes.
  std::string signature_file(std::string_view package, std::string_view algorithm = "ED",
                             std::string_view trusted_comment = "timestamp:1700000000\tfile:velumi.tar.gz") const {
    std::string message(package);
    if (algorithm == "ED") {
      std::array<unsigned char, 64> digest{};
      unsigned int length = 0;
      EVP_Digest(package.data(), package.size(), digest.data(), &length, EVP_blake2b512(), nullptr);
      message.assign(reinterpret_cast<const char*>(digest.data()), digest.size());
    }
    const std::string signature = sign(message);
    const std::string comment_signature = sign(signature + std::string(trusted_comment));
    return "untrusted comment: signature from the test's key\n" +
           encode_base64(std::string(algorithm) + bytes(key_id_) + signature) + "\ntrusted comment: " +
           std::string(trusted_comment) + "\n" + encode_base64(comment_signature) + "\n";
  }

  // The feed's form of it.
  std::string signature_text(std::string_view package, std::string_view algorithm = "ED") const {
    return encode_base64(signature_file(package, algorithm));
  }

 private:
  template <std::size_t N>
  static std::string bytes(const std::array<std::uint8_t, N>& b) {
    return std::string(reinterpret_cast<const char*>(b.data()), N);
  }

  std::string sign(std::string_view message) const {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    std::string signature(64, '\0');
    std::size_t length = signature.size();
    EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(context);
    return signature;
  }

  EVP_PKEY* key_;
  std::array<std::uint8_t, 8> key_id_{};
};

// The executable a package carries in the tests: a script that writes its
// arguments to `marker`, as a sign that it ran.
inline std::string marker_script(const std::string& marker) {
  return "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + marker + ".part' && mv '" + marker + ".part' '" + marker + "'\n";
}

}  // namespace velumi::testing
