#pragma once
// Update packages are signed in minisign's format, and the texts come
// Base64-encoded whole (the key as the build carries it, the signature as
// the feed carries it):
//
//   public-key file   "untrusted comment: …"
//                     Base64("Ed" ‖ key id (8 bytes) ‖ Ed25519 public key (32))
//   signature file    "untrusted comment: …"
//                     Base64(algorithm ‖ key id (8) ‖ Ed25519 signature (64))
//                     "trusted comment: <text>"
//                     Base64(Ed25519 signature of (signature ‖ <text>))
//
// Algorithm "ED" signs the BLAKE2b-512 digest of the file, the older "Ed"
// the file's bytes themselves. OpenSSL does the Ed25519 and the BLAKE2b.
// Failures read as a user can follow them, each after
// "the update's signature does not match: ".

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace velumi::shell {

// The length of the Base64 text of a public-key file as minisign writes it.
inline constexpr std::size_t kMinisignKeyTextLength = 152;
// A signature file is four short lines; the bound leaves room for a long comment.
inline constexpr std::size_t kMaxSignatureTextLength = 8192;

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = true;  // "ED": the signature is over the file's BLAKE2b-512 digest
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> comment_signature{};
};

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_text);
Result<MinisignSignature> parse_minisign_signature(std::string_view base64_text);

// The key id as minisign shows it: 16 upper-case hex digits of the id read
// as a little-endian number.
std::string key_id_text(const MinisignKeyId& id);

// Checks the key id, the signature of `message` and that of the trusted comment.
Result<void> verify_minisign(std::span<const std::byte> message, const MinisignSignature& signature,
                             const MinisignPublicKey& key);

// The whole check of a downloaded package against the feed's signature text
// and the trusted key text; every failure is
// "the update's signature does not match: <why>".
Result<void> verify_update_package(std::span<const std::byte> package, std::string_view signature_text,
                                   std::string_view key_text);
// The same for the package file at `package`.
Result<void> verify_update_package(const std::filesystem::path& package, std::string_view signature_text,
                                   std::string_view key_text);

}  // namespace velumi::shell
