#pragma once
// A document operation: the only way to change a scene.
//
// Ten variants in a fixed order (the stored variant index is the position
// in `Op::Variant`). Each has the members its producer fills in (what to do)
// and recorded members (`prev`, `prev_page`, `prev_node`, `prev_index`,
// `prev_order`) that `Scene::apply` writes with what it replaced. The
// applied form is what the history logs and `inverse` takes back.
//
//   Op op = Op::UpdateNode{.page = page_id, .id = node_id, .patch = patch};
//   if (auto applied = scene.apply(op); !applied) ... applied.error().to_string();
//   Op undo = op.inverse();

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/op/record_patch.h"
#include "core/scene/ids.h"
#include "core/scene/node.h"
#include "core/scene/page.h"

namespace velumi::core {

class Op {
 public:
  struct UpdateProjectMeta {
    ProjectMetaPatch patch;
    ProjectMetaPatch prev;
    bool operator==(const UpdateProjectMeta&) const = default;
  };
  struct AddPage {
    Page page;
    std::uint64_t at = 0;
    bool operator==(const AddPage&) const = default;
  };
  struct RemovePage {
    PageId id;
    Page prev_page;
    std::uint64_t prev_index = 0;
    bool operator==(const RemovePage&) const = default;
  };
  struct UpdatePage {
    PageId id;
    PagePatch patch;
    PagePatch prev;
    bool operator==(const UpdatePage&) const = default;
  };
  struct ReorderPages {
    std::vector<PageId> order;
    std::vector<PageId> prev_order;
    bool operator==(const ReorderPages&) const = default;
  };
  struct AddNode {
    PageId page;
    Node node;
    std::uint64_t at = 0;
    bool operator==(const AddNode&) const = default;
  };
  struct RemoveNode {
    PageId page;
    NodeId id;
    Node prev_node;
    std::uint64_t prev_index = 0;
    bool operator==(const RemoveNode&) const = default;
  };
  struct UpdateNode {
    PageId page;
    NodeId id;
    NodePatch patch;
    NodePatch prev;
    bool operator==(const UpdateNode&) const = default;
  };
  struct ReorderNodes {
    PageId page;
    std::vector<NodeId> order;
    std::vector<NodeId> prev_order;
    bool operator==(const ReorderNodes&) const = default;
  };
  struct Batch {
    std::vector<Op> ops;  // applied in this order; may hold batches
    std::string label;
    bool operator==(const Batch&) const = default;
  };

  using Variant = std::variant<UpdateProjectMeta, AddPage, RemovePage, UpdatePage, ReorderPages, AddNode,
                               RemoveNode, UpdateNode, ReorderNodes, Batch>;

  Op() = default;
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Op> && std::is_constructible_v<Variant, T>)
  Op(T&& value) : value(std::forward<T>(value)) {}

  // The stored variant index, 0 (UpdateProjectMeta) to 9 (Batch).
  std::size_t index() const { return value.index(); }

  template <class T>
  T* get_if() {
    return std::get_if<T>(&value);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }

  // The operation that takes this applied one back, built from its recorded
  // members alone. For every variant but a batch, `op.inverse().inverse()`
  // equals `op`. A batch inverts to the inverses of its operations, last
  // first, labelled "undo: " + label.
  Op inverse() const;

  bool operator==(const Op&) const = default;

  Variant value;
};

}  // namespace velumi::core
