/*
 * Reads an operation from body text or from a parsed JSON value; both entry points reach the same
 * `Reader<Op>`, which starts `read_op` at depth 0. That resolves the tag to a variant index, and
 * `read_variant` fills in the matching alternative through `read_payload`. A batch calls back into
 * `read_op` one level deeper for each of its operations. The case numbers, the member tables and
 * the tag list all have to agree on order.
 */
#include "core/protocol/op_readers.h"

#include <utility>
#include <vector>

#include "base/json/value_source.h"
#include "core/protocol/identifier_readers.h"
#include "core/protocol/patch_readers.h"
#include "core/protocol/scene_readers.h"

namespace velumi::core::protocol {

namespace {

using json::MemberSpec;
using json::Presence;
using json::Source;

// An update may leave out `prev`, which then stays an empty patch. The recorded members of
// removals and reorders must be sent, even though `Scene::apply` writes them itself.
constexpr auto req = Presence::required;
constexpr auto dflt = Presence::defaulted;

// Payload members of each variant, in declaration order.
constexpr MemberSpec update_project_meta_members[] = {{"patch", req}, {"prev", dflt}};
constexpr MemberSpec add_page_members[] = {{"page", req}, {"at", req}};
constexpr MemberSpec remove_page_members[] = {{"id", req}, {"prev_page", req}, {"prev_index", req}};
constexpr MemberSpec update_page_members[] = {{"id", req}, {"patch", req}, {"prev", dflt}};
constexpr MemberSpec reorder_pages_members[] = {{"order", req}, {"prev_order", req}};
constexpr MemberSpec add_node_members[] = {{"page", req}, {"node", req}, {"at", req}};
constexpr MemberSpec remove_node_members[] = {{"page", req}, {"id", req}, {"prev_node", req}, {"prev_index", req}};
constexpr MemberSpec update_node_members[] = {{"page", req}, {"id", req}, {"patch", req}, {"prev", dflt}};
constexpr MemberSpec reorder_nodes_members[] = {{"page", req}, {"order", req}, {"prev_order", req}};
constexpr MemberSpec batch_members[] = {{"ops", req}, {"label", req}};

// Keeps the order and any duplicates as sent; whether the ids match the pages of a scene cannot be
// judged while reading.
std::vector<PageId> read_page_ids(Source& src) {
  std::vector<PageId> ids;
  json::read_list(src, [&](std::size_t) { ids.push_back(read_page_id(src)); });
  return ids;
}

std::vector<NodeId> read_node_ids(Source& src) {
  std::vector<NodeId> ids;
  json::read_list(src, [&](std::size_t) { ids.push_back(read_node_id(src)); });
  return ids;
}

template <class T>
T read(Source& src) {
  return json::Reader<T>::read(src);
}

// Declared ahead because `read_variant` and `read_op` call each other for nested batches.
Op read_op(Source& src, int depth);

// One payload record. The body admits the sequence form and names the
// variant when refusing another kind; the tool's value admits objects only.
template <class F>
void read_payload(Source& src, std::size_t variant, std::span<const MemberSpec> members, F&& read_member) {
  // The dynamic type of the source is the only sign of which entry point is running. The kind test
  // must come before `read_record`, which would otherwise accept an array as the sequence form.
  const bool from_value = dynamic_cast<json::ValueSource*>(&src) != nullptr;
  if (from_value && src.peek() != Source::Kind::object) json::fail_type(src, "struct variant");
  const std::string name = "variant Op::" + std::string(op_variant_names[variant]);
  json::read_record(src, {name, members}, read_member);
}

// The callbacks place each value by its table position, not by arrival order, so an object may
// list its members in any order. Only a batch uses `depth`.
Op read_variant(Source& src, std::size_t v, int depth) {
  switch (v) {
    case 0: {
      Op::UpdateProjectMeta op;
      read_payload(src, v, update_project_meta_members, [&](std::size_t m) {
        (m == 0 ? op.patch : op.prev) = read<ProjectMetaPatch>(src);
      });
      return op;
    }
    case 1: {
      Op::AddPage op;
      read_payload(src, v, add_page_members, [&](std::size_t m) {
        if (m == 0)
          op.page = read<Page>(src);
        else
          op.at = json::read_usize(src);
      });
      return op;
    }
    case 2: {
      Op::RemovePage op;
      read_payload(src, v, remove_page_members, [&](std::size_t m) {
        switch (m) {
          case 0: op.id = read_page_id(src); break;
          case 1: op.prev_page = read<Page>(src); break;
          case 2: op.prev_index = json::read_usize(src); break;
        }
      });
      return op;
    }
    case 3: {
      Op::UpdatePage op;
      read_payload(src, v, update_page_members, [&](std::size_t m) {
        switch (m) {
          case 0: op.id = read_page_id(src); break;
          case 1: op.patch = read<PagePatch>(src); break;
          case 2: op.prev = read<PagePatch>(src); break;
        }
      });
      return op;
    }
    case 4: {
      Op::ReorderPages op;
      read_payload(src, v, reorder_pages_members, [&](std::size_t m) {
        (m == 0 ? op.order : op.prev_order) = read_page_ids(src);
      });
      return op;
    }
    case 5: {
      Op::AddNode op;
      read_payload(src, v, add_node_members, [&](std::size_t m) {
        switch (m) {
          case 0: op.page = read_page_id(src); break;
          case 1: op.node = read<Node>(src); break;
          case 2: op.at = json::read_usize(src); break;
        }
      });
      return op;
    }
    case 6: {
      Op::RemoveNode op;
      read_payload(src, v, remove_node_members, [&](std::size_t m) {
        switch (m) {
          case 0: op.page = read_page_id(src); break;
          case 1: op.id = read_node_id(src); break;
          case 2: op.prev_node = read<Node>(src); break;
          case 3: op.prev_index = json::read_usize(src); break;
        }
      });
      return op;
    }
    case 7: {
      Op::UpdateNode op;
      read_payload(src, v, update_node_members, [&](std::size_t m) {
        switch (m) {
          case 0: op.page = read_page_id(src); break;
          case 1: op.id = read_node_id(src); break;
          // Only the node's id is known here, so a patch for the wrong kind of node still reads
          // successfully; the mismatch has its own `SceneError` for when the operation is applied.
          case 2: op.patch = read<NodePatch>(src); break;
          case 3: op.prev = read<NodePatch>(src); break;
        }
      });
      return op;
    }
    case 8: {
      Op::ReorderNodes op;
      read_payload(src, v, reorder_nodes_members, [&](std::size_t m) {
        switch (m) {
          case 0: op.page = read_page_id(src); break;
          case 1: op.order = read_node_ids(src); break;
          case 2: op.prev_order = read_node_ids(src); break;
        }
      });
      return op;
    }
    // Index 9, the batch. A new variant needs its own case above, or its payload would be read as
    // a batch.
    default: {
      Op::Batch op;
      read_payload(src, v, batch_members, [&](std::size_t m) {
        if (m == 1) {
          op.label = json::read_string(src);
          return;
        }
        // Bounds the recursion, and so the stack, before the list is opened; even an empty batch
        // at the limit is refused. The outermost batch has depth 0, so a limit of 2 would admit
        // two nested levels and refuse the third.
        if (depth >= max_batch_depth) src.fail("recursion limit exceeded");
        json::read_list(src, [&](std::size_t) { op.ops.push_back(read_op(src, depth + 1)); });
      });
      return op;
    }
  }
}

Op read_op(Source& src, int depth) {
  // Starts as an empty `UpdateProjectMeta`, the first alternative, and is replaced once the tag is
  // known.
  Op out;
  json::read_tagged(src, op_tags, "struct variant", [&](std::size_t v) { out = read_variant(src, v, depth); });
  return out;
}

}  // namespace

std::expected<Op, json::Error> parse_json_body_op(std::string_view body) { return json::read_body<Op>(body); }

std::expected<Op, json::Error> op_from_json_value(json::Value value) { return json::read_value<Op>(value); }

}  // namespace velumi::core::protocol

namespace velumi::json {

// Restarts the depth count at 0, which is why a batch reads its operations with `read_op`
// directly: going through this reader would reset the count at each level and the limit would
// never be reached.
core::Op Reader<core::Op>::read(Source& src) { return core::protocol::read_op(src, 0); }

}  // namespace velumi::json
