#pragma once
// Why `Scene::apply` refused an operation. The text forms are fixed; they
// reach API callers unchanged:
//   "page not found: {page}"
//   "node not found in page {page}: {node}"
//   "page already exists: {page}"
//   "node already exists: {node}"
//   "insert index {index} out of range (len {len})"
//   "reorder set differs from page/node set"
//   "node kind mismatch: patch is Text but existing node is Image — delete + add instead"
//   "scene invariant violated: more than one Source image on page"
//
// `batch_path` tells a caller where inside a batch the refused operation
// stood (positions, outermost batch first); the text leaves it out.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/scene/ids.h"
#include "core/scene/node.h"

namespace velumi::core {

struct SceneError {
  struct PageNotFound {
    PageId id;
    bool operator==(const PageNotFound&) const = default;
  };
  struct NodeNotFound {
    PageId page;
    NodeId node;
    bool operator==(const NodeNotFound&) const = default;
  };
  struct PageExists {
    PageId id;
    bool operator==(const PageExists&) const = default;
  };
  struct NodeExists {
    NodeId id;
    bool operator==(const NodeExists&) const = default;
  };
  struct IndexOutOfRange {
    std::uint64_t index;
    std::uint64_t len;
    bool operator==(const IndexOutOfRange&) const = default;
  };
  struct ReorderSetMismatch {
    bool operator==(const ReorderSetMismatch&) const = default;
  };
  struct NodeKindMismatch {
    NodeKindTag patch;
    NodeKindTag existing;
    bool operator==(const NodeKindMismatch&) const = default;
  };
  struct Invariant {
    std::string_view message;  // one of the constant texts of the page invariants
    bool operator==(const Invariant&) const = default;
  };

  using Variant = std::variant<PageNotFound, NodeNotFound, PageExists, NodeExists, IndexOutOfRange,
                               ReorderSetMismatch, NodeKindMismatch, Invariant>;

  template <class T>
    requires std::is_constructible_v<Variant, T>
  SceneError(T value) : value(std::move(value)) {}

  Variant value;
  std::vector<std::size_t> batch_path;

  std::string to_string() const;

  bool operator==(const SceneError&) const = default;
};

}  // namespace velumi::core

template <>
struct fmt::formatter<velumi::core::SceneError> : fmt::formatter<std::string> {
  auto format(const velumi::core::SceneError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.to_string(), ctx);
  }
};
