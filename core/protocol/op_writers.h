#pragma once
// Document operations and their patches written as JSON, in the form that
// parse_json_body_op and op_from_json_value read: the camelCase tag around
// an object payload with snake_case members, patches with camelCase
// members. The server never sends operations (the history keeps them in its
// binary log); this form is for tools, fixtures and tests that need the
// text of an operation.
//
// A patch member that is absent is left out. A `Clearable` member in its
// cleared state has no JSON form: it is written as null, which reads back
// as "leave", so only operations without cleared members read back equal.

#include <string>

#include "base/json/writer.h"
#include "core/op/op.h"

namespace velumi::core::protocol {

void write_op(json::Writer& w, const Op& op);
std::string op_to_json(const Op& op);

void write_project_meta_patch(json::Writer& w, const ProjectMetaPatch& patch);
void write_page_patch(json::Writer& w, const PagePatch& patch);
void write_node_patch(json::Writer& w, const NodePatch& patch);
// {"text"|"image"|"mask": patch}
void write_node_data_patch(json::Writer& w, const NodeDataPatch& patch);
void write_text_data_patch(json::Writer& w, const TextDataPatch& patch);
void write_image_data_patch(json::Writer& w, const ImageDataPatch& patch);
void write_mask_data_patch(json::Writer& w, const MaskDataPatch& patch);

// True when some patch inside `op` holds a cleared member.
bool has_cleared_member(const Op& op);

}  // namespace velumi::core::protocol
