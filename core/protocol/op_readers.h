#pragma once
// JSON reading of a document operation: an object with one member named by
// the camelCase tag ("addPage", "batch"...) whose value holds the payload
// members in snake_case. The two ways in:
//  - parse_json_body_op: the body of the history-apply route; the payload
//    may also be an array of its members in declaration order, and failures
//    carry the member path and the position in the body;
//  - op_from_json_value: the `op` argument of the apply tool; the payload
//    must be an object, failures are text only.
// For an operation written with object payloads both give the same `Op`.
// Batches nest; the depth is bounded by the JSON nesting limit of the body
// and, for values built in memory, by `max_batch_depth`.

#include <expected>
#include <string>
#include <string_view>

#include "base/json/error.h"
#include "base/json/read.h"
#include "base/json/value.h"
#include "core/op/op.h"

namespace velumi::json {

template <>
struct Reader<core::Op> {
  static core::Op read(Source& src);
};

}  // namespace velumi::json

namespace velumi::core::protocol {

// The ten tags in declaration order (the order of `Op::Variant`).
inline constexpr std::string_view op_tags[] = {"updateProjectMeta", "addPage",    "removePage", "updatePage",
                                               "reorderPages",      "addNode",    "removeNode", "updateNode",
                                               "reorderNodes",      "batch"};
// How messages name the variants: "UpdateProjectMeta"... (after "Op::").
inline constexpr std::string_view op_variant_names[] = {"UpdateProjectMeta", "AddPage",    "RemovePage", "UpdatePage",
                                                        "ReorderPages",      "AddNode",    "RemoveNode", "UpdateNode",
                                                        "ReorderNodes",      "Batch"};

// Batches inside batches beyond this depth are refused ("recursion limit
// exceeded"). JSON text reaches the text nesting limit well before it.
inline constexpr int max_batch_depth = 64;

std::expected<Op, json::Error> parse_json_body_op(std::string_view body);
std::expected<Op, json::Error> op_from_json_value(json::Value value);

}  // namespace velumi::core::protocol
