/*
 * Reads the sparse patches of update operations from a JSON source. The record readers start from
 * an empty patch and hand read_record a table of members; the callback gets a position in that
 * table and reads that member's value. Values pass through read_optional, so null ends up as an
 * unset member. NodePatch leads to NodeDataPatch, which picks the text, image or mask reader by
 * tag.
 */
#include "core/protocol/patch_readers.h"

#include <utility>

#include "core/protocol/enum_readers.h"
#include "core/protocol/identifier_readers.h"
#include "core/protocol/scene_readers.h"
#include "core/protocol/text_readers.h"

namespace velumi::json {

using namespace velumi::core;
using namespace velumi::core::protocol;

namespace {

// Every member in the tables below carries this mark, so {} is a valid patch that changes nothing.
constexpr auto leave = Presence::optional_defaulted;

}  // namespace

ProjectMetaPatch Reader<ProjectMetaPatch>::read(Source& src) {
  // The case numbers below are positions in this table, and the sequence form follows the same
  // order, so moving an entry affects both.
  static constexpr MemberSpec members[] = {{"name", leave}, {"style", leave}, {"updatedAt", leave}};
  ProjectMetaPatch out;
  read_record(src, {"ProjectMetaPatch", members}, [&](std::size_t m) {
    switch (m) {
      case 0: out.name = read_optional(src, [&] { return read_string(src); }); break;
      // {"style":{}} gives a present but empty style, while {"style":null} leaves the style unset.
      case 1: out.style = read_optional(src, [&] { return Reader<ProjectStyle>::read(src); }); break;
      case 2: out.updated_at = read_optional(src, [&] { return read_date_time(src); }); break;
    }
  });
  return out;
}

PagePatch Reader<PagePatch>::read(Source& src) {
  static constexpr MemberSpec members[] = {{"name", leave}, {"width", leave}, {"height", leave}};
  PagePatch out;
  auto u32 = [&] { return read_u32(src); };
  read_record(src, {"PagePatch", members}, [&](std::size_t m) {
    switch (m) {
      case 0: out.name = read_optional(src, [&] { return read_string(src); }); break;
      case 1: out.width = read_optional(src, u32); break;
      case 2: out.height = read_optional(src, u32); break;
    }
  });
  return out;
}

ImageDataPatch Reader<ImageDataPatch>::read(Source& src) {
  static constexpr MemberSpec members[] = {
      {"blob", leave}, {"opacity", leave}, {"name", leave}, {"naturalWidth", leave}, {"naturalHeight", leave}};
  ImageDataPatch out;
  auto u32 = [&] { return read_u32(src); };
  read_record(src, {"ImageDataPatch", members}, [&](std::size_t m) {
    switch (m) {
      case 0: out.blob = read_optional(src, [&] { return read_blob_ref(src); }); break;
      case 1: out.opacity = read_optional(src, [&] { return read_f32(src); }); break;
      case 2:
        // name also has a cleared state, so a null must not be assigned to it: the member is
        // touched only when a string came. An empty string is a value and is stored.
        if (auto name = read_optional(src, [&] { return read_string(src); })) out.name = std::move(*name);
        break;
      case 3: out.natural_width = read_optional(src, u32); break;
      case 4: out.natural_height = read_optional(src, u32); break;
    }
  });
  return out;
}

MaskDataPatch Reader<MaskDataPatch>::read(Source& src) {
  static constexpr MemberSpec members[] = {{"blob", leave}};
  MaskDataPatch out;
  // With a single member the position carries no choice and is ignored.
  read_record(src, {"MaskDataPatch", members},
              [&](std::size_t) { out.blob = read_optional(src, [&] { return read_blob_ref(src); }); });
  return out;
}

NodeDataPatch Reader<NodeDataPatch>::read(Source& src) {
  NodeDataPatch out;
  // The cases follow node_data_patch_tags, with text first and image second, whereas the kinds of
  // a whole node start with image.
  read_tagged(src, node_data_patch_tags, "newtype variant", [&](std::size_t v) {
    switch (v) {
      case 0: out = Reader<TextDataPatch>::read(src); break;
      case 1: out = Reader<ImageDataPatch>::read(src); break;
      case 2: out = Reader<MaskDataPatch>::read(src); break;
    }
  });
  return out;
}

NodePatch Reader<NodePatch>::read(Source& src) {
  static constexpr MemberSpec members[] = {{"transform", leave}, {"visible", leave}, {"data", leave}};
  NodePatch out;
  read_record(src, {"NodePatch", members}, [&](std::size_t m) {
    switch (m) {
      case 0: out.transform = read_optional(src, [&] { return Reader<Transform>::read(src); }); break;
      // The result tells false from absent: {"visible":false} sets the member, {} does not.
      case 1: out.visible = read_optional(src, [&] { return read_bool(src); }); break;
      case 2: out.data = read_optional(src, [&] { return Reader<NodeDataPatch>::read(src); }); break;
    }
  });
  return out;
}

}  // namespace velumi::json
