#pragma once
// Identifiers of the document and the content address of stored blobs.
//
// `PageId` and `NodeId` each wrap one UUID and are distinct types: a page
// identifier never stands where a node identifier is expected. Fresh ones
// come from `generate()` (version 7, strictly increasing within the process).
// `BlobRef` is the BLAKE3 hash of a blob's bytes as 64 lower-case hex digits;
// outside the blob store it is only carried and compared.

#include <compare>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/time/uuid.h"

namespace velumi::core {

template <class Tag>
class TypedId {
 public:
  // The nil identifier; real ones come from `generate()` or `parse()`.
  constexpr TypedId() = default;
  constexpr explicit TypedId(const Uuid& uuid) : uuid_(uuid) {}

  // A fresh identifier; callable from any thread.
  static TypedId generate() { return TypedId(Uuid::now_v7()); }

  // Reads the text forms that `Uuid::parse` accepts.
  static std::expected<TypedId, UuidError> parse(std::string_view text) {
    auto uuid = Uuid::parse(text);
    if (!uuid) return std::unexpected(std::move(uuid.error()));
    return TypedId(*uuid);
  }

  const Uuid& uuid() const { return uuid_; }
  // The 36-character lower-case form.
  std::string to_string() const { return uuid_.to_string(); }

  auto operator<=>(const TypedId&) const = default;
  bool operator==(const TypedId&) const = default;

 private:
  Uuid uuid_;
};

struct PageIdTag;
struct NodeIdTag;
using PageId = TypedId<PageIdTag>;
using NodeId = TypedId<NodeIdTag>;

class BlobRef {
 public:
  BlobRef() = default;
  explicit BlobRef(std::string hex) : hex_(std::move(hex)) {}

  const std::string& str() const { return hex_; }
  bool empty() const { return hex_.empty(); }

  auto operator<=>(const BlobRef&) const = default;
  bool operator==(const BlobRef&) const = default;

 private:
  std::string hex_;
};

}  // namespace velumi::core

template <class Tag>
struct std::hash<velumi::core::TypedId<Tag>> {
  std::size_t operator()(const velumi::core::TypedId<Tag>& id) const noexcept {
    return std::hash<velumi::Uuid>{}(id.uuid());
  }
};

template <>
struct std::hash<velumi::core::BlobRef> {
  std::size_t operator()(const velumi::core::BlobRef& ref) const noexcept {
    return std::hash<std::string>{}(ref.str());
  }
};

template <class Tag>
struct fmt::formatter<velumi::core::TypedId<Tag>> : fmt::formatter<std::string_view> {
  auto format(const velumi::core::TypedId<Tag>& id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(id.to_string(), ctx);
  }
};

template <>
struct fmt::formatter<velumi::core::BlobRef> : fmt::formatter<std::string_view> {
  auto format(const velumi::core::BlobRef& ref, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(ref.str(), ctx);
  }
};
